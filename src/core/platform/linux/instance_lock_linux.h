// The Linux single-instance lock with its locking call passed in, so that tests can make `flock`
// fail as some file systems do (ENOLCK, EINVAL) without such a file system at hand.
#pragma once

#include <filesystem>
#include <memory>

#include "core/platform/instance_lock.h"

namespace corvane::core::platform::detail {

// The signature of flock(2).
using FileLockCall = int (*)(int fd, int operation);

// try_single_instance_lock() on the lock file `file`, locking through `lock_call`.
std::unique_ptr<InstanceLock> try_instance_lock_file(const std::filesystem::path& file, FileLockCall lock_call);

}  // namespace corvane::core::platform::detail
