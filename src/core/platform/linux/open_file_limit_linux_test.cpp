#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "core/platform/open_file_limit.h"

namespace corvane::core::platform {
namespace {

// The limit read is the process's soft limit on open files, and none where it is unlimited.
TEST(OpenFileLimit, IsTheSoftLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlim_t lowered = std::min<rlim_t>(saved.rlim_max, 777);
  rlimit changed{lowered, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &changed), 0);
  const auto limit = open_file_limit();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(limit, lowered == RLIM_INFINITY ? std::nullopt : std::optional<std::uint64_t>(lowered));
}

}  // namespace
}  // namespace corvane::core::platform
