// Runs a piece of work apart from this process, so that a library that aborts or crashes on a
// hostile file takes down only the child that runs it. On Linux the child is a fork of the
// calling process (it runs only the calling thread's work and ends without running exit
// handlers); a platform without fork starts a helper process of this program that finds the work
// by its name. The work answers a byte string that the parent receives. Safe to call from several
// threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvane::core::platform {

// Work that may run in a child: `run` turns the request into the answer and may throw. It must
// not depend on state of the caller other than what the request carries and what it can set up
// itself (a helper process starts afresh).
struct IsolatedWork {
  const char* name;
  std::string (*run)(const std::string& request);
};

struct IsolatedOutcome {
  // The work's answer; nullopt when the child did not give one.
  std::optional<std::string> answer;
  // The message of what the work threw, when it threw.
  std::optional<std::string> work_error;
  bool started = true;     // false: no child could be started; `start_error` says why
  std::string start_error;
  bool killed = false;     // the child was killed (the time limit, or the system out of memory)
  bool timed_out = false;  // the child was killed because it outran the time limit
  // How a child that gave neither an answer nor an error ended ("stopped with signal 6", "exited
  // with status 1"), and the last non-empty line it wrote to its standard error (a child's standard
// error is a file of its own that the parent reads back, see standard_error_output.h).
  std::string ending;
  std::string last_error_line;
};

// Limits of the child: with a `memory_budget`, its address space may grow by at most that many
// bytes, so a bogus length makes an allocation fail quickly instead of filling memory; with a
// `time_limit`, a child still running after it is killed.
struct IsolationLimits {
  std::uint64_t memory_budget = 0;
  std::chrono::seconds time_limit{0};
};

// Runs `work` on `request` in a child and waits for it, calling `cancel` about every quarter
// second; when `cancel` throws, the child is killed and the exception propagates.
IsolatedOutcome run_isolated(const IsolatedWork& work, const std::string& request,
                             const std::function<void()>& cancel, const IsolationLimits& limits = {});

// Where the child is this program started again (Windows: no fork), the child's side: when the
// process's command line is a helper's, runs the work it names, answers on standard output and
// answers the exit code; nullopt for any other command line, and always on Linux (the child is a
// fork there). main() calls it first and ends with the code it answers. Called once, on the
// thread that runs main().
std::optional<int> run_isolated_worker();

}  // namespace corvane::core::platform
