// Windows: FindFirstFileExW/FindNextFileW over "<folder>\*" (FindExInfoBasic without short
// names, FIND_FIRST_EX_LARGE_FETCH for larger batches); entry kinds come from the attributes and
// the reparse tag the search tells, statuses from a handle opened for attributes (the listing
// gives no file index and no change time). While a folder is listed a handle to it stays open;
// a subfolder is opened first without following a reparse point and refused when it is a link
// (ELOOP) or no folder (ENOTDIR), as O_NOFOLLOW | O_DIRECTORY would.
#include <windows.h>

#include <string>

#include "core/platform/directory_listing.h"
#include "core/platform/windows/file_information.h"
#include "core/platform/windows/utf16.h"

namespace corvane::core::platform {
namespace {

struct Listing {
  std::wstring folder;  // the system path of the folder, ending in a backslash
  HANDLE search = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW found{};
  bool pending = false;  // `found` holds an entry not handed out yet
  std::string name;      // the UTF-8 name handed out last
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

// Opens `folder` (a system path) for its attributes; a link is followed only when `follow_link`.
// The folder cannot be removed while the handle is open.
HANDLE open_folder(const std::wstring& folder, bool follow_link, std::error_code& error) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow_link) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE handle = ::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, flags, nullptr);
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
  return handle;
}

// Starts the search over `folder`; nullptr on failure (`error` set).
Listing* start_listing(std::wstring folder, bool follow_link, std::intptr_t& handle, std::error_code& error) {
  error.clear();
  const HANDLE open = open_folder(folder, follow_link, error);
  if (open == nullptr) return nullptr;
  auto* listing = new (std::nothrow) Listing;
  if (listing == nullptr) {
    ::CloseHandle(open);
    error = std::make_error_code(std::errc::not_enough_memory);
    return nullptr;
  }
  listing->folder = with_separator(std::move(folder));
  listing->search = ::FindFirstFileExW((listing->folder + L"*").c_str(), FindExInfoBasic, &listing->found,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (listing->search == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) {  // a drive's root without entries answers this
      error = windows::system_error_code(code);
      ::CloseHandle(open);
      delete listing;
      return nullptr;
    }
  } else {
    listing->pending = true;
  }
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
  if (listing->search != INVALID_HANDLE_VALUE) ::FindClose(listing->search);
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  delete listing;
}

const DirectoryEntry* DirectoryListing::next(std::error_code& error) {
  error.clear();
  auto* listing = static_cast<Listing*>(stream_);
  for (;;) {
    if (!listing->pending) {
      if (listing->search == INVALID_HANDLE_VALUE) return nullptr;
      if (!::FindNextFileW(listing->search, &listing->found)) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_NO_MORE_FILES) error = windows::system_error_code(code);
        return nullptr;
      }
    }
    listing->pending = false;
    const wchar_t* name = listing->found.cFileName;
    if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
    listing->name = windows::to_utf8(name);
    windows::FileInformation info;
    info.attributes = listing->found.dwFileAttributes;
    // For a reparse point the search tells its tag in dwReserved0.
    if (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) info.reparse_tag = listing->found.dwReserved0;
    entry_.name = listing->name.c_str();
    entry_.kind = kind_of(info);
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
