// Windows: the volume serial number and the file index of GetFileInformationByHandle.
#include "core/platform/file_identity.h"

#include "core/platform/windows/file_information.h"
#include "core/platform/windows/utf16.h"

namespace corvane::core::platform {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  windows::FileInformation info;
  if (windows::file_information(windows::system_path(path), true, info)) return std::nullopt;
  return FileIdentity{info.volume, info.file_index};
}

}  // namespace corvane::core::platform
