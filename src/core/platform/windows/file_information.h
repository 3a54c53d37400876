// The status of a file as Windows tells it through an open handle: the volume serial and file
// index (its identity), size, last write and last change time (FileBasicInfo's ChangeTime, which
// moves with the content and the file's attributes and links), attributes and reparse tag. The
// file is opened for its attributes only (any sharing, FILE_FLAG_BACKUP_SEMANTICS so that a
// directory opens too). Shared by the Windows listing, identity and status files; the listing
// fills the same record from its batches. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace corvane::core::platform::windows {

struct FileInformation {
  std::uint64_t volume = 0;
  std::uint64_t file_index = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;  // 0 unless the attributes name a reparse point
  bool directory() const;
  // A symbolic link, a junction or a mount point: a name for another place. Other reparse points
  // (deduplicated or cloud files) hold their content themselves.
  bool link() const;
};

// Nanoseconds since 1970 of a FILETIME value (100 ns steps since 1601).
std::int64_t filetime_ns(std::uint64_t filetime);

// The status of the file at `path` (a wide system path); a link itself when not `follow_links`.
std::error_code file_information(const std::wstring& path, bool follow_links, FileInformation& out) noexcept;
// The status of an open file.
std::error_code handle_information(void* handle, FileInformation& out) noexcept;

}  // namespace corvane::core::platform::windows
