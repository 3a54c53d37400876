#include "engine/task_actions.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/cancellation.h"
#include "core/logging.h"
#include "engine/task_failure.h"
#include "engine/task_lifecycle.h"
#include "store/finding_store.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using Reason = TaskActionRefused::Reason;

std::shared_ptr<spdlog::logger> log() { return core::get_logger("corvane.engine.task_actions"); }

bool is_active(const store::CheckerTask& task) { return model::is_active_status(task.status); }

store::CheckerTask finished_task(store::Session& session, const std::string& task_id) {
  auto task = session.get_task(task_id);
  if (!task) refuse_missing_task();
  if (is_active(*task)) throw TaskActionRefused(Reason::ACTIVE, "task is still active");
  return *task;
}

// Revokes the task's waiting queue entry (by the row's entry id, else by the waiting entries);
// answers whether an entry was revoked, so that it will never run.
bool revoke_entry(TaskLifecycle& tasks, const store::CheckerTask& task) {
  try {
    std::string entry_id = task.queue_task_id.value_or("");
    if (entry_id.empty()) {
      const auto waiting = tasks.pending_checker_queue_tasks();
      const auto found = waiting.find(task.id);
      if (found != waiting.end()) entry_id = found->second;
    }
    return !entry_id.empty() && tasks.queue().revoke(entry_id);
  } catch (const std::exception& e) {
    log()->error("revoking the queue entry of task={} failed: {}", task.id, e.what());
    return false;
  }
}

// The task's report files: those its row names and those of its name in OUTPUT_DIR. Only files
// named after the task are removed, whatever a row says.
void remove_report_files(const fs::path& output, const store::CheckerTask& task) {
  const std::string own_prefix = task.id + ".result.";
  const std::optional<std::string> candidates[] = {task.result_file_path, task.encrypted_file_path,
                                                   (output / (own_prefix + "json")).string(),
                                                   (output / (own_prefix + "enc")).string()};
  for (const auto& candidate : candidates) {
    if (!candidate || candidate->empty()) continue;
    const fs::path path(*candidate);
    if (path.filename().string().rfind(own_prefix, 0) != 0) continue;
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(path, ec))) fs::remove(path, ec);
    if (ec) log()->warn("report file of task={} not removed path={} error={}", task.id, path.string(), ec.message());
  }
}

}  // namespace

void refuse_missing_task() { throw TaskActionRefused(Reason::NOT_FOUND, "task not found"); }

model::TaskStatus cancel_task(TaskLifecycle& tasks, const std::string& task_id) {
  store::Session session(tasks.config().database_path);
  // The status is read inside the write transaction: the worker cannot change it meanwhile.
  session.begin_write();
  const auto task = session.get_task(task_id);
  if (!task) refuse_missing_task();
  if (!is_active(*task)) throw TaskActionRefused(Reason::FINISHED, "task already finished");
  // Flagged first: a worker that has just taken a pending task stops at its first check.
  tasks.config().cancellations->request(task_id);
  session.add_event(task_id, model::TaskEventType::TASK_CANCELLED, kUserCancelledReason, task->progress);
  if (task->status == model::TaskStatus::RUNNING) {
    session.commit();
    log()->info("task={} cancellation requested while running", task_id);
    return model::TaskStatus::RUNNING;
  }
  const bool revoked = revoke_entry(tasks, *task);
  mark_task_failed(session, task_id, kUserCancelledReason);
  session.commit();
  // An entry that will never run needs no flag; one already taken finds the flag or the row failed.
  if (revoked) tasks.config().cancellations->clear(task_id);
  log()->info("task={} cancelled while pending revoked={}", task_id, revoked);
  return model::TaskStatus::FAILED;
}

store::CheckerTask delete_task(TaskLifecycle& tasks, const std::string& task_id) {
  store::Session session(tasks.config().database_path);
  session.begin_write();
  const auto task = finished_task(session, task_id);
  store::delete_findings(session, task_id);
  session.delete_task(task_id);
  session.commit();
  // A finished task's entry may still wait (its revocation failed): it would find no row.
  if (task.queue_task_id && !task.queue_task_id->empty()) tasks.revoke_queue_task(*task.queue_task_id);
  remove_report_files(tasks.config().output_dir, task);
  log()->info("task={} deleted", task_id);
  return task;
}

core::Json recheck_task(TaskLifecycle& tasks, const std::string& task_id,
                        const std::function<core::Json(const store::CheckerTask&)>& create) {
  store::CheckerTask source;
  {
    store::Session session(tasks.config().database_path);
    source = finished_task(session, task_id);
  }
  return create(source);
}

}  // namespace corvane::engine
