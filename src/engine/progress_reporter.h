// Progress reporters of a task run. A reporter maps a stage's (completed, total) onto its slice of
// the task's 0–100 scale, stores a progress document on the task row at most once per
// TASK_PROGRESS_MIN_INTERVAL_MS (0 % and 100 % always), writes an event for each new whole
// percent, and is a cancellation point. A failed write is rolled back and skipped: progress never
// fails a task. Used on the pipeline's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/cancellation.h"
#include "core/json_writer.h"
#include "engine/task_recorder.h"
#include "model/check_vocabulary.h"
#include "model/progress_detail.h"

namespace corvane::engine {

class ProgressReporterBase {
 protected:
  ProgressReporterBase(TaskRecorder& recorder, core::CancellationCallback cancel, std::int64_t range_start,
                       std::int64_t range_end, std::chrono::milliseconds min_interval);
  // True when a report at `raw_percent` (before rounding) would surely be dropped by the throttle
  // in store(): the caller can skip building it. Reports of 0 or 100 are never dropped here.
  bool surely_throttled(double raw_percent) const;
  // Steps shared by both reporters once the percent is known: throttle, store, event.
  void store(double percent, bool keep_monotonic, model::ProgressDetail document, model::TaskEventType event_type);
  std::int64_t task_progress(double percent) const;
  void check_cancelled() const;

 private:
  TaskRecorder& recorder_;
  core::CancellationCallback cancel_;
  std::int64_t range_start_;
  std::int64_t range_end_;
  std::chrono::milliseconds min_interval_;
  std::optional<double> last_percent_;
  std::chrono::steady_clock::time_point last_time_{};
  std::optional<std::int64_t> last_event_whole_;
};

// Reports of one check: (completed, total) or (completed, total, detail).
class CheckProgressReporter : public ProgressReporterBase {
 public:
  CheckProgressReporter(TaskRecorder& recorder, core::CancellationCallback cancel, model::CheckCode code,
                        std::int64_t range_start, std::int64_t range_end,
                        std::chrono::milliseconds min_interval);
  void report(std::int64_t completed, std::int64_t total, const core::Json* detail = nullptr);

 private:
  model::CheckCode code_;
};

// Reports of a task stage that is not a check (the dataset hash).
class TaskProgressReporter : public ProgressReporterBase {
 public:
  TaskProgressReporter(TaskRecorder& recorder, core::CancellationCallback cancel, std::string phase,
                       std::int64_t range_start, std::int64_t range_end,
                       std::chrono::milliseconds min_interval);
  void report(std::int64_t completed, std::int64_t total);

 private:
  std::string phase_;
};

// The document written when a check starts: percent the integer 0, or 100 for a total of 0.
model::ProgressDetail check_start_document(model::CheckCode code, std::int64_t total_hint);

}  // namespace corvane::engine
