// Windows: the identity, size and times of an open handle (ChangeTime as the status change).
#include "core/platform/file_status.h"

#include "core/platform/windows/file_information.h"
#include "core/platform/windows/utf16.h"

namespace corvane::core::platform {

std::optional<FileStatus> file_status(const std::filesystem::path& path) {
  windows::FileInformation info;
  if (windows::file_information(windows::system_path(path), true, info)) return std::nullopt;
  FileStatus status;
  status.device = info.volume;
  status.file_number = info.file_index;
  status.size = info.size;
  status.modified_ns = info.modified_ns;
  status.status_changed_ns = info.changed_ns;
  return status;
}

}  // namespace corvane::core::platform
