// Careful handling of files named from outside the program: a manifest path typed by a user or sent
// by a page, a link inside a dataset. Some file systems hold no stored content but are made up by
// the kernel as they are read (proc, sysfs, cgroup, debugfs, ...): their "regular" files report a
// size of 0, change while being read, can hold a reader forever (/proc/kmsg) or hand out the
// program's own secrets (/proc/self/environ). They are never dataset content and never a manifest.
// Every function here is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::core::platform {

// The name of the kernel-made file system ("proc", "sysfs", "cgroup2", ...) that holds the file
// open as `fd`, or nullopt when the file lies on a file system that stores content. Throws
// std::system_error when the system cannot tell.
std::optional<std::string_view> pseudo_file_system_of(int fd);
// The same for the file at `path`, symbolic links followed.
std::optional<std::string_view> pseudo_file_system_of(const char* path);

// A named file that read_regular_file refused to read: its message reads "<path>: <why>".
class FileReadRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes of the regular file at `path` (links followed), read only once it is known to be safe
// to read and small enough:
// - the file is opened without waiting, so that a FIFO or a device cannot hold the open, and is
//   never made the controlling terminal;
// - before any byte is read, a directory is refused with std::system_error (EISDIR); another file
//   that is not regular (FIFO, device, socket), a file on a kernel-made file system, and a file
//   larger than `max_bytes` are refused with FileReadRefused;
// - a read that cannot go on without waiting, and a file that grows beyond `max_bytes` while it is
//   read, are refused with FileReadRefused.
// Other failures throw std::system_error whose message reads "<path>: <system text>".
std::string read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace corvane::core::platform
