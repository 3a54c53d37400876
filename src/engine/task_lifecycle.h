// The lifecycle of check tasks around a task queue: enqueueing a check (run_checker_task), the
// consumer that runs each entry through run_task, the repair of tasks a previous run left active,
// and the two steps of shutdown. The queue belongs to whoever made the lifecycle (the application
// host, `corvane check`, a test) and must outlive it. Each lifecycle operation opens its own
// session, commits once, and on error rolls back, logs and returns 0.
// Thread-safe.
#pragma once

#include <map>
#include <string>

#include "engine/engine_config.h"
#include "engine/task_queue.h"

namespace corvane::engine {

inline constexpr const char* kStartupSummary = "上次运行异常中断，任务已终止。";
inline constexpr const char* kShutdownSummary = "应用已关闭，检测任务被中断。";

class TaskLifecycle {
 public:
  TaskLifecycle(EngineConfig config, TaskQueue& queue) : config_(std::move(config)), queue_(queue) {}

  const EngineConfig& config() const { return config_; }
  TaskQueue& queue() { return queue_; }

  // Enqueues a check; returns the entry id.
  std::string run_checker_task(const std::string& task_id, const std::string& config_path,
                               const std::string& dataset_path);
  // Starts the consumer that runs each entry through run_task.
  void start_checker_consumer();

  // Checker task id → entry id, for every waiting entry with both non-empty.
  std::map<std::string, std::string> pending_checker_queue_tasks();
  // Revokes an entry; nothing for an empty id; failures are logged, never raised.
  void revoke_queue_task(const std::string& queue_task_id);

  int reconcile_startup_tasks(const std::string& summary);
  int request_application_shutdown(const std::string& summary);
  int finalize_interrupted_tasks(const std::string& summary);

 private:
  std::map<std::string, std::string> waiting_or_empty();
  template <typename Body>
  int lifecycle_operation(const char* failure_text, Body body);

  const EngineConfig config_;
  TaskQueue& queue_;
};

}  // namespace corvane::engine
