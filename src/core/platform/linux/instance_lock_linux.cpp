#include "core/platform/linux/instance_lock_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvane::core::platform {
namespace detail {

std::unique_ptr<InstanceLock> try_instance_lock_file(const std::filesystem::path& file, FileLockCall lock_call) {
  const auto failure = [&file](int error) {
    return std::system_error(error, std::generic_category(), "cannot lock " + file.string());
  };
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw failure(errno);
  int result = 0;
  do {
    result = lock_call(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    // Only a lock held elsewhere means another copy runs; anything else is this copy's error.
    if (error == EWOULDBLOCK || error == EAGAIN) return nullptr;
    throw failure(error);
  }
  return std::make_unique<InstanceLock>(fd);
}

}  // namespace detail

InstanceLock::~InstanceLock() {
  if (handle_ >= 0) ::close(handle_);  // closing the descriptor releases the lock
}

std::unique_ptr<InstanceLock> try_single_instance_lock(const std::filesystem::path& dir) {
  return detail::try_instance_lock_file(dir / kInstanceLockFileName, &::flock);
}

}  // namespace corvane::core::platform
