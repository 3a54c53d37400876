#include "core/platform/windows/instance_lock_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "core/platform/isolated_call.h"
#include "core/platform/windows/helper_works_windows_test.h"
#include "core/platform/windows/utf16.h"

namespace corvane::core::platform {
namespace {

// While one copy holds the named mutex, a second start (another process) is refused; once it is
// released the next one takes it.
TEST(WindowsInstanceLock, SecondStartRefusedWhileTheFirstHoldsTheMutex) {
  const std::string name = "Local\\CorvaneTestLock-" + std::to_string(::GetCurrentProcessId());
  auto held = detail::try_instance_mutex(windows::to_utf16(name));
  ASSERT_TRUE(held);
  EXPECT_FALSE(detail::try_instance_mutex(windows::to_utf16(name))) << "a second holder in this process";
  EXPECT_EQ(run_isolated(windows::testing::kLockWork, name, {}).answer, "refused");
  held.reset();
  EXPECT_EQ(run_isolated(windows::testing::kLockWork, name, {}).answer, "held");
}

// The default data folder has the program's mutex name; other folders get names of their own,
// the same for the same folder however it is spelled.
TEST(WindowsInstanceLock, MutexNamePerDataFolder) {
  const std::filesystem::path home = LR"(C:\Users\someone\AppData\Local\corvane)";
  EXPECT_EQ(detail::instance_mutex_name(home, home), detail::kSingleInstanceMutex);
  const auto other = detail::instance_mutex_name(LR"(D:\data\corvane)", home);
  EXPECT_NE(other, detail::kSingleInstanceMutex);
  EXPECT_EQ(other.rfind(detail::kSingleInstanceMutex, 0), 0u);
  EXPECT_EQ(detail::instance_mutex_name(LR"(d:/DATA/corvane/)", home), other);
  EXPECT_NE(detail::instance_mutex_name(LR"(D:\data\corvane2)", home), other);
}

}  // namespace
}  // namespace corvane::core::platform
