#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/platform/isolated_call.h"
#include "core/platform/standard_error_output.h"

namespace corvane::core::platform {
namespace {

using namespace std::chrono_literals;

// Each way a child can end, as the outcome tells it.
TEST(IsolatedCall, OutcomeOfEachWayTheChildEnds) {
  struct Case {
    const char* name;
    std::string (*run)(const std::string&);
    std::optional<std::string> answer;
    std::optional<std::string> work_error;
    std::string ending;
    std::string last_error_line;
  };
  const Case cases[] = {
      {"answers", [](const std::string& request) { return "got " + request; }, "got req", {}, "", ""},
      {"throws", [](const std::string&) -> std::string { throw std::runtime_error("bad file"); }, {}, "bad file",
       "", ""},
      {"aborts",
       [](const std::string&) -> std::string {
         std::fputs("first line\nlast words  \n\n", stderr);
         std::abort();
       },
       {}, {}, "stopped with signal 6", "last words"},
      {"exits", [](const std::string&) -> std::string { std::_Exit(3); }, {}, {}, "exited with status 3", ""},
      // Standard error is the child's own file, read back by the work itself.
      {"reads its standard error",
       [](const std::string&) {
         const auto mark = standard_error_mark();
         std::fputs("codec warning\n", stderr);
         std::fflush(stderr);
         return standard_error_since(mark);
       },
       "codec warning\n", {}, "", ""},
  };
  for (const Case& c : cases) {
    const IsolatedOutcome outcome = run_isolated({c.name, c.run}, "req", {});
    EXPECT_TRUE(outcome.started) << c.name;
    EXPECT_FALSE(outcome.killed) << c.name;
    EXPECT_FALSE(outcome.timed_out) << c.name;
    EXPECT_EQ(outcome.answer, c.answer) << c.name;
    EXPECT_EQ(outcome.work_error, c.work_error) << c.name;
    EXPECT_EQ(outcome.ending, c.ending) << c.name;
    EXPECT_EQ(outcome.last_error_line, c.last_error_line) << c.name;
  }
}

// The memory budget binds the child: an allocation beyond it fails there, one within it works.
TEST(IsolatedCall, MemoryBudgetBindsTheChild) {
  const IsolatedWork allocate{"allocate", [](const std::string& request) {
                                const auto bytes = std::stoull(request);
                                // Kept in a volatile pointer so the optimiser cannot drop the allocation.
                                char* volatile block = new char[bytes];
                                block[bytes - 1] = 1;
                                delete[] block;
                                return std::string("allocated");
                              }};
  const IsolationLimits limits{std::uint64_t(64) << 20, 0s};
  EXPECT_EQ(run_isolated(allocate, std::to_string(std::uint64_t(8) << 20), {}, limits).answer, "allocated");
  const IsolatedOutcome big = run_isolated(allocate, std::to_string(std::uint64_t(2) << 30), {}, limits);
  EXPECT_FALSE(big.answer);
  EXPECT_EQ(big.work_error, "std::bad_alloc");
}

// A cancellation kills the child and propagates at once; a child beyond its time limit is killed.
TEST(IsolatedCall, CancellationAndTimeLimitEndTheChild) {
  const IsolatedWork sleeper{"sleep", [](const std::string&) {
                               std::this_thread::sleep_for(30s);
                               return std::string("late");
                             }};
  struct Stop {};
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run_isolated(sleeper, "", [] { throw Stop{}; }), Stop);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  started = std::chrono::steady_clock::now();
  const IsolatedOutcome slow = run_isolated(sleeper, "", {}, {0, 1s});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_TRUE(slow.killed);
  EXPECT_FALSE(slow.answer);
}

}  // namespace
}  // namespace corvane::core::platform
