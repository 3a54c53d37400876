#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "core/platform/windows/child_start.h"
#include "core/platform/platform.h"
#include "core/platform/windows/helper_works_windows_test.h"
#include "core/process.h"

namespace corvane::core {
namespace {

using namespace std::chrono_literals;
using platform::windows::testing::helper_argv;

// A handle on the child that outlives the ChildProcess, to see when it has ended.
HANDLE watch(int pid) {
  return ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
}

// The child runs in a job of its own (kill-on-close: it ends with the object at the latest).
TEST(WindowsProcess, ChildRunsInAJobAndEndsWithTheObject) {
  HANDLE child = nullptr;
  {
    ChildProcess process({helper_argv(platform::windows::testing::kSleepWork)});
    child = watch(process.pid());
    ASSERT_NE(child, nullptr);
    BOOL in_job = FALSE;
    ASSERT_TRUE(::IsProcessInJob(child, nullptr, &in_job)) << ::GetLastError();
    EXPECT_TRUE(in_job);
  }
  EXPECT_EQ(::WaitForSingleObject(child, 5000), WAIT_OBJECT_0);
  ::CloseHandle(child);
}

// Arguments, environment (with a CJK value) and output travel as UTF-8; the exit code comes back;
// a missing program is an error that names it.
TEST(WindowsProcess, EnvironmentAndOutputReachTheChildAndBack) {
  ProcessCommand command{helper_argv(platform::windows::testing::kProbeWork)};
  command.environment = current_environment();
  (*command.environment)["CORVANE_PROBE"] = "值 with \"quotes\"";
  command.no_window = true;
  const ProcessOutcome outcome = run_process(command);
  EXPECT_TRUE(outcome.succeeded()) << outcome.err;
  EXPECT_EQ(outcome.out, "=值 with \"quotes\"");

  std::vector<std::string> lines;
  ProcessLimits limits;
  limits.on_stdout_line = [&lines](std::string_view line) { lines.emplace_back(line); };
  run_process(command, limits);
  EXPECT_EQ(lines, (std::vector<std::string>{"=值 with \"quotes\""})) << "a last line without a break is handed over";

  try {
    run_process({{"no-such-program-here"}});
    ADD_FAILURE() << "a missing program was started";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot start no-such-program-here"), std::string::npos) << e.what();
  }
}

// A time-out ends the child as killed; a cancellation that throws ends it and propagates; both
// within a second or two, not after the child's 30 s.
TEST(WindowsProcess, TimeOutAndCancellationEndTheChild) {
  const auto started = std::chrono::steady_clock::now();
  ProcessLimits timeout;
  timeout.timeout = 300ms;
  const ProcessOutcome outcome = run_process({helper_argv(platform::windows::testing::kSleepWork)}, timeout);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.term_signal, 9);
  EXPECT_FALSE(outcome.exit_code);

  ChildProcess process({helper_argv(platform::windows::testing::kSleepWork)});
  const HANDLE child = watch(process.pid());
  ProcessLimits cancel;
  const auto cancel_after = std::chrono::steady_clock::now() + 300ms;
  cancel.cancel = [cancel_after] {
    if (std::chrono::steady_clock::now() > cancel_after) throw std::runtime_error("cancelled");
  };
  EXPECT_THROW(process.wait(cancel), std::runtime_error);
  EXPECT_EQ(::WaitForSingleObject(child, 0), WAIT_OBJECT_0) << "the child ended before the error propagated";
  ::CloseHandle(child);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// At exit the program's children end through their jobs; with none running there is nothing to end.
TEST(WindowsProcess, ProgramEndsItsChildrenAtExit) {
  ChildProcess process({helper_argv(platform::windows::testing::kSleepWork)});
  const HANDLE child = watch(process.pid());
  EXPECT_TRUE(platform::terminate_own_process_group());
  EXPECT_EQ(::WaitForSingleObject(child, 5000), WAIT_OBJECT_0);
  ::CloseHandle(child);
  const ProcessOutcome outcome = process.wait();
  EXPECT_FALSE(outcome.succeeded());
}

}  // namespace
}  // namespace corvane::core
