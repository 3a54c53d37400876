/*
 * Tests run_isolated() end to end on Windows, with the test program as its own helper: each
 * IsolatedWork below is a function of this binary, located by module and offset in the child. The
 * works cover an answer, a thrown error, an abort, standard error read back, a hang for the time
 * limit and a 1 GiB allocation for the memory budget. Each outcome is checked through the answer,
 * work_error, ending, last_error_line and the killed/timed_out flags that run_isolated sets.
 */
#include "core/platform/isolated_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "core/platform/standard_error_output.h"
#include "core/platform/windows/child_start.h"
#include "core/platform/windows/helper_works_windows_test.h"

namespace corvane::core::platform {
namespace {

// Reversing the request proves that every byte crossed the files in order, in both directions.
const IsolatedWork kReverse{"reverse", [](const std::string& request) { return std::string(request.rbegin(), request.rend()); }};
const IsolatedWork kThrows{"throws", [](const std::string&) -> std::string { throw std::runtime_error("bad header"); }};
const IsolatedWork kAborts{"aborts", [](const std::string&) -> std::string {
                             std::fputs("decoder: giving up\n", stderr);
                             // abort() ends the helper with no reply, which drives the path
                             // through the exit status and the last line of standard error.
                             std::abort();
                           }};
const IsolatedWork kWarns{"warns", [](const std::string&) {
                            // Inside the helper, standard error is the parent's errors temp file,
                            // so the work can read back what it wrote after the mark.
                            const std::int64_t mark = standard_error_mark();
                            std::fputs("codec: damaged block\n", stderr);
                            std::fflush(stderr);
                            return standard_error_since(mark);
                          }};
const IsolatedWork kAllocates{"allocates", [](const std::string&) {
                                // Commits 1 GiB; under a 64 MiB budget (a 192 MiB job cap) this
                                // throws bad_alloc, and the helper returns it as a work error.
                                std::vector<char> block(std::size_t{1} << 30, 'x');
                                return std::string(1, block.back());
                              }};

// The helper's answer, what the work threw, how a helper that gave neither ended (with its last
// line of standard error), and a large binary request that arrives whole.
TEST(WindowsIsolatedCall, AnswersErrorsAndEndings) {
  // 3 MiB of bytes. Because 31 is odd, i*31 cycles through all 256 byte values, zeros included, so
  // truncation at a NUL or any byte translation would break the comparison.
  std::string request(3 << 20, '\0');
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>(i * 31);
  const IsolatedOutcome answered = run_isolated(kReverse, request, {});
  ASSERT_TRUE(answered.answer) << answered.start_error << answered.ending;
  EXPECT_EQ(*answered.answer, std::string(request.rbegin(), request.rend()));

  const IsolatedOutcome thrown = run_isolated(kThrows, "", {});
  EXPECT_EQ(thrown.work_error, "bad header");
  EXPECT_FALSE(thrown.answer);

  const IsolatedOutcome aborted = run_isolated(kAborts, "", {});
  EXPECT_FALSE(aborted.answer);
  EXPECT_FALSE(aborted.work_error);
  EXPECT_EQ(aborted.ending, "exited with status 3");
  EXPECT_EQ(aborted.last_error_line, "decoder: giving up");

  // The CR LF in the answer shows that the helper's standard error stream is in text mode.
  EXPECT_EQ(run_isolated(kWarns, "", {}).answer, "codec: damaged block\r\n")
      << "the work reads back what it wrote to its standard error (a text stream: CR LF)";
  EXPECT_EQ(standard_error_mark(), -1) << "a test's standard error is no file to read back";
}

// The time limit kills a helper that hangs; a throwing cancellation kills it and propagates.
TEST(WindowsIsolatedCall, TimeLimitAndCancellationKillTheHelper) {
  const auto started = std::chrono::steady_clock::now();
  // {0, 1 s}: no memory budget and a one-second time limit against a work that sleeps.
  const IsolatedOutcome late = run_isolated(windows::testing::kSleepWork, "", {}, {0, std::chrono::seconds(1)});
  EXPECT_TRUE(late.killed);
  EXPECT_TRUE(late.timed_out);
  const auto cancel_after = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // The cancel callback starts throwing after 300 ms; run_isolated must kill the helper and let
  // the exception through.
  EXPECT_THROW(run_isolated(windows::testing::kSleepWork, "", [cancel_after] {
                 if (std::chrono::steady_clock::now() > cancel_after) throw std::runtime_error("cancelled");
               }),
               std::runtime_error);
  // Both runs finishing within 10 s shows that neither waited for the sleeping helper to end by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// A helper's committed memory is capped at the budget (plus what the program needs to start).
TEST(WindowsIsolatedCall, MemoryBudgetMakesALargeAllocationFail) {
  if (windows::running_under_wine()) GTEST_SKIP() << "Wine does not enforce a job's memory limit (real Windows only)";
  // A 64 MiB budget, with 30 s allowed so that a timeout cannot hide the failed allocation.
  const IsolatedOutcome capped = run_isolated(kAllocates, "", {}, {std::uint64_t{64} << 20, std::chrono::seconds(30)});
  EXPECT_FALSE(capped.answer);
  ASSERT_TRUE(capped.work_error) << capped.ending;
  EXPECT_NE(capped.work_error->find("bad_alloc"), std::string::npos) << *capped.work_error;
  // The same work with default limits shows that it fails only because of the budget.
  EXPECT_TRUE(run_isolated(kAllocates, "", {}).answer) << "without a budget the allocation succeeds";
}

}  // namespace
}  // namespace corvane::core::platform
