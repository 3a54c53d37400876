// Linux: the device and inode numbers of stat(2).
#include <sys/stat.h>

#include "core/platform/file_identity.h"

namespace corvane::core::platform {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace corvane::core::platform
