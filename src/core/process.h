// Child processes: started from an argument vector (never through a shell), with an optional
// environment of their own, their standard output and error captured, handed over line by line,
// thrown away or inherited. A child stays in our process group and is ended with us (on Linux the
// kernel kills it when the thread that started it ends; see ProcessCommand). Waiting polls the
// cancellation callback at least every 0.25 s and honours a time-out, so no caller waits for a
// child it no longer needs; a child that must stop is asked to terminate, then killed.
//
// One ChildProcess is used by one thread at a time; different children on different threads are
// independent. The implementation lives in the platform layer (platform/linux/process_linux.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.h"

namespace corvane::core {

enum class OutputMode { CAPTURE, DISCARD, INHERIT };

struct ProcessCommand {
  // argv[0] is the program: a path, or a bare name looked up in our PATH.
  std::vector<std::string> argv;
  // The child's whole environment; nullopt: a copy of ours.
  std::optional<std::map<std::string, std::string>> environment;
  std::string working_dir;  // empty: ours
  OutputMode stdout_mode = OutputMode::CAPTURE;
  OutputMode stderr_mode = OutputMode::CAPTURE;
  // Leads a new process group instead of staying in ours (tests of group signalling only).
  bool own_process_group = false;
  // Shows no console window (Windows: CREATE_NO_WINDOW); nothing to do elsewhere.
  bool no_window = false;
};

struct ProcessLimits {
  // 0: no time-out. A child still running at the time-out is killed.
  std::chrono::milliseconds timeout{0};
  // Polled at least every 0.25 s while waiting. When it throws, the child is asked to terminate,
  // killed after `terminate_wait`, waited for at most `kill_wait`, and the error propagates.
  CancellationCallback cancel;
  // Captured standard output is handed over line by line (without the line break) on the waiting
  // thread instead of being collected. What it throws is treated like `cancel` throwing.
  std::function<void(std::string_view line)> on_stdout_line;
  std::chrono::milliseconds terminate_wait{500};
  std::chrono::milliseconds kill_wait{1000};
};

struct ProcessOutcome {
  std::optional<int> exit_code;    // the child exited with this code
  std::optional<int> term_signal;  // the child was ended by this signal
  bool timed_out = false;          // ended by the time-out (and killed)
  std::string out;                 // captured standard output (unless handed over by lines)
  std::string err;                 // captured standard error (its first kMaxCapturedBytes)

  bool succeeded() const { return exit_code && *exit_code == 0; }
  // The exit code, or 128 + the signal number, as a shell reports it.
  int status_code() const { return exit_code ? *exit_code : 128 + term_signal.value_or(0); }
};

// Standard error beyond this many bytes is read and dropped.
inline constexpr std::size_t kMaxCapturedErrorBytes = 1 << 20;

class ChildProcess {
 public:
  // Starts the child. Throws std::system_error naming the program when it cannot be started
  // (missing, not executable, no resources).
  explicit ChildProcess(const ProcessCommand& command);
  // A child still running is killed and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // Reads the child's output and waits for its end within `limits`.
  ProcessOutcome wait(const ProcessLimits& limits = {});
  // The next line of captured standard output (without its line break), waiting at most
  // `timeout`; nullopt at the end of the output or when the time ran out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Sends the termination request (SIGTERM) and waits at most `wait` for the end; the outcome
  // when it ended.
  std::optional<ProcessOutcome> terminate(std::chrono::milliseconds wait);
  // Terminate, then kill; true when the child has ended.
  bool stop(std::chrono::milliseconds terminate_wait, std::chrono::milliseconds kill_wait);

 private:
  struct Pipes;
  bool reap(bool block, ProcessOutcome& outcome);
  bool wait_for_end(std::chrono::milliseconds budget, ProcessOutcome& outcome);
  void pump(std::chrono::milliseconds budget, ProcessOutcome& outcome, const ProcessLimits* limits);

  std::string name_;  // the program's file name, for log lines
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool ended_ = false;
  ProcessOutcome ended_outcome_;
  std::string line_buffer_;
};

// Starts the child and waits for it (ChildProcess + wait).
ProcessOutcome run_process(const ProcessCommand& command, const ProcessLimits& limits = {});

// The current environment as a map.
std::map<std::string, std::string> current_environment();

}  // namespace corvane::core
