#include "inventory/file_inventory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/text_util.h"

namespace corvane::inventory {
namespace {

constexpr std::size_t DETAIL_MAX_CHARS = 300;
constexpr std::size_t TEXT_CHUNK_BYTES = 64 * 1024;

std::string error_text(int error) { return core::clean_detail(std::generic_category().message(error), DETAIL_MAX_CHARS); }

std::uint32_t to_u32(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("file inventory: size beyond 32 bits");
  return static_cast<std::uint32_t>(n);
}

bool has_ascii_upper(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Texts stored once each, NUL-terminated, in chunks whose addresses never move.
class TextArena {
 public:
  const char* store(std::string_view text) {
    const std::size_t need = text.size() + 1;
    if (need > free_) {
      const std::size_t bytes = std::max(need, TEXT_CHUNK_BYTES);
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
      next_ = chunks_.back().get();
      free_ = bytes;
    }
    char* out = next_;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    next_ += need;
    free_ -= need;
    return out;
  }

  std::vector<std::unique_ptr<char[]>> release() { return std::move(chunks_); }

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* next_ = nullptr;
  std::size_t free_ = 0;
};

// A directory listing, closed on every exit path.
class DirectoryListing {
 public:
  // Opens `name` relative to `parent_fd` for listing; on failure the listing is empty and error()
  // holds the system's error number.
  DirectoryListing(int parent_fd, const char* name, int extra_flags) {
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
    if (fd < 0) {
      error_ = errno;
      return;
    }
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) {
      error_ = errno;
      ::close(fd);
    }
  }
  ~DirectoryListing() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  bool is_open() const { return dir_ != nullptr; }
  int error() const { return error_; }
  int fd() const { return ::dirfd(dir_); }

  // The next item, or nullptr at the end of the listing. Throws std::system_error when reading fails.
  const dirent* next(std::string_view path) {
    errno = 0;
    const dirent* item = ::readdir(dir_);
    if (item == nullptr && errno != 0)
      throw std::system_error(errno, std::generic_category(), "readdir " + std::string(path));
    return item;
  }

 private:
  DIR* dir_ = nullptr;
  int error_ = 0;
};

// The depth-first walk. path_ always holds the path of the directory being listed followed by
// "/" (while an item is handled, followed by the item's name too); its first root_prefix_
// characters are the dataset path and its separator.
class Walker {
 public:
  Walker(const std::string& root, const core::CancellationCallback& cancel) : root_(root), cancel_(cancel) {}

  void walk_root() {
    cancel();
    DirectoryListing listing(AT_FDCWD, root_.c_str(), 0);  // the dataset path itself may be a link
    if (!listing.is_open()) {
      issues_.push_back({root_, ".", "scandir", error_text(listing.error())});
      return;
    }
    path_ = root_;
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    root_prefix_ = path_.size();
    list(listing);
  }

  TextArena texts_;
  std::vector<FileInventoryEntry> entries_;
  std::int64_t total_size_bytes_ = 0;
  std::vector<FileScanIssue> issues_;

 private:
  void cancel() const {
    if (cancel_) cancel_();
  }

  std::string relative_path() const { return path_.substr(root_prefix_); }

  void add_issue(const char* operation, int error) {
    issues_.push_back({path_, relative_path(), operation, error_text(error)});
  }

  void list(DirectoryListing& listing) {
    const std::size_t dir_size = path_.size();
    while (const dirent* item = listing.next(std::string_view(path_).substr(0, dir_size - 1))) {
      const char* name = item->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      cancel();
      path_.resize(dir_size);
      path_.append(name);
      visit(listing.fd(), name, item->d_type);
    }
    path_.resize(dir_size);
  }

  void visit(int dir_fd, const char* name, unsigned char type) {
    struct stat status {};
    if (type == DT_UNKNOWN) {  // the file system does not say: ask without following links
      if (::fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return add_issue("is_dir", errno);
      if (S_ISDIR(status.st_mode)) return descend(dir_fd, name);
      if (S_ISREG(status.st_mode)) return add_file(status.st_size);
      if (!S_ISLNK(status.st_mode)) return;  // device, pipe, socket
    } else if (type == DT_DIR) {
      return descend(dir_fd, name);
    } else if (type != DT_REG && type != DT_LNK) {
      return;  // device, pipe, socket
    }
    if (::fstatat(dir_fd, name, &status, 0) != 0) return add_issue("stat", errno);
    if (S_ISREG(status.st_mode)) add_file(status.st_size);  // a link to a directory is skipped
  }

  void descend(int parent_fd, const char* name) {
    cancel();
    DirectoryListing listing(parent_fd, name, O_NOFOLLOW);
    if (!listing.is_open()) return add_issue("scandir", listing.error());
    path_.push_back('/');
    list(listing);
  }

  void add_file(std::int64_t size) {
    const char* path = texts_.store(path_);
    const std::size_t path_size = path_.size();
    const std::size_t name_start = path_.rfind('/') + 1;
    const std::string_view extension = core::name_extension(std::string_view(path_).substr(name_start));
    entries_.emplace_back(path, to_u32(path_size), to_u32(path_size - root_prefix_), suffix_text(path, extension),
                          size);
    total_size_bytes_ += size;
  }

  // The suffix is the tail of the path text itself when the extension is already lower case (or
  // empty); otherwise a lower-cased copy stored once per distinct text.
  const char* suffix_text(const char* path, std::string_view extension) {
    if (!has_ascii_upper(extension)) return path + path_.size() - extension.size();
    std::string lowered = core::ascii_lower(extension);
    auto found = lowered_suffixes_.find(lowered);
    if (found != lowered_suffixes_.end()) return found->second;
    const char* stored = texts_.store(lowered);
    lowered_suffixes_.emplace(std::move(lowered), stored);
    return stored;
  }

  const std::string& root_;
  const core::CancellationCallback& cancel_;
  std::string path_;
  std::size_t root_prefix_ = 0;
  std::unordered_map<std::string, const char*> lowered_suffixes_;
};

std::int64_t followed_size(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0 ? static_cast<std::int64_t>(status.st_size) : 0;
}

}  // namespace

FileInventory build_file_inventory(std::string dataset_path, const core::CancellationCallback& cancellation_callback) {
  Walker walker(dataset_path, cancellation_callback);
  walker.walk_root();

  FileInventory inventory;
  inventory.root_ = std::move(dataset_path);
  inventory.text_chunks_ = walker.texts_.release();
  inventory.entries_ = std::move(walker.entries_);
  inventory.entries_.shrink_to_fit();
  inventory.total_size_bytes_ = walker.total_size_bytes_;
  inventory.scan_issues_ = std::move(walker.issues_);
  inventory.build_index();
  return inventory;
}

void FileInventory::build_index() {
  if (entries_.empty()) return;
  if (entries_.size() >= std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("file inventory: too many entries");
  // A power of two at least 4/3 of the entry count keeps the load factor at or below 3/4.
  const std::size_t slots = std::bit_ceil(entries_.size() + entries_.size() / 3 + 1);
  index_.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t slot = std::hash<std::string_view>{}(entries_[i].path()) & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

const FileInventoryEntry* FileInventory::entry_for(std::string_view path) const {
  if (index_.empty()) return nullptr;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = std::hash<std::string_view>{}(path) & mask; index_[slot] != 0; slot = (slot + 1) & mask) {
    const FileInventoryEntry& entry = entries_[index_[slot] - 1];
    if (entry.path() == path) return &entry;
  }
  return nullptr;
}

std::optional<std::int64_t> FileInventory::size_for(std::string_view path) const {
  const FileInventoryEntry* entry = entry_for(path);
  if (entry == nullptr) return std::nullopt;
  return entry->size_bytes();
}

std::string FileInventory::suffix_for(std::string_view path) const {
  if (const FileInventoryEntry* entry = entry_for(path)) return std::string(entry->suffix());
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return core::ascii_lower(core::name_extension(name));
}

std::optional<std::string_view> FileInventory::relative_posix(std::string_view path) const {
  const FileInventoryEntry* entry = entry_for(path);
  if (entry == nullptr) return std::nullopt;
  return entry->relative_path();
}

std::int64_t compute_total_size_bytes(const FileInventory& inventory) { return inventory.total_size_bytes(); }

std::int64_t compute_total_size_bytes(std::span<const std::filesystem::path> files) {
  std::int64_t total = 0;
  for (const auto& file : files) total += followed_size(file.c_str());
  return total;
}

std::int64_t compute_total_size_bytes(std::span<const std::string> files) {
  std::int64_t total = 0;
  for (const auto& file : files) total += followed_size(file.c_str());
  return total;
}

}  // namespace corvane::inventory
