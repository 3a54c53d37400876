/*
 * Buffers a task's progress and progress document in memory and stores them through the run's
 * Session together with each event, committing once per write. The observer is told only after a
 * write succeeds; announce tells it about events stored elsewhere without writing.
 */
#include "engine/task_recorder.h"

#include "core/logging.h"
#include "core/time_util.h"
#include "store/lock_retry.h"

namespace corvane::engine {

TaskRecorder::TaskRecorder(store::Session& session, std::string task_id, RunObserver observer)
    : session_(session), task_id_(std::move(task_id)), observer_(std::move(observer)) {}

void TaskRecorder::set_progress(std::int64_t progress, const std::optional<model::ProgressDetail>& detail) {
  progress_ = progress;
  // The reset comes first, so a call without a detail clears the document set before.
  detail_json_.reset();
  if (detail) detail_json_ = model::progress_document(*detail);
}

void TaskRecorder::write_event(model::TaskEventType event_type, const std::string& message,
                               std::int64_t progress_after, bool retry_locked) {
  store::CheckerTaskEvent event;
  // A retry repeats the whole lambda: progress, event and commit. event holds the stored row that
  // the observer receives.
  const auto write = [&] {
    session_.update_task_progress(task_id_, progress_, detail_json_);
    event = session_.add_event(task_id_, event_type, message, progress_after);
    session_.commit();
  };
  if (retry_locked) {
    store::retry_when_locked(session_, write, [&](int attempt, const store::DatabaseError&) {
      core::get_logger("corvane.engine.task_pipeline")
          ->warn("task={} {} write locked; retry={}", task_id_, model::to_text(event_type), attempt);
    });
  } else {
    write();
  }
  // When the write throws, this line is not reached and the observer hears nothing.
  if (observer_) observer_(event);
}

void TaskRecorder::announce(model::TaskEventType event_type, const std::string& message,
                            std::int64_t progress_after) {
  if (!observer_) return;
  // The event is built in memory only, with no id from the store, and its timestamp is taken here.
  store::CheckerTaskEvent event;
  event.task_id = task_id_;
  event.event_type = model::to_text(event_type);
  event.event_message = message;
  event.progress_after = progress_after;
  event.created_at = core::utc_now();
  observer_(event);
}

void TaskRecorder::commit_progress() {
  session_.update_task_progress(task_id_, progress_, detail_json_);
  session_.commit();
}

}  // namespace corvane::engine
