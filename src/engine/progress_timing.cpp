/*
 * Derives the timing shown for a task. phase_of picks the current phase from the latest progress
 * document or, without one, from the event that opened the phase. progress_timing adds elapsed
 * time and, once the phase has settled, a rate and an ETA. to_json and format_duration render the
 * result, and every span is clamped to non-negative seconds.
 */
#include "engine/progress_timing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace corvane::engine {
namespace {

using core::Json;

// A span that runs backwards gives 0 rather than a negative time.
double seconds_between(core::Timestamp from, core::Timestamp to) {
  const auto span = std::chrono::duration<double>(to - from).count();
  return std::max(0.0, span);
}

// std::round rounds halves away from zero, so round_to(2.46, 1) gives 2.5.
double round_to(double value, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(value * scale) / scale;
}

}  // namespace

const std::vector<model::TaskEventType>& phase_opening_events() {
  using model::TaskEventType;
  static const std::vector<TaskEventType> types = {TaskEventType::TASK_STARTED, TaskEventType::SCANNED,
                                                   TaskEventType::MODULE_STARTED, TaskEventType::MODULE_FINISHED,
                                                   TaskEventType::REPORT_BUILDING};
  return types;
}

bool opens_phase(model::TaskEventType event_type) {
  const auto& types = phase_opening_events();
  return std::find(types.begin(), types.end(), event_type) != types.end();
}

PhaseState phase_of(const std::optional<model::ProgressDetail>& progress_document,
                    std::optional<model::TaskEventType> opening_event) {
  PhaseState state;
  if (progress_document) {
    // A check's document names its check; a stage's document (no check code) its phase.
    const auto& doc = *progress_document;
    // A check code wins over phase text, and an empty phase text counts as none.
    if (doc.check_code)
      state.phase = std::string(model::to_text(*doc.check_code));
    else if (doc.phase && !doc.phase->empty())
      state.phase = doc.phase;
    // A document that names no phase falls through to the event fallback, and its counts are not
    // copied.
    if (state.phase) {
      state.completed = doc.completed;
      state.total = doc.total;
      state.percent = doc.percent;
      return state;
    }
  }
  // No document: the run is loading the manifest and scanning, or writing the report.
  if (opening_event == model::TaskEventType::TASK_STARTED) state.phase = "scan";
  if (opening_event == model::TaskEventType::REPORT_BUILDING) state.phase = "report";
  return state;
}

ProgressTiming progress_timing(const TimingInput& in) {
  ProgressTiming out;
  if (in.started_at) {
    // A finished task is measured up to finished_at; a running one up to now.
    const core::Timestamp end = in.finished_at.value_or(in.now);
    out.elapsed_seconds = round_to(seconds_between(*in.started_at, end), 1);
  }
  // Without a phase only the elapsed time is filled in; without a phase start there are counts but
  // no rate or ETA.
  if (!in.phase.phase) return out;
  out.phase = in.phase.phase;
  out.completed = in.phase.completed;
  out.total = in.phase.total;
  if (!in.phase_started_at) return out;
  const double phase_seconds = seconds_between(*in.phase_started_at, in.now);
  out.phase_elapsed_seconds = round_to(phase_seconds, 1);

  std::optional<double> percent = in.phase.percent;
  // Without a stored percent one is derived, with completed capped at total: 50 of 200 gives 25.
  if (!percent && in.phase.completed && in.phase.total && *in.phase.total > 0)
    percent = 100.0 * static_cast<double>(std::min(*in.phase.completed, *in.phase.total)) /
              static_cast<double>(*in.phase.total);
  const std::int64_t done = in.phase.completed.value_or(0);
  // A phase is settled after kSettleSeconds, or after kSettleItems items once at least
  // kSettleMinSeconds have passed.
  const bool settled =
      phase_seconds >= kSettleSeconds || (done >= kSettleItems && phase_seconds >= kSettleMinSeconds);
  // The rate needs a known completed count.
  if (settled && in.phase.completed) out.rate_per_second = round_to(static_cast<double>(done) / phase_seconds, 2);
  if (percent && *percent >= 100.0) {
    // At 100 % the ETA is 0 even before the phase has settled.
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
  // The value is rounded to whole seconds, and negative values become 0.
  const auto total = static_cast<long long>(std::llround(std::max(0.0, *seconds)));
  char buf[32];
  // 3725 s formats as "1:02:05"; 125 s formats as "2:05".
  if (total >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, (total / 60) % 60, total % 60);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
  return buf;
}

}  // namespace corvane::engine
