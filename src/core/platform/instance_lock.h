// The program's single-instance lock: one copy per data folder. On Linux an exclusive `flock` on
// "corvane.instance.lock" in the data folder, released when the holder ends (even by a crash).
// Taking the lock tells "another copy holds it" apart from every other failure: only the first
// answers nullptr; the others name the file and the system's error.
#pragma once

#include <filesystem>
#include <memory>

namespace corvane::core::platform {

// The lock, held until the object is destroyed.
class InstanceLock {
 public:
  explicit InstanceLock(int handle) : handle_(handle) {}
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int handle_;
};

// The lock file's name inside the data folder.
inline constexpr const char* kInstanceLockFileName = "corvane.instance.lock";

// Takes the lock for the data folder `dir`; nullptr when another instance holds it. Throws
// std::system_error whose text reads "cannot lock FILE: REASON" when the lock file cannot be
// opened or locked for any other reason (e.g. "No locks available").
std::unique_ptr<InstanceLock> try_single_instance_lock(const std::filesystem::path& dir);

}  // namespace corvane::core::platform
