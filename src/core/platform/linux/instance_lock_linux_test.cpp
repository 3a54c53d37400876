/*
 * Tests the Linux instance lock through a flock that fails with scripted errors, then through the
 * real flock. Only EWOULDBLOCK answers nullptr; EINTR is asked again; other errors throw with the
 * file named and the system's text.
 */
#include "core/platform/linux/instance_lock_linux.h"

#include <sys/file.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace corvane::core::platform {
namespace {

// The errors the stand-in flock answers, one a call, then success.
thread_local std::vector<int> lock_errors;

// Takes one scripted error per call and then falls through to the real flock, so a run of errors
// ends in a real lock attempt.
int failing_flock(int fd, int operation) {
  if (lock_errors.empty()) return ::flock(fd, operation);
  errno = lock_errors.front();
  lock_errors.erase(lock_errors.begin());
  return -1;
}

TEST(InstanceLock, OnlyALockHeldElsewhereMeansAnotherCopy) {
  testing::TempDir dir;
  const auto file = dir / kInstanceLockFileName;
  struct Case {
    std::vector<int> errors;
    const char* failure;  // nullptr: no error raised
    bool locked;
  };
  const Case cases[] = {
      {{EWOULDBLOCK}, nullptr, false},  // another copy holds it
      {{EINTR}, nullptr, true},          // interrupted: asked again
      {{ENOLCK}, "No locks available", false},
      {{EINVAL}, "Invalid argument", false},
      {{EINTR, ENOLCK}, "No locks available", false},
  };
  for (const auto& c : cases) {
    lock_errors = c.errors;
    // Every case scripts at least one error, so front() has something to read.
    const std::string label = "first error " + std::to_string(c.errors.front());
    if (c.failure) {
      try {
        detail::try_instance_lock_file(file, &failing_flock);
        ADD_FAILURE() << label << ": no error";
      } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot lock " + file.string() + ": " + c.failure) << label;
      }
    } else {
      // The lock taken here is a temporary released at the end of the statement, so the next case
      // can lock the same file again.
      EXPECT_EQ(detail::try_instance_lock_file(file, &failing_flock) != nullptr, c.locked) << label;
    }
    // Each scripted error must be used: {EINTR, ENOLCK} takes two calls, one retried after EINTR,
    // then a throw on ENOLCK.
    EXPECT_TRUE(lock_errors.empty()) << label;
  }
}

TEST(InstanceLock, IsHeldUntilReleasedAndNamesAFileItCannotOpen) {
  testing::TempDir dir;
  auto first = try_single_instance_lock(dir.path());
  ASSERT_TRUE(first);
  // An flock lock belongs to the open file, so a second open in the same process conflicts just as
  // another copy would.
  EXPECT_FALSE(try_single_instance_lock(dir.path()));  // a second open file: held elsewhere
  first.reset();
  EXPECT_TRUE(try_single_instance_lock(dir.path()));

  testing::TempDir other;
  // A folder at the lock file's name makes the open fail with "Is a directory", which must throw
  // rather than answer nullptr.
  std::filesystem::create_directories(other / kInstanceLockFileName);
  try {
    try_single_instance_lock(other.path());
    ADD_FAILURE() << "a folder was locked as the lock file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot lock " + (other / kInstanceLockFileName).string() + ": Is a directory");
  }
}

}  // namespace
}  // namespace corvane::core::platform
