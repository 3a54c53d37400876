// Which tasks must stop, and whether the application is shutting down. One Cancellations object
// belongs to each engine (the application host's, a command's, a test's) and travels in its
// configuration; nothing of it is process-wide. Every member is safe to call from any thread;
// request_shutdown() is also safe in a signal handler. Long loops receive a CancellationCallback
// bound to their task, which throws TaskCancellationRequested once the task must stop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace corvane::core {

class TaskCancellationRequested : public std::runtime_error {
 public:
  TaskCancellationRequested() : std::runtime_error("task cancellation requested") {}
  explicit TaskCancellationRequested(const std::string& text) : std::runtime_error(text) {}
};

// A callable without arguments that throws when the task it is bound to must stop.
using CancellationCallback = std::function<void()>;

class Cancellations : public std::enable_shared_from_this<Cancellations> {
 public:
  void request(const std::string& task_id);
  void clear(const std::string& task_id);
  // True for a task asked to stop, and for every task once shutdown is requested.
  bool is_requested(const std::string& task_id) const;
  void raise_if_cancelled(const std::string& task_id) const;
  bool shutdown_requested() const { return shutdown_.load(); }
  void request_shutdown() { shutdown_.store(true); }
  // Back to nothing requested: for a test that shuts its engine down and goes on with it.
  void reset();
  // Throws TaskCancellationRequested while `task_id` must stop; keeps this object alive.
  // The object must be owned by a shared_ptr.
  CancellationCallback callback(std::string task_id) const;

 private:
  std::atomic<bool> shutdown_{false};
  mutable std::mutex mutex_;  // guards cancelled_
  std::unordered_set<std::string> cancelled_;
  // Size of cancelled_, read without the lock: checks run per record, and nearly always nothing
  // is cancelled.
  std::atomic<std::size_t> count_{0};
};

}  // namespace corvane::core
