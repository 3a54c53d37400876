// The local service as one object: what `corvane serve`, `corvane check` and the desktop window
// share. start() takes the steps of start-up in order (logging, the task store's tables, the
// cancellation reset, the repair of tasks a previous run left active, the HTTP server on its own
// thread and the wait until it answers, then the queue consumer); stop() runs the stop sequence
// within its budget. The single-instance lock is taken first, on its own, so that a second copy
// is refused before it touches anything.
// A start-up that fails, or that a stop request interrupts, stops again only what it had started,
// in reverse order, and leaves the tasks as they are: the consumer starts last, so nothing has run
// a task by then, and the pending ones run at the next start.
// One host per process. acquire_instance(), start() and stop() belong to the thread that owns the
// host; interrupt_start(), request_stop() and active_task_count() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/api_context.h"
#include "core/app_constants.h"
#include "core/platform/platform.h"
#include "core/settings.h"
#include "engine/engine_config.h"
#include "engine/task_lifecycle.h"
#include "engine/task_queue.h"
#include "host/stop_sequence.h"

namespace corvane::api {
class HttpApp;
}
namespace spdlog {
class logger;
}

namespace corvane::host {

inline constexpr const char* kAlreadyRunning = "Corvane已经在运行，请先关闭现有窗口后再启动。";
inline constexpr std::chrono::milliseconds kReadyBudget{30000};
inline constexpr std::chrono::milliseconds kStopBudget{3000};

struct HostOptions {
  core::Settings settings;               // read once by the caller; every layer gets its part from here
  std::string logger = "serve";          // the logger of the host's own lines
  std::string starting_message;          // logged first, when not empty
  bool console_log = true;               // false: the log goes to the log file only
  bool queue_consumer = true;            // false: this process runs its task itself (check)
  bool http_server = true;
  int port = core::kDefaultPort;         // 0 picks a free port
  std::chrono::milliseconds ready_budget = kReadyBudget;
  std::chrono::milliseconds stop_budget = kStopBudget;
};

// The HTTP server did not answer within the readiness budget (or could not start at all).
class ServiceNotReady : public std::runtime_error {
 public:
  explicit ServiceNotReady(const std::string& url) : std::runtime_error("web service not ready: " + url) {}
};

// A stop request (interrupt_start) came before the start-up had completed.
class StartInterrupted : public std::runtime_error {
 public:
  StartInterrupted() : std::runtime_error("start-up interrupted by a stop request") {}
};

class ApplicationHost {
 public:
  explicit ApplicationHost(HostOptions options);
  ~ApplicationHost();
  ApplicationHost(const ApplicationHost&) = delete;
  ApplicationHost& operator=(const ApplicationHost&) = delete;

  // Takes the single-instance lock of the data folder; false when another copy holds it. Any other
  // failure throws std::system_error ("cannot lock FILE: REASON").
  bool acquire_instance();
  // The start-up steps after the lock, once. On failure what had started is stopped again (see
  // above) and the error is rethrown: ServiceNotReady when the HTTP server does not answer within
  // the budget (logged as "web startup failed: ..."), StartInterrupted after interrupt_start(),
  // the store's errors (logged as "start-up failed: ...").
  void start();
  // "http://127.0.0.1:PORT" once the server runs; empty without one.
  std::string url() const { return url_; }

  // Tasks "pending" or "running" now, from a session of its own.
  int active_task_count() const;

  // What the engine is told: task store, reports, check cache, pools (from the settings).
  const engine::EngineConfig& engine_config() const { return engine_config_; }
  // The engine's task lifecycle over the host's own queue (opened by start()): enqueueing and the
  // repair steps. From start() on, alive as long as the host.
  engine::TaskLifecycle& tasks() { return *tasks_; }

  // A stop request that may come before or during start-up: until start() has completed, it makes
  // start() give up at its next step (the wait for the server included) and answers true; once
  // the service runs, it does nothing and answers false (the stop sequence is the caller's then).
  bool interrupt_start();
  // The first half of the stop sequence (see StopSequence); once, from any thread. Nothing before
  // start() has completed.
  void request_stop();
  // The whole stop sequence once start() has completed (answers what it did); before that, or
  // after a failed start, only the release of the lock.
  StopReport stop();

 private:
  enum class Phase { kNotStarted, kStarting, kRunning, kFailed };
  struct StartedPart {
    const char* name;
    std::function<void()> stop;
  };

  void run_start_steps(spdlog::logger& log);
  void start_server(spdlog::logger& log);
  void stop_server_now();
  void throw_if_interrupted() const;
  void undo_start(spdlog::logger& log);
  ServiceControls controls();
  [[noreturn]] void not_ready(spdlog::logger& log) const;

  HostOptions options_;
  engine::EngineConfig engine_config_;
  std::unique_ptr<engine::TaskQueue> queue_;  // on QUEUE_DB_PATH, opened by start()
  std::unique_ptr<engine::TaskLifecycle> tasks_;
  std::unique_ptr<core::platform::InstanceLock> lock_;
  std::shared_ptr<api::HttpApp> app_;
  std::thread server_thread_;
  std::shared_future<void> server_finished_;
  std::string url_;
  std::vector<StartedPart> started_;  // what start() has started so far, in order
  std::atomic<bool> interrupted_{false};
  std::mutex phase_mutex_;  // guards phase_, stop_ (and orders interrupted_ against the last step)
  Phase phase_ = Phase::kNotStarted;
  std::unique_ptr<StopSequence> stop_;
};

// Asks `url` (the server's root) once a while until it answers 2xx, for at most `budget`. Gives
// up early when `server_finished` is ready: the server thread has ended (its port could not be
// bound, or its start-up failed), so another program answering on the port is never taken for
// ours.
// Gives up at once, too, when `interrupted` (if given) becomes true.
bool wait_http_ready(const std::string& host, int port, std::chrono::milliseconds budget,
                     const std::shared_future<void>& server_finished,
                     const std::atomic<bool>* interrupted = nullptr);

// Ends the process at once with `code`: the log is flushed, the output streams too, and the
// program's own process group (its child processes) is signalled. Abandoned threads never run
// into static destruction.
[[noreturn]] void force_process_tree_exit(int code);

}  // namespace corvane::host

namespace corvane::host {

// The service without a window, until SIGINT or SIGTERM: the lock (a second copy is refused with
// kAlreadyRunning on standard error and status 2; any other lock failure is named there, status
// 1), start-up, "Corvane is serving at URL" on standard output, then on the signal the stop
// sequence and the end of the process (status 0). A start-up that fails ends the process with the
// error on standard error and status 1; one that a signal interrupts ends it with status 0.
int serve_until_stopped(HostOptions options);

}  // namespace corvane::host
