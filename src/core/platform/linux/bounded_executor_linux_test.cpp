// The thread count from /proc and the 15-character cut of thread names are Linux's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

#include "core/bounded_executor.h"
#include "core/platform/platform.h"

namespace corvane::core {
namespace {

TEST(BoundedExecutor, ThreadNamesAreCutToFifteenCharactersAndKeptAcrossRuns) {
  const auto process_threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  const auto before = process_threads();
  BoundedExecutor executor("a-rather-long-prefix", 2);
  std::mutex mutex;
  std::set<std::string> names;
  const auto run_once = [&] {
    executor.run<int>(
        8,
        [&](std::size_t) {
          std::lock_guard lock(mutex);
          names.insert(platform::current_thread_name());
          return 0;
        },
        [](std::size_t, int&&) {}, {});
  };
  run_once();
  EXPECT_EQ(process_threads(), before + 2);
  run_once();
  EXPECT_EQ(process_threads(), before + 2);  // the same threads serve the second run
  EXPECT_THAT(names, ::testing::ElementsAre("a-rather-long-p"));
}

}  // namespace
}  // namespace corvane::core
