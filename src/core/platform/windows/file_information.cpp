/*
 * Reads a file's status through a handle: file_information opens the path for its attributes only,
 * lets handle_information fill the record, and closes the handle whatever that returned.
 * handle_information takes the basic fields from one query and the change time and reparse tag
 * from two further ones, each with a fallback.
 */
#include "core/platform/windows/file_information.h"

#include <windows.h>

#include "core/platform/windows/utf16.h"

namespace corvane::core::platform::windows {
namespace {

// Joins two 32-bit halves: high 1 and low 5 give 4294967301.
std::uint64_t combine(DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; }

}  // namespace

bool FileInformation::directory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

bool FileInformation::link() const {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

std::int64_t filetime_ns(std::uint64_t filetime) {
  constexpr std::int64_t kUnixEpochIn1601Steps = 116444736000000000;
  // A FILETIME equal to the constant gives 0, and one 10000000 steps later gives 1000000000 ns;
  // values before 1970 come out negative.
  return (static_cast<std::int64_t>(filetime) - kUnixEpochIn1601Steps) * 100;
}

std::error_code handle_information(void* handle, FileInformation& out) noexcept {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return last_error();
  out.volume = info.dwVolumeSerialNumber;
  out.file_index = combine(info.nFileIndexHigh, info.nFileIndexLow);
  out.size = static_cast<std::int64_t>(combine(info.nFileSizeHigh, info.nFileSizeLow));
  out.attributes = info.dwFileAttributes;
  out.modified_ns = filetime_ns(combine(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
  FILE_BASIC_INFO basic{};
  // When the extended query fails, the last write time stands in, so changed_ns never keeps a
  // value from an earlier use of the record.
  out.changed_ns = ::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)
                       ? filetime_ns(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart))
                       : out.modified_ns;
  // Reset first, so that a reused record keeps no stale tag and a failed tag query leaves link()
  // false.
  out.reparse_tag = 0;
  if (out.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) out.reparse_tag = tag.ReparseTag;
  }
  if (out.directory()) out.size = 0;
  return {};
}

std::error_code file_information(const std::wstring& path, bool follow_links, FileInformation& out) noexcept {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  // Without following, the link itself is opened rather than its target.
  if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  const std::error_code error = handle_information(handle, out);
  ::CloseHandle(handle);
  return error;
}

}  // namespace corvane::core::platform::windows
