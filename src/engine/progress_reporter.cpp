/*
 * Turns stage reports into progress documents and events on the TaskRecorder. Each report checks
 * for cancellation, normalises its counts to a percent and may drop itself early via
 * surely_throttled. store then throttles, maps the percent into [range_start, range_end] on the
 * task scale, and writes the document followed by either an event for a new whole percent or a
 * plain commit.
 */
#include "engine/progress_reporter.h"

#include <algorithm>
#include <cmath>

#include "checks/check_types.h"
#include "core/logging.h"
#include "model/json_fields.h"

namespace corvane::engine {
namespace {

using core::Json;

// A total of 0 or less counts as finished. For example, 1 of 3 gives 33.333…, which is rounded to
// 33.33; the min caps the result at 100.
double percent_of(std::int64_t completed, std::int64_t total) {
  if (total <= 0) return 100.0;
  return std::min(
      100.0, checks::round_half_even(static_cast<double>(completed) * 100.0 / static_cast<double>(total), 2));
}

}  // namespace

ProgressReporterBase::ProgressReporterBase(TaskRecorder& recorder, core::CancellationCallback cancel,
                                           std::int64_t range_start, std::int64_t range_end,
                                           std::chrono::milliseconds min_interval)
    : recorder_(recorder),
      cancel_(std::move(cancel)),
      range_start_(range_start),
      range_end_(range_end),
      min_interval_(min_interval) {}

void ProgressReporterBase::check_cancelled() const {
  if (cancel_) cancel_();
}

// Example: a range of 10..60 at 33.33 % gives span 50, floor(16.665) = 16, so progress is 26. The
// min keeps the result within range_end.
std::int64_t ProgressReporterBase::task_progress(double percent) const {
  const auto span = static_cast<double>(range_end_ - range_start_);
  return std::min(range_end_, range_start_ + static_cast<std::int64_t>(std::floor(span * percent / 100.0)));
}

bool ProgressReporterBase::surely_throttled(double raw_percent) const {
  // Well inside (0, 100) no rounding to two places gives 0 or 100, which always pass.
  if (!last_percent_ || !(raw_percent > 0.01 && raw_percent < 99.99)) return false;
  return std::chrono::steady_clock::now() - last_time_ < min_interval_;
}

void ProgressReporterBase::store(double percent, bool keep_monotonic, model::ProgressDetail document,
                                 model::TaskEventType event_type) {
  // For checks a lower percent is raised to the last one; the next line then drops it as
  // unchanged, so a check going backwards writes nothing.
  if (keep_monotonic && last_percent_ && percent < *last_percent_) percent = *last_percent_;
  // A repeat of the stored percent is never written, not even 0 or 100.
  if (last_percent_ && percent == *last_percent_) return;
  const auto now = std::chrono::steady_clock::now();
  // 0 and 100 pass at any time, and the first report passes because last_percent_ is still empty.
  if (percent != 0.0 && percent != 100.0 && last_percent_ && now - last_time_ < min_interval_) return;
  // Percent and time are recorded before the write, so a failed write still counts for throttling
  // and is not retried until the percent changes.
  last_percent_ = percent;
  last_time_ = now;

  const std::int64_t progress = task_progress(percent);
  document.percent = percent;
  recorder_.set_progress(progress, document);
  const std::string& text = *recorder_.progress_document();
  // The floor picks the event bucket: 33.33 and 33.9 share 33, so the second report only commits
  // the document.
  const auto whole = static_cast<std::int64_t>(std::floor(percent));
  try {
    if (!last_event_whole_ || whole != *last_event_whole_) {
      recorder_.write_event(event_type, text, progress, false);
      last_event_whole_ = whole;
    } else {
      recorder_.commit_progress();
    }
  } catch (const core::TaskCancellationRequested&) {
    throw;
  } catch (const std::exception& e) {
    auto log = core::get_logger("corvane.engine.task_pipeline");
    try {
      // The rollback discards the uncommitted progress update left on the task's session by the
      // failed write or commit.
      recorder_.session().rollback();
    } catch (const std::exception& rollback_error) {
      log->error("task={} progress rollback failed: {}", recorder_.task_id(), rollback_error.what());
    }
    log->warn("task={} progress update skipped: {}", recorder_.task_id(), e.what());
  }
}

CheckProgressReporter::CheckProgressReporter(TaskRecorder& recorder, core::CancellationCallback cancel,
                                             model::CheckCode code, std::int64_t range_start,
                                             std::int64_t range_end, std::chrono::milliseconds min_interval)
    : ProgressReporterBase(recorder, std::move(cancel), range_start, range_end, min_interval), code_(code) {}

void CheckProgressReporter::report(std::int64_t completed, std::int64_t total, const Json* detail) {
  check_cancelled();
  // Negative counts are clamped to 0.
  total = std::max<std::int64_t>(0, total);
  completed = std::max<std::int64_t>(0, completed);
  double percent = 0.0;
  const Json* given = nullptr;
  // A non-null "percent" in an object detail overrides completed/total; a non-numeric value yields
  // 0.
  if (detail != nullptr && detail->is_object()) {
    const auto it = detail->find("percent");
    if (it != detail->end() && !it->is_null()) given = &*it;
  }
  if (given != nullptr) {
    // The given percent is rounded and clamped, so 150 is stored as 100.
    if (given->is_number() && surely_throttled(given->get<double>())) return;
    percent =
        given->is_number() ? std::clamp(checks::round_half_even(given->get<double>(), 2), 0.0, 100.0) : 0.0;
  } else {
    // completed is capped at total only on this path; with a given percent, completed is stored as
    // reported.
    if (total > 0) completed = std::min(completed, total);
    if (total > 0 && surely_throttled(static_cast<double>(completed) * 100.0 / static_cast<double>(total))) return;
    percent = percent_of(completed, total);
  }
  model::ProgressDetail doc;
  doc.check_code = code_;
  doc.completed = completed;
  doc.total = total;  // the percent is set by store(), after the throttle has settled it
  if (detail != nullptr && detail->is_object()) {
    // The check's own phase and video counters, when it reported them.
    using namespace model::json_fields;
    read_optional_text(*detail, "phase", doc.phase);
    read_optional_integer(*detail, "completed_video_files", doc.completed_video_files);
    read_optional_integer(*detail, "remaining_video_files", doc.remaining_video_files);
    read_optional_integer(*detail, "total_video_files", doc.total_video_files);
    read_optional_integer(*detail, "active_video_files", doc.active_video_files);
  }
  // Check percents are kept monotonic; the task stage report below passes false, so a lower stage
  // percent is stored.
  store(percent, true, std::move(doc), model::TaskEventType::MODULE_PROGRESS);
}

TaskProgressReporter::TaskProgressReporter(TaskRecorder& recorder, core::CancellationCallback cancel,
                                           std::string phase, std::int64_t range_start,
                                           std::int64_t range_end, std::chrono::milliseconds min_interval)
    : ProgressReporterBase(recorder, std::move(cancel), range_start, range_end, min_interval),
      phase_(std::move(phase)) {}

void TaskProgressReporter::report(std::int64_t completed, std::int64_t total) {
  check_cancelled();
  total = std::max<std::int64_t>(0, total);
  completed = std::max<std::int64_t>(0, completed);
  if (total > 0) completed = std::min(completed, total);
  if (total > 0 && surely_throttled(static_cast<double>(completed) * 100.0 / static_cast<double>(total))) return;
  model::ProgressDetail doc;
  doc.phase = phase_;
  doc.completed = completed;
  doc.total = total;
  store(percent_of(completed, total), false, std::move(doc), model::TaskEventType::TASK_PROGRESS);
}

// A total_hint of 0 starts the check at 100 %; any other hint, negative ones included, starts at
// 0.
model::ProgressDetail check_start_document(model::CheckCode code, std::int64_t total_hint) {
  model::ProgressDetail doc;
  doc.check_code = code;
  doc.completed = 0;
  doc.total = total_hint;
  doc.percent = total_hint == 0 ? 100 : 0;
  doc.whole_percent = true;
  return doc;
}

}  // namespace corvane::engine
