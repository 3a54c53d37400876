// The persistent task queue: entries (checker task id, manifest path, dataset path) stored in
// their own SQLite file (the QUEUE_DB_PATH setting) under the queue name "corvane", so that what
// was enqueued and not yet taken survives a restart. One consumer thread takes entries in enqueue
// order and runs them one at a time; a revoked entry is skipped; a failed entry is not retried.
// Every method is thread-safe; the queue may also be used from several processes on one file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::engine {

struct QueueEntry {
  std::string id;
  std::string task_id;
  std::string config_path;
  std::string dataset_path;
};

class TaskQueue {
 public:
  explicit TaskQueue(std::filesystem::path file, std::string name = "corvane");
  ~TaskQueue();  // stops the consumer without waiting for a running entry
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Stores a new entry and wakes the consumer; returns the entry id.
  std::string enqueue(const std::string& task_id, const std::string& config_path,
                      const std::string& dataset_path);
  // Entries not yet taken by the consumer, in enqueue order (revoked ones excluded).
  std::vector<QueueEntry> waiting() const;
  // Marks the entry revoked; returns false when no waiting entry has this id.
  bool revoke(const std::string& entry_id);
  // Takes the next waiting entry (marks it taken), or nullopt.
  std::optional<QueueEntry> take_next();

  // Starts the consumer thread, which runs `runner` for each entry taken. Exceptions from the
  // runner are logged and swallowed.
  void start_consumer(std::function<void(const QueueEntry&)> runner);
  // Tells the consumer to stop; returns at once. The running entry, if any, runs to its end.
  void stop_consumer();
  // Waits up to `timeout` for the consumer thread to end; true when it has.
  bool wait_consumer(std::chrono::milliseconds timeout);

 private:
  // What the queue and its consumer thread share. The thread holds its own reference, so a
  // consumer detached by the destructor (still inside a long entry) never outlives what it uses.
  struct State;
  static void consume_loop(const std::shared_ptr<State>& state,
                           const std::function<void(const QueueEntry&)>& runner);
  std::shared_ptr<State> state_;
  std::mutex consumer_mutex_;  // guards consumer_ (start, wait, destruction)
  std::thread consumer_;
};

}  // namespace corvane::engine
