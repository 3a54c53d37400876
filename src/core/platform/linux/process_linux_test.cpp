/*
 * Exercises run_process and ChildProcess on Linux with real children, mostly sh -c scripts built
 * by shell(). It covers captured output and exit status, the environment and working folder handed
 * over, programs that cannot start, time-outs, cancellation through the limits' cancel hook,
 * line-by-line standard output and reading lines from a child kept running. Timing checks use the
 * steady clock through seconds_since with a two-second margin against sleeps of thirty, so a child
 * that was not stopped fails the test instead of passing slowly.
 */
#include "core/process.h"

#include <signal.h>

#include <chrono>
#include <system_error>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace corvane::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The whole script reaches the shell as one argument; tests that call programs directly build
// their argument lists without this.
ProcessCommand shell(const std::string& script) { return {{"sh", "-c", script}}; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(ChildProcess, CapturesOutputExitCodeEnvironmentAndFolder) {
  testing::TempDir dir;
  auto command = shell("printf 'out:%s' \"$GREETING\"; pwd; printf 'err' >&2; exit 3");
  // The non-ASCII value checks that bytes pass through unchanged; PATH is listed so that printf
  // and pwd are still found.
  command.environment = std::map<std::string, std::string>{{"GREETING", "héllo world"}, {"PATH", "/usr/bin:/bin"}};
  command.working_dir = dir.path().string();
  const auto outcome = run_process(command);
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_FALSE(outcome.succeeded());
  // The first printf writes no newline, so pwd's folder follows the greeting directly; "err" went
  // to standard error and shows up only in err.
  EXPECT_EQ(outcome.out, "out:héllo world" + dir.path().string() + "\n");
  EXPECT_EQ(outcome.err, "err");

  // Arguments are passed as they are, never through a shell.
  const auto echoed = run_process({{"printf", "%s|", "a b", "$HOME", "'; exit 9"}});
  EXPECT_EQ(echoed.out, "a b|$HOME|'; exit 9|");
  EXPECT_TRUE(echoed.succeeded());
}

TEST(ChildProcess, AProgramThatCannotStartThrowsNamingIt) {
  try {
    run_process({{"/nonexistent/tool", "-v"}});
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    // The code is the errno of the failed start, and the message must name the program's path.
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("/nonexistent/tool"), std::string::npos) << e.what();
  }
  testing::TempDir dir;
  testing::write_file(dir / "plain", "not a program");
  // A file that exists but is not a program must also fail to start, as a system_error.
  EXPECT_THROW(run_process({{(dir / "plain").string()}}), std::system_error);
}

TEST(ChildProcess, TimeOutKillsTheChild) {
  ProcessLimits limits;
  limits.timeout = 300ms;
  const auto start = Clock::now();
  // exec makes sleep the child itself, so the kill reaches the process holding standard output;
  // what was written before, "started\n", is kept.
  const auto outcome = run_process(shell("echo started; exec sleep 30"), limits);
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.term_signal, SIGKILL);
  EXPECT_EQ(outcome.out, "started\n");
}

TEST(ChildProcess, CancellationStopsTheChildAndPropagates) {
  // The second script ignores the termination request and must be killed.
  for (const char* script : {"exec sleep 30", "trap '' TERM; while :; do sleep 0.05; done"}) {
    std::optional<ChildProcess> child;
    child.emplace(shell(script));
    const auto start = Clock::now();
    ProcessLimits limits;
    // The hook throws once 0.3 s have passed, and wait() must let that exception out only after
    // the child is stopped.
    limits.cancel = [&] {
      if (seconds_since(start) > 0.3) throw TaskCancellationRequested();
    };
    limits.terminate_wait = 300ms;
    EXPECT_THROW(child->wait(limits), TaskCancellationRequested) << script;
    EXPECT_LT(seconds_since(start), 2.0) << script;
    // The child has ended and was reaped: no process of that id is left to signal.
    EXPECT_NE(::kill(child->pid(), 0), 0) << script;
  }
}

TEST(ChildProcess, HandsStandardOutputOverLineByLine) {
  std::vector<std::string> lines;
  ProcessLimits limits;
  limits.on_stdout_line = [&](std::string_view line) { lines.emplace_back(line); };
  // The \r\n checks that a carriage return before the newline is dropped; "last" has no newline
  // and must still arrive as a line at the end.
  const auto outcome = run_process(shell("printf 'a=1\\r\\nb=2\\n'; sleep 0.1; printf 'last'"), limits);
  EXPECT_TRUE(outcome.succeeded());
  EXPECT_EQ(lines, (std::vector<std::string>{"a=1", "b=2", "last"}));
  // Lines handed to the callback are not also collected in out.
  EXPECT_EQ(outcome.out, "");

  // A line callback that throws stops the child like a cancellation.
  limits.on_stdout_line = [](std::string_view) { throw TaskCancellationRequested(); };
  EXPECT_THROW(run_process(shell("echo x; exec sleep 30"), limits), TaskCancellationRequested);
}

TEST(ChildProcess, ReadsLinesOfALongRunningChildAndTerminatesIt) {
  ChildProcess child(shell("echo ready; exec sleep 30"));
  // read_line answers one line without its newline, or nullopt when none arrives within the given
  // time.
  EXPECT_EQ(child.read_line(5s), "ready");
  EXPECT_EQ(child.read_line(100ms), std::nullopt);
  // sleep ends on the termination request itself, so no kill is needed within the five seconds.
  const auto ended = child.terminate(5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->term_signal, SIGTERM);
}

}  // namespace
}  // namespace corvane::core
