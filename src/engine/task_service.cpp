/*
 * Creates a task row, commits it, enqueues it and then stores the queue entry's id on the row.
 * Each failure marks the task failed and throws a TaskSubmitError naming the step. One constructor
 * binds to a TaskQueue; the other takes the enqueue and revoke functions directly.
 */
#include "engine/task_service.h"

#include "core/cancellation.h"
#include "core/logging.h"
#include "engine/task_failure.h"
#include "engine/task_queue.h"

namespace corvane::engine {
namespace {

std::shared_ptr<spdlog::logger> log() { return core::get_logger("corvane.engine.task_service"); }

// Commits only when mark_task_failed reports that it changed the row.
void fail_task(store::Session& session, const std::string& task_id, const std::string& summary) {
  if (mark_task_failed(session, task_id, summary)) session.commit();
}

}  // namespace

// The lambdas hold queue by reference, so the queue must outlive this service. revoke_ logs its
// own errors rather than throwing.
TaskService::TaskService(const EngineConfig& config, TaskQueue& queue)
    : database_(config.database_path),
      cancellations_(config.cancellations),
      enqueue_([&queue](const std::string& task_id, const std::string& config_path,
                        const std::string& dataset_path) {
        return queue.enqueue(task_id, config_path, dataset_path);
      }),
      revoke_([&queue](const std::string& queue_task_id) {
        if (queue_task_id.empty()) return;
        try {
          queue.revoke(queue_task_id);
        } catch (const std::exception& e) {
          log()->error("revoking queue entry {} failed: {}", queue_task_id, e.what());
        }
      }) {}

TaskService::TaskService(const EngineConfig& config, EnqueueFunction enqueue, RevokeFunction revoke)
    : database_(config.database_path),
      cancellations_(config.cancellations),
      enqueue_(std::move(enqueue)),
      revoke_(std::move(revoke)) {}

// The row is committed in its own session before it is enqueued, so a worker that takes the entry
// at once finds the row.
store::CheckerTask TaskService::create(const std::filesystem::path& database, const NewTaskRequest& request) {
  store::Session session(database);
  // A new row keeps its defaults for everything else: waiting, at progress 0.
  store::CheckerTask row;
  row.config_path = request.config_path;
  row.dataset_path = request.dataset_path;
  row.use_crypto = request.use_crypto;
  row = session.insert_task(row);
  session.commit();
  return row;
}

store::CheckerTask TaskService::create_and_submit(const NewTaskRequest& request) const {
  auto created = create(database_, request);
  const auto task_id = created.id;
  store::Session session(database_);

  std::string queue_task_id;
  try {
    queue_task_id = enqueue_(task_id, request.config_path, request.dataset_path);
  } catch (const std::exception& e) {
    log()->error("task enqueue failed task={} error={}", task_id, e.what());
    fail_task(session, task_id, std::string("task enqueue failed: ") + e.what());
    throw TaskSubmitError(TaskSubmitError::Step::ENQUEUE, e.what());
  }
  try {
    if (queue_task_id.empty()) throw std::runtime_error("queue returned no task id");
    // Only this column is written, so that a worker that already took the task keeps its status.
    session.update_task_queue_id(task_id, queue_task_id);
    session.commit();
  } catch (const std::exception& e) {
    log()->error("task queue state could not be persisted task={} error={}", task_id, e.what());
    // The failed write is rolled back first. The entry is then revoked, and cancellation is
    // requested in case a worker has already taken it. Errors while marking the task failed are
    // only logged, so the original error is the one thrown.
    if (session.in_transaction()) session.rollback();
    revoke_(queue_task_id);
    cancellations_->request(task_id);
    try {
      fail_task(session, task_id, "task queue state could not be persisted");
    } catch (const std::exception& inner) {
      log()->error("task could not be marked failed task={} error={}", task_id, inner.what());
    }
    throw TaskSubmitError(TaskSubmitError::Step::QUEUE_STATE, e.what());
  }
  created.queue_task_id = queue_task_id;
  // Rereading returns any status a worker has already written; if the row cannot be read, the
  // created row with its new queue id is returned.
  return session.get_task(task_id).value_or(created);
}

}  // namespace corvane::engine
