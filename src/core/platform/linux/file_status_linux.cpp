/*
 * Fills FileStatus from stat(2), links followed: device and inode say which file, size and the
 * change times in nanoseconds say its state; any stat failure answers nullopt.
 */
#include <sys/stat.h>

#include "core/platform/file_status.h"

namespace corvane::core::platform {

std::optional<FileStatus> file_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  FileStatus status;
  status.device = static_cast<std::uint64_t>(st.st_dev);
  status.file_number = static_cast<std::uint64_t>(st.st_ino);
  status.size = static_cast<std::int64_t>(st.st_size);
  status.modified_ns = ns(st.st_mtim);
  status.status_changed_ns = ns(st.st_ctim);
  return status;
}

}  // namespace corvane::core::platform
