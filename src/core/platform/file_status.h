// What the system tells about a file without opening it: which file it is (the device and the
// file's number on it; on Windows the volume serial and file index) and in which state (size,
// last content change, last status change). A file replaced, rebuilt or linked elsewhere has
// another status. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvane::core::platform {

struct FileStatus {
  std::uint64_t device = 0;
  std::uint64_t file_number = 0;
  std::int64_t size = 0;
  // Nanoseconds since the epoch.
  std::int64_t modified_ns = 0;
  std::int64_t status_changed_ns = 0;
};

// The status of the file at `path`, symbolic links followed; nullopt when it cannot be read.
std::optional<FileStatus> file_status(const std::filesystem::path& path);

}  // namespace corvane::core::platform
