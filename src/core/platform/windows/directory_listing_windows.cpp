// Windows: a folder is opened as a handle (FILE_FLAG_BACKUP_SEMANTICS; a subfolder without
// following a reparse point, and refused when it is a link (ELOOP) or no folder (ENOTDIR), as
// O_NOFOLLOW | O_DIRECTORY would) and listed through that handle in large batches with
// GetFileInformationByHandleEx(FileIdBothDirectoryInfo). Each batch entry carries the whole status
// of the entry itself (attributes, reparse tag, size, write and change time, file id), so a walk
// opens no file for it; the volume serial is the folder's. status() by name opens the entry for
// its attributes.
#include <windows.h>

#include <string>
#include <vector>

#include "core/platform/directory_listing.h"
#include "core/platform/windows/file_information.h"
#include "core/platform/windows/utf16.h"

namespace corvane::core::platform {
namespace {

// Bytes asked for per batch: a few hundred entries.
constexpr std::size_t kBatchBytes = 64 * 1024;

struct Listing {
  std::wstring folder;  // the system path of the folder, ending in a backslash
  std::uint64_t volume = 0;
  std::vector<std::uint64_t> batch = std::vector<std::uint64_t>(kBatchBytes / sizeof(std::uint64_t));
  const char* next = nullptr;  // the next entry of the batch not handed out; null: fetch a batch
  bool started = false;        // a batch was fetched (the next fetch goes on, not from the start)
  bool ended = false;
  std::string name;            // the UTF-8 name handed out last
  EntryStatus status;          // its status
};

EntryKind kind_of(const windows::FileInformation& info) {
  if (info.link()) return EntryKind::symlink;
  if (info.directory()) return EntryKind::directory;
  if (info.attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::other;
  return EntryKind::regular;
}

void fill(const windows::FileInformation& info, EntryStatus& out) {
  out.kind = kind_of(info);
  out.size = info.size;
  out.modified_ns = info.modified_ns;
  out.status_changed_ns = info.changed_ns;
  out.identity = {info.volume, info.file_index};
}

std::wstring with_separator(std::wstring folder) {
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder.push_back(L'\\');
  return folder;
}

// Opens `folder` (a system path) for listing; a link is followed only when `follow_link`. The
// folder cannot be removed while the handle is open.
HANDLE open_folder(const std::wstring& folder, bool follow_link, std::uint64_t& volume, std::error_code& error) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow_link) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE handle = ::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = windows::last_error();
    return nullptr;
  }
  windows::FileInformation info;
  if ((error = windows::handle_information(handle, info))) {
  } else if (!follow_link && info.link()) {
    error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  } else if (!info.directory()) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) {
    ::CloseHandle(handle);
    return nullptr;
  }
  volume = info.volume;
  return handle;
}

// Opens the listing of `folder`; nullptr on failure (`error` set).
Listing* start_listing(std::wstring folder, bool follow_link, std::intptr_t& handle, std::error_code& error) {
  error.clear();
  std::uint64_t volume = 0;
  const HANDLE open = open_folder(folder, follow_link, volume, error);
  if (open == nullptr) return nullptr;
  auto* listing = new (std::nothrow) Listing;
  if (listing == nullptr) {
    ::CloseHandle(open);
    error = std::make_error_code(std::errc::not_enough_memory);
    return nullptr;
  }
  try {
    listing->folder = with_separator(std::move(folder));
  } catch (...) {
    ::CloseHandle(open);
    delete listing;
    error = std::make_error_code(std::errc::not_enough_memory);
    return nullptr;
  }
  listing->volume = volume;
  handle = reinterpret_cast<std::intptr_t>(open);
  return listing;
}

}  // namespace

DirectoryListing::DirectoryListing(const std::string& path, std::error_code& error) {
  stream_ = start_listing(windows::system_path(windows::to_utf16(path)), true, handle_, error);
}

DirectoryListing::DirectoryListing(const DirectoryListing& parent, const char* name, std::error_code& error) {
  const auto* listing = static_cast<const Listing*>(parent.stream_);
  stream_ = start_listing(windows::system_path(listing->folder + windows::to_utf16(name)), false, handle_, error);
}

DirectoryListing::~DirectoryListing() {
  auto* listing = static_cast<Listing*>(stream_);
  if (listing == nullptr) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  delete listing;
}

const DirectoryEntry* DirectoryListing::next(std::error_code& error) {
  error.clear();
  auto* listing = static_cast<Listing*>(stream_);
  for (;;) {
    if (listing->next == nullptr) {
      if (listing->ended) return nullptr;
      const auto kind = listing->started ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
      if (!::GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(handle_), kind, listing->batch.data(),
                                          static_cast<DWORD>(kBatchBytes))) {
        const DWORD code = ::GetLastError();
        listing->ended = true;
        // No more entries (a drive's root without any answers "not found" at once).
        if (code != ERROR_NO_MORE_FILES && code != ERROR_FILE_NOT_FOUND) error = windows::system_error_code(code);
        return nullptr;
      }
      listing->started = true;
      listing->next = reinterpret_cast<const char*>(listing->batch.data());
    }
    const auto* item = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(listing->next);
    listing->next = item->NextEntryOffset != 0 ? listing->next + item->NextEntryOffset : nullptr;
    const std::wstring_view name(item->FileName, item->FileNameLength / sizeof(wchar_t));
    if (name == L"." || name == L"..") continue;
    windows::FileInformation info;
    info.volume = listing->volume;
    info.file_index = static_cast<std::uint64_t>(item->FileId.QuadPart);
    info.attributes = item->FileAttributes;
    // For a reparse point the listing tells its tag in place of the extended attributes' size.
    if (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) info.reparse_tag = item->EaSize;
    info.size = info.directory() ? 0 : item->EndOfFile.QuadPart;
    info.modified_ns = windows::filetime_ns(static_cast<std::uint64_t>(item->LastWriteTime.QuadPart));
    info.changed_ns = windows::filetime_ns(static_cast<std::uint64_t>(item->ChangeTime.QuadPart));
    listing->name = windows::to_utf8(name);
    fill(info, listing->status);
    entry_.name = listing->name.c_str();
    entry_.kind = listing->status.kind;
    entry_.status = &listing->status;
    return &entry_;
  }
}

std::error_code DirectoryListing::status(const char* name, bool follow_links, EntryStatus& out) const noexcept {
  const auto* listing = static_cast<const Listing*>(stream_);
  try {
    windows::FileInformation info;
    const std::wstring path = windows::system_path(listing->folder + windows::to_utf16(name));
    if (const auto error = windows::file_information(path, follow_links, info)) return error;
    fill(info, out);
    return {};
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

std::error_code path_status(const std::filesystem::path& path, bool follow_links, EntryStatus& out) noexcept {
  try {
    windows::FileInformation info;
    if (const auto error = windows::file_information(windows::system_path(path), follow_links, info)) return error;
    fill(info, out);
    return {};
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace corvane::core::platform
