// Linux: a directory opened with openat(2) relative to its parent's descriptor (O_NOFOLLOW below
// the starting folder) and listed with readdir(3), which reads the kernel's listing in large
// batches; entry kinds come from d_type, statuses from fstatat(2) relative to the directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/directory_listing.h"

namespace corvane::core::platform {
namespace {

// Reads errno at once, so it has to be called straight after the failing call, before anything
// else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Devices, FIFOs and sockets all map to other; only directories, regular files and links get their
// own kind.
EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISREG(mode)) return EntryKind::regular;
  if (S_ISLNK(mode)) return EntryKind::symlink;
  return EntryKind::other;
}

// d_type can be DT_UNKNOWN on file systems that do not fill it in; the entry then says unknown and
// the caller must ask status() for the real kind.
EntryKind kind_of_type(unsigned char type) {
  switch (type) {
    case DT_UNKNOWN: return EntryKind::unknown;
    case DT_DIR: return EntryKind::directory;
    case DT_REG: return EntryKind::regular;
    case DT_LNK: return EntryKind::symlink;
    default: return EntryKind::other;
  }
}

// Seconds and nanoseconds folded into one count, e.g. 2 s and 500 ns give 2'000'000'500.
std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

void fill(const struct stat& status, EntryStatus& out) {
  out.kind = kind_of_mode(status.st_mode);
  out.size = static_cast<std::int64_t>(status.st_size);
  out.modified_ns = nanoseconds(status.st_mtim);
  out.status_changed_ns = nanoseconds(status.st_ctim);
  out.identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// Opens `name` relative to `parent_fd` and starts listing it; nullptr on failure (`error` set).
DIR* open_listing(int parent_fd, const char* name, int extra_flags, std::intptr_t& handle, std::error_code& error) {
  error.clear();
  // O_DIRECTORY makes openat fail with ENOTDIR on anything that is not a directory; O_CLOEXEC
  // keeps the descriptor out of programs started by exec.
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  if (fd < 0) {
    error = last_error();
    return nullptr;
  }
  DIR* dir = ::fdopendir(fd);
  // fdopendir did not take the descriptor when it fails, so it is closed here; once it succeeds,
  // closedir in the destructor owns it.
  if (dir == nullptr) {
    error = last_error();
    ::close(fd);
    return nullptr;
  }
  // handle_ is set only on success and keeps the raw descriptor for the openat and fstatat calls
  // made relative to this directory.
  handle = fd;
  return dir;
}

}  // namespace

DirectoryListing::DirectoryListing(const std::string& path, std::error_code& error) {
  stream_ = open_listing(AT_FDCWD, path.c_str(), 0, handle_, error);
}

DirectoryListing::DirectoryListing(const DirectoryListing& parent, const char* name, std::error_code& error) {
  // O_NOFOLLOW makes a child that is a symbolic link fail to open (ELOOP), so a listing below the
  // starting folder never follows a link out of the tree.
  stream_ = open_listing(static_cast<int>(parent.handle_), name, O_NOFOLLOW, handle_, error);
}

DirectoryListing::~DirectoryListing() {
  if (stream_ != nullptr) ::closedir(static_cast<DIR*>(stream_));  // closes handle_ too
}

const DirectoryEntry* DirectoryListing::next(std::error_code& error) {
  error.clear();
  for (;;) {
    // readdir answers nullptr both at the end and on error; clearing errno first is the only way
    // to tell the two apart.
    errno = 0;
    const dirent* item = ::readdir(static_cast<DIR*>(stream_));
    if (item == nullptr) {
      if (errno != 0) error = last_error();
      return nullptr;
    }
    const char* name = item->d_name;
    // Skips "." and ".." so that a walk over child directories does not loop back on itself or
    // climb to the parent.
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    // entry_ is reused on every call, so the pointer returned stays valid only until the next call
    // to next().
    entry_.name = name;
    entry_.kind = kind_of_type(item->d_type);
    return &entry_;
  }
}

std::error_code DirectoryListing::status(const char* name, bool follow_links, EntryStatus& out) const noexcept {
  struct stat status {};
  // AT_SYMLINK_NOFOLLOW reports the link itself rather than its target.
  if (::fstatat(static_cast<int>(handle_), name, &status, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return last_error();
  fill(status, out);
  return {};
}

std::error_code path_status(const std::filesystem::path& path, bool follow_links, EntryStatus& out) noexcept {
  struct stat status {};
  if ((follow_links ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0) return last_error();
  fill(status, out);
  return {};
}

}  // namespace corvane::core::platform
