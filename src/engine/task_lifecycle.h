// The program's task queue and the lifecycle around it: enqueueing a check (run_checker_task),
// the repair of tasks a previous run left active, and the two steps of shutdown. Each lifecycle
// operation opens its own session, commits once, and on error rolls back, logs and returns 0.
// Thread-safe.
#pragma once

#include <map>
#include <string>

#include "engine/task_queue.h"

namespace corvane::engine {

inline constexpr const char* kStartupSummary = "上次运行异常中断，任务已终止。";
inline constexpr const char* kShutdownSummary = "应用已关闭，检测任务被中断。";

// The process-wide queue on settings().QUEUE_DB_PATH, opened on first use.
TaskQueue& checker_queue();

// Closes the process-wide queue (its consumer told to stop); the next use opens it again from
// the settings. For the end of the process and for tests.
void close_checker_queue();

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

}  // namespace corvane::engine
