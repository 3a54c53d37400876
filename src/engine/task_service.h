// TaskService: the one way a check task comes into being, whoever asks for it (the API's create
// route and re-check, `corvane check`). It writes the task row and, for a task the queue runs,
// the queue entry, ending the task "failed" when the hand-over breaks. Requests arrive validated:
// the callers check the paths and the crypto flag against the manifest's suffix beforehand.
// Thread-safe: each call opens its own store session, and the queue (or the functions standing
// for it) must be safe to call from several threads, as TaskQueue is.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/engine_config.h"
#include "store/task_store.h"

namespace corvane::engine {

class TaskQueue;

struct NewTaskRequest {
  std::string config_path;
  std::string dataset_path;
  bool use_crypto = false;
};

// The hand-over to the queue broke; the task row has been ended "failed" with the reason.
class TaskSubmitError : public std::runtime_error {
 public:
  enum class Step {
    ENQUEUE,      // the queue refused the entry
    QUEUE_STATE,  // the entry's id is missing or could not be stored on the row (entry revoked)
  };
  TaskSubmitError(Step step, const std::string& what) : std::runtime_error(what), step_(step) {}
  Step step() const { return step_; }

 private:
  Step step_;
};

// Enqueues a task and answers the queue entry's id, or throws.
using EnqueueFunction = std::function<std::string(const std::string& task_id, const std::string& config_path,
                                                  const std::string& dataset_path)>;
// Revokes a queue entry by id; nothing for an empty id; never throws.
using RevokeFunction = std::function<void(const std::string& queue_task_id)>;

class TaskService {
 public:
  // Writes tasks to the engine's store and submits them to `queue`, which must outlive the service;
  // a task whose hand-over breaks is flagged in the engine's cancellation state.
  TaskService(const EngineConfig& config, TaskQueue& queue);
  TaskService(const EngineConfig& config, EnqueueFunction enqueue, RevokeFunction revoke);

  // Writes the task's row to the store at `database` ("pending", progress 0, the request's paths
  // and flag), commits and answers it as stored. For a caller that runs the task itself, and the
  // first step of create_and_submit. Database errors propagate.
  static store::CheckerTask create(const std::filesystem::path& database, const NewTaskRequest& request);

  // Creates the task and hands it to the queue: the entry is enqueued with the task id and the
  // request's paths, and its id stored as the row's queue_task_id (only that column, so a worker
  // that took the task already keeps its status). Answers the row as stored then.
  // When enqueueing throws, the task ends "failed" with "task enqueue failed: {error}" and
  // TaskSubmitError(ENQUEUE) is thrown. When the entry id is empty or cannot be stored, the entry
  // is revoked, the task flagged cancelled (a worker that took it stops at its first check) and
  // ended "failed" with "task queue state could not be persisted", and TaskSubmitError(QUEUE_STATE)
  // is thrown. Other database errors propagate.
  store::CheckerTask create_and_submit(const NewTaskRequest& request) const;

 private:
  std::filesystem::path database_;
  std::shared_ptr<core::Cancellations> cancellations_;
  EnqueueFunction enqueue_;
  RevokeFunction revoke_;
};

}  // namespace corvane::engine
