/*
 * Wraps a task queue with the engine config. Enqueueing and the consumer pass entries straight to
 * the queue and run_task. The three repair operations share lifecycle_operation: one session, one
 * commit, rollback on error, then a log line and a result of 0. Shutdown and startup repair first
 * list the waiting entries through waiting_or_empty. That listing happens outside the session, so
 * a queue error never aborts the database work.
 */
#include "engine/task_lifecycle.h"

#include "core/cancellation.h"
#include "core/logging.h"
#include "engine/task_failure.h"
#include "engine/task_pipeline.h"
#include "store/task_store.h"

namespace corvane::engine {
namespace {

std::shared_ptr<spdlog::logger> log() { return core::get_logger("corvane.engine.task_lifecycle"); }

}  // namespace

// When listing fails, the map is empty. Reconciliation then finds no entry for any pending task
// and fails them all, and shutdown falls back only on the queue ids stored in the rows.
std::map<std::string, std::string> TaskLifecycle::waiting_or_empty() {
  try {
    return pending_checker_queue_tasks();
  } catch (const std::exception& e) {
    log()->error("listing waiting queue entries failed: {}", e.what());
    return {};
  }
}

// Runs one lifecycle operation in its own session with the documented error handling.
template <typename Body>
int TaskLifecycle::lifecycle_operation(const char* failure_text, Body body) {
  // The outer try also covers opening the session. The inner catch rolls back before rethrowing,
  // so tasks marked failed before the error are not committed. Only std::exception is logged here;
  // any other thrown type propagates.
  try {
    store::Session session(config_.database_path);
    try {
      const int count = body(session);
      session.commit();
      return count;
    } catch (...) {
      session.rollback();
      throw;
    }
  } catch (const std::exception& e) {
    log()->error("{}: {}", failure_text, e.what());
    return 0;
  }
}

std::string TaskLifecycle::run_checker_task(const std::string& task_id, const std::string& config_path,
                                            const std::string& dataset_path) {
  return queue_.enqueue(task_id, config_path, dataset_path);
}

void TaskLifecycle::start_checker_consumer() {
  queue_.start_consumer(
      [this](const QueueEntry& entry) { run_task(config_, entry.task_id, entry.config_path, entry.dataset_path); });
}

std::map<std::string, std::string> TaskLifecycle::pending_checker_queue_tasks() {
  std::map<std::string, std::string> out;
  // Entries missing either id are skipped. If two entries name the same task, the later one in
  // waiting() order wins.
  for (const auto& entry : queue_.waiting())
    if (!entry.task_id.empty() && !entry.id.empty()) out[entry.task_id] = entry.id;
  return out;
}

void TaskLifecycle::revoke_queue_task(const std::string& queue_task_id) {
  if (queue_task_id.empty()) return;
  try {
    queue_.revoke(queue_task_id);
  } catch (const std::exception& e) {
    log()->error("revoking queue entry {} failed: {}", queue_task_id, e.what());
  }
}

int TaskLifecycle::reconcile_startup_tasks(const std::string& summary) {
  const auto waiting = waiting_or_empty();
  return lifecycle_operation("failed to reconcile interrupted tasks", [&](store::Session& session) {
    const auto now = core::utc_now();
    int failed = 0;
    for (auto& task : session.active_tasks()) {
      const auto entry = waiting.find(task.id);
      // A pending task with a live queue entry stays pending, and its row is repointed at that
      // entry when the stored id differs or is null. Every other active task, running or pending
      // without an entry, is failed.
      if (task.status == model::TaskStatus::PENDING && entry != waiting.end()) {
        if (task.queue_task_id != entry->second) session.update_task_queue_id(task.id, entry->second);
        continue;
      }
      mark_task_failed(session, task.id, summary, now);
      ++failed;
    }
    return failed;
  });
}

int TaskLifecycle::request_application_shutdown(const std::string& summary) {
  // The shutdown flag is raised before listing and marking, and each active task gets its own
  // cancel request. A running task is only flagged here; its run sees the request, and
  // finalize_interrupted_tasks fails whatever is still active.
  config_.cancellations->request_shutdown();
  const auto waiting = waiting_or_empty();
  return lifecycle_operation("failed to cancel pending tasks", [&](store::Session& session) {
    const auto now = core::utc_now();
    int failed = 0;
    for (auto& task : session.active_tasks()) {
      config_.cancellations->request(task.id);
      if (task.status != model::TaskStatus::PENDING) continue;
      // The row's own queue id is preferred; the waiting map covers a row that never recorded its
      // entry id. An empty id leaves revoke_queue_task with nothing to do.
      std::string entry_id = task.queue_task_id.value_or("");
      if (entry_id.empty()) {
        const auto it = waiting.find(task.id);
        if (it != waiting.end()) entry_id = it->second;
      }
      revoke_queue_task(entry_id);
      mark_task_failed(session, task.id, summary, now);
      ++failed;
    }
    return failed;
  });
}

int TaskLifecycle::finalize_interrupted_tasks(const std::string& summary) {
  // Fails every task still active, whatever its status. A second call after all are failed returns
  // 0.
  return lifecycle_operation("failed to finalize interrupted tasks", [&](store::Session& session) {
    const auto now = core::utc_now();
    int failed = 0;
    for (auto& task : session.active_tasks()) {
      mark_task_failed(session, task.id, summary, now);
      ++failed;
    }
    return failed;
  });
}

}  // namespace corvane::engine
