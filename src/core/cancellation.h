// Process-wide cancellation state: a shutdown flag and a set of cancelled task ids. Every
// function here is safe to call from any thread. Long loops receive a CancellationCallback bound
// to their task, which throws TaskCancellationRequested once the task must stop.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace corvane::core {

class TaskCancellationRequested : public std::runtime_error {
 public:
  TaskCancellationRequested() : std::runtime_error("task cancellation requested") {}
  explicit TaskCancellationRequested(const std::string& text) : std::runtime_error(text) {}
};

// A callable without arguments that throws when the task it is bound to must stop.
using CancellationCallback = std::function<void()>;

void reset_cancellation_state();
void request_task_cancellation(const std::string& task_id);
void clear_task_cancellation(const std::string& task_id);
bool is_task_cancellation_requested(const std::string& task_id);
void raise_if_task_cancelled(const std::string& task_id);
bool application_shutdown_requested();
// Sets the shutdown flag; only the application shutdown request calls this.
void set_application_shutdown_flag();

CancellationCallback make_cancellation_callback(std::string task_id);

}  // namespace corvane::core
