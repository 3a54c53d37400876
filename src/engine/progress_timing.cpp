#include "engine/progress_timing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace corvane::engine {
namespace {

using core::Json;

double seconds_between(core::Timestamp from, core::Timestamp to) {
  const auto span = std::chrono::duration<double>(to - from).count();
  return std::max(0.0, span);
}

double round_to(double value, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(value * scale) / scale;
}

std::optional<std::int64_t> whole_member(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  return static_cast<std::int64_t>(it->get<double>());
}

}  // namespace

const std::vector<std::string>& phase_opening_events() {
  static const std::vector<std::string> types = {"task_started", "scanned", "module_started", "module_finished",
                                                 "report_building"};
  return types;
}

bool opens_phase(std::string_view event_type) {
  const auto& types = phase_opening_events();
  return std::find(types.begin(), types.end(), event_type) != types.end();
}

PhaseState phase_of(const std::optional<std::string>& progress_document, std::string_view opening_event) {
  PhaseState state;
  if (progress_document && !progress_document->empty()) {
    const Json doc = Json::parse(*progress_document, nullptr, false);
    if (doc.is_object()) {
      // A check's document names its check; a stage's document (no check code) its phase.
      for (const char* key : {"check_code", "phase"}) {
        const auto it = doc.find(key);
        if (it != doc.end() && it->is_string() && !it->get<std::string>().empty()) {
          state.phase = it->get<std::string>();
          break;
        }
      }
      if (state.phase) {
        state.completed = whole_member(doc, "completed");
        state.total = whole_member(doc, "total");
        const auto percent = doc.find("percent");
        if (percent != doc.end() && percent->is_number()) state.percent = percent->get<double>();
        return state;
      }
    }
  }
  // No document: the run is loading the manifest and scanning, or writing the report.
  if (opening_event == "task_started") state.phase = "scan";
  if (opening_event == "report_building") state.phase = "report";
  return state;
}

ProgressTiming progress_timing(const TimingInput& in) {
  ProgressTiming out;
  if (in.started_at) {
    const core::Timestamp end = in.finished_at.value_or(in.now);
    out.elapsed_seconds = round_to(seconds_between(*in.started_at, end), 1);
  }
  if (!in.phase.phase) return out;
  out.phase = in.phase.phase;
  out.completed = in.phase.completed;
  out.total = in.phase.total;
  if (!in.phase_started_at) return out;
  const double phase_seconds = seconds_between(*in.phase_started_at, in.now);
  out.phase_elapsed_seconds = round_to(phase_seconds, 1);

  std::optional<double> percent = in.phase.percent;
  if (!percent && in.phase.completed && in.phase.total && *in.phase.total > 0)
    percent = 100.0 * static_cast<double>(std::min(*in.phase.completed, *in.phase.total)) /
              static_cast<double>(*in.phase.total);
  const std::int64_t done = in.phase.completed.value_or(0);
  const bool settled =
      phase_seconds >= kSettleSeconds || (done >= kSettleItems && phase_seconds >= kSettleMinSeconds);
  if (settled && in.phase.completed) out.rate_per_second = round_to(static_cast<double>(done) / phase_seconds, 2);
  if (percent && *percent >= 100.0) {
    out.eta_seconds = 0;
  } else if (settled && percent && *percent > 0.0) {
    // remaining ÷ rate, in the phase's own measure: the part still to do at the pace so far.
    out.eta_seconds = static_cast<std::int64_t>(std::ceil(phase_seconds * (100.0 - *percent) / *percent));
  }
  return out;
}

Json to_json(const ProgressTiming& timing) {
  Json out = Json::object();
  out["elapsed_seconds"] = core::optional_json(timing.elapsed_seconds);
  out["phase"] = core::optional_json(timing.phase);
  out["phase_elapsed_seconds"] = core::optional_json(timing.phase_elapsed_seconds);
  out["completed"] = core::optional_json(timing.completed);
  out["total"] = core::optional_json(timing.total);
  out["rate_per_second"] = core::optional_json(timing.rate_per_second);
  out["eta_seconds"] = core::optional_json(timing.eta_seconds);
  return out;
}

std::string format_duration(std::optional<double> seconds) {
  if (!seconds) return "--";
  const auto total = static_cast<long long>(std::llround(std::max(0.0, *seconds)));
  char buf[32];
  if (total >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, (total / 60) % 60, total % 60);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
  return buf;
}

}  // namespace corvane::engine
