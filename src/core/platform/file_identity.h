// Which file a path names, as the system tells it: the device and the file's number on it (on
// Windows the volume serial and the file index). Two names of one file share its identity; a file
// removed and made again under the same name has another one. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvane::core::platform {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file_number = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path`, symbolic links followed; nullopt when its status cannot be
// read (a missing file, say).
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace corvane::core::platform
