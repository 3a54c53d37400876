// Listing a directory's entries and reading their status, for a walk over a folder tree that
// opens no file. A listing is opened on a path (a link to a directory is followed: the walk's
// starting folder may be one) or on a subdirectory of an open listing (a symbolic link, a
// junction or another reparse point is not followed there, so a walk never leaves the tree or
// loops). Each entry comes with its name and kind, and with its whole status where the system
// lists them together; status() reads an entry's status relative to its open directory.
// Failures are std::error_code values whose message() is the system's text.
//
// Thread-safety: one thread lists (next()); while the listing stays open, any number of threads
// may call status() on it at the same time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/platform/file_identity.h"

namespace corvane::core::platform {

enum class EntryKind : std::uint8_t {
  unknown,    // the listing does not tell; status() does
  directory,  // a directory itself, not a link to one
  regular,
  symlink,    // a symbolic link (or another reparse point), whatever it points to
  other,      // a device, a pipe, a socket
};

// An entry's status. Times are nanoseconds since the epoch; the status change time moves when the
// content or the file's links change.
struct EntryStatus {
  EntryKind kind = EntryKind::unknown;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t status_changed_ns = 0;
  FileIdentity identity;
};

struct DirectoryEntry {
  const char* name = nullptr;  // NUL-terminated; valid until the next call of next()
  EntryKind kind = EntryKind::unknown;
  // The entry's whole status (links not followed) where the listing tells it with the name;
  // nullptr otherwise (always on Linux). Valid as long as `name`.
  const EntryStatus* status = nullptr;
};

class DirectoryListing {
 public:
  // Opens the directory at `path`, following a link; on failure sets `error` and is_open() is false.
  DirectoryListing(const std::string& path, std::error_code& error);
  // Opens the subdirectory `name` of `parent` without following a link; on failure sets `error`
  // and is_open() is false.
  DirectoryListing(const DirectoryListing& parent, const char* name, std::error_code& error);
  ~DirectoryListing();
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  bool is_open() const { return stream_ != nullptr; }

  // The next entry in the order the system lists them, "." and ".." left out; nullptr at the end,
  // and on a failure, which sets `error`.
  const DirectoryEntry* next(std::error_code& error);

  // The status of the entry `name` of this directory, following a symbolic link when
  // `follow_links`; an empty code on success.
  std::error_code status(const char* name, bool follow_links, EntryStatus& out) const noexcept;

 private:
  void* stream_ = nullptr;         // the system's listing of the open directory
  std::intptr_t handle_ = -1;      // the open directory (a descriptor on Linux), owned by stream_
  DirectoryEntry entry_;
};

// The status of the file at `path`, following symbolic links when `follow_links`; an empty code
// on success.
std::error_code path_status(const std::filesystem::path& path, bool follow_links, EntryStatus& out) noexcept;

}  // namespace corvane::core::platform
