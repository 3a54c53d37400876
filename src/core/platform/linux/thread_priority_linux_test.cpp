#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/platform/platform.h"

namespace corvane::core::platform {
namespace {

int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

// The lowered priority binds the calling thread and the threads it starts, not the others.
TEST(ThreadPriority, LoweredForTheCallerAndItsNewThreadsOnly) {
  const int before = own_nice();
  int lowered = 0;
  int child = 0;
  std::thread worker([&] {
    ASSERT_TRUE(lower_current_thread_priority());
    lowered = own_nice();
    std::thread([&] { child = own_nice(); }).join();
  });
  worker.join();
  EXPECT_EQ(lowered, std::min(before + 5, 19));
  EXPECT_EQ(child, lowered);
  EXPECT_EQ(own_nice(), before);
}

}  // namespace
}  // namespace corvane::core::platform
