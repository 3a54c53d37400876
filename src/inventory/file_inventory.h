// The file inventory: the one scan of a dataset folder that a task makes. It lists every regular
// file below the folder, each with its path, its path relative to the folder, its lower-cased
// extension and its size, in the order a depth-first walk meets them (each directory in the order
// the system lists it, a subdirectory's content inserted where the subdirectory stands), together
// with every error met on the way. All checks and inspection contexts of the task work from this
// snapshot and never walk the folder again. Only stored content is taken in: a regular file that
// lies on a kernel-made file system (a link to /proc/self/environ, say) is left out with a scan
// issue, since reading it could leak the program's secrets, change under the check or never end.
//
// Thread-safety: a FileInventory never changes after build_file_inventory returns it, so any
// number of threads may read it at the same time without a lock. Entries are small views: their
// texts live in the inventory that made them and stay valid as long as it lives (moving the
// inventory keeps them valid; it cannot be copied).
//
// Paths are UTF-8 texts in the system's path form; lookups compare them exactly as given. A file
// whose path below the dataset folder is not UTF-8 ends the scan (FileNameNotUtf8): the dataset
// hash feeds relative paths as UTF-8, so no hash of such a folder could be reproduced by anyone.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.h"

namespace corvane::inventory {

// One regular file of the inventory. path() is NUL-terminated, so path().data() can be handed to
// the system's file functions as it is.
class FileInventoryEntry {
 public:
  // Made by build_file_inventory. `path` is NUL-terminated and ends with the `relative_size`
  // characters of the relative path; `suffix` is NUL-terminated; both must outlive the entry.
  FileInventoryEntry(const char* path, std::uint32_t path_size, std::uint32_t relative_size,
                     const char* suffix, std::int64_t size_bytes)
      : path_(path),
        path_size_(path_size),
        relative_size_(relative_size),
        suffix_(suffix),
        size_bytes_(size_bytes) {}

  // The dataset path as the caller gave it, joined by "/" with the subdirectories and the name.
  std::string_view path() const { return {path_, path_size_}; }
  // The path below the dataset folder, components joined by "/", without a leading "./".
  std::string_view relative_path() const { return {path_ + (path_size_ - relative_size_), relative_size_}; }
  // The name's extension in lower case, dot included (".jpg"), or empty.
  std::string_view suffix() const { return suffix_; }
  // The size in bytes, from the file's status with symbolic links followed.
  std::int64_t size_bytes() const { return size_bytes_; }

 private:
  const char* path_;
  std::uint32_t path_size_;
  std::uint32_t relative_size_;
  const char* suffix_;
  std::int64_t size_bytes_;
};

// Who a file is, as the scan saw it: the identity a digest or verdict cache keys on. Times are in
// nanoseconds since the epoch; a change of the content or of the name's link moves the change time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A file of the dataset whose path below the folder is not UTF-8. The message shows the path
// with the offending bytes escaped: "file name is not valid UTF-8: sub/\xff.txt (...)".
class FileNameNotUtf8 : public std::runtime_error {
 public:
  explicit FileNameNotUtf8(std::string_view relative_path);
};

// Throws FileNameNotUtf8 when `relative_path` is not UTF-8.
void require_utf8_file_name(std::string_view relative_path);

// One error met during the walk; the directory or entry concerned is left out of the inventory.
struct FileScanIssue {
  std::string path;           // the directory or entry concerned
  std::string relative_path;  // as for entries; "." for the dataset folder itself
  std::string operation;      // "scandir", "is_dir" or "stat"
  // The system's error text, on one line of at most 300 characters; for a file of a kernel-made
  // file system "special file skipped (<file system> file system)", with operation "stat".
  std::string detail;
};

// Random-access iterator over the paths of a run of entries.
class FileInventoryPathIterator {
 public:
  using iterator_concept = std::random_access_iterator_tag;
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::string_view;
  using difference_type = std::ptrdiff_t;
  using reference = std::string_view;
  using pointer = void;

  FileInventoryPathIterator() = default;
  explicit FileInventoryPathIterator(const FileInventoryEntry* entry) : entry_(entry) {}

  std::string_view operator*() const { return entry_->path(); }
  std::string_view operator[](difference_type n) const { return entry_[n].path(); }
  FileInventoryPathIterator& operator++() { return ++entry_, *this; }
  FileInventoryPathIterator operator++(int) { return FileInventoryPathIterator(entry_++); }
  FileInventoryPathIterator& operator--() { return --entry_, *this; }
  FileInventoryPathIterator operator--(int) { return FileInventoryPathIterator(entry_--); }
  FileInventoryPathIterator& operator+=(difference_type n) { return entry_ += n, *this; }
  FileInventoryPathIterator& operator-=(difference_type n) { return entry_ -= n, *this; }
  friend FileInventoryPathIterator operator+(FileInventoryPathIterator it, difference_type n) {
    return it += n;
  }
  friend FileInventoryPathIterator operator+(difference_type n, FileInventoryPathIterator it) {
    return it += n;
  }
  friend FileInventoryPathIterator operator-(FileInventoryPathIterator it, difference_type n) {
    return it -= n;
  }
  friend difference_type operator-(FileInventoryPathIterator a, FileInventoryPathIterator b) {
    return a.entry_ - b.entry_;
  }
  friend bool operator==(FileInventoryPathIterator a, FileInventoryPathIterator b) = default;
  friend auto operator<=>(FileInventoryPathIterator a, FileInventoryPathIterator b) = default;

 private:
  const FileInventoryEntry* entry_ = nullptr;
};
static_assert(std::random_access_iterator<FileInventoryPathIterator>);

// The entries' paths in order, as a sequence; valid as long as the inventory.
class FileInventoryPaths {
 public:
  FileInventoryPaths(const FileInventoryEntry* first, std::size_t count) : first_(first), count_(count) {}
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view operator[](std::size_t i) const { return first_[i].path(); }
  FileInventoryPathIterator begin() const { return FileInventoryPathIterator(first_); }
  FileInventoryPathIterator end() const { return FileInventoryPathIterator(first_ + count_); }

 private:
  const FileInventoryEntry* first_;
  std::size_t count_;
};

// The snapshot of one dataset folder. As a sequence it yields the entries' paths in order.
class FileInventory {
 public:
  FileInventory() = default;  // an empty inventory with an empty root
  FileInventory(FileInventory&& other) noexcept;
  FileInventory& operator=(FileInventory&& other) noexcept;
  FileInventory(const FileInventory&) = delete;
  FileInventory& operator=(const FileInventory&) = delete;
  ~FileInventory();

  // The dataset path as the caller passed it.
  const std::string& root() const { return root_; }
  // The regular files in discovery order.
  std::span<const FileInventoryEntry> entries() const { return entries_; }
  FileInventoryPaths paths() const { return {entries_.data(), entries_.size()}; }
  std::int64_t total_size_bytes() const { return total_size_bytes_; }
  // The errors in the order they were met.
  const std::vector<FileScanIssue>& scan_issues() const { return scan_issues_; }
  // Parallel to entries() when the scan was asked to record identities; empty otherwise.
  std::span<const FileIdentity> identities() const { return identities_; }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view operator[](std::size_t i) const { return entries_[i].path(); }
  FileInventoryPathIterator begin() const { return paths().begin(); }
  FileInventoryPathIterator end() const { return paths().end(); }

  // The entry whose path() is exactly `path`, or nullptr.
  const FileInventoryEntry* entry_for(std::string_view path) const;
  std::optional<std::int64_t> size_for(std::string_view path) const;
  // The entry's suffix; for a path outside the inventory, the lower-cased extension of its name.
  std::string suffix_for(std::string_view path) const;
  std::optional<std::string_view> relative_posix(std::string_view path) const;

  // The bytes of memory the inventory holds: texts, entries, lookup index and issues, with their
  // unused capacity. For logs and benchmarks.
  std::size_t memory_bytes() const;

 private:
  friend FileInventory build_file_inventory(std::string dataset_path,
                                            const core::CancellationCallback& cancellation_callback,
                                            bool record_identities);
  // The memory behind the texts, the entries and the lookup index; its layout is the platform's.
  struct Storage;
  struct StorageDeleter {
    void operator()(Storage* storage) const;
  };

  std::string root_;
  std::unique_ptr<Storage, StorageDeleter> storage_;
  std::span<const FileInventoryEntry> entries_;
  // Open-addressing hash index over entries_ by path: position + 1, 0 for a free slot.
  std::span<const std::uint32_t> index_;
  std::int64_t total_size_bytes_ = 0;
  std::vector<FileScanIssue> scan_issues_;
  std::span<const FileIdentity> identities_;
};

// Walks `dataset_path` once, depth-first, and returns its inventory. Errors met on the way, and
// regular files of kernel-made file systems (asked once per device), become scan issues; a path that is missing or not a directory gives an empty inventory with one
// "scandir" issue. `cancellation_callback`, when set, is called for every directory and every
// entry; what it throws ends the build and passes to the caller. A failure while reading the
// listing of an opened directory throws std::system_error; the first regular file met whose
// relative path is not UTF-8 throws FileNameNotUtf8. With `record_identities` each file's
// FileIdentity is kept too (from the same status call that gave its size).
FileInventory build_file_inventory(std::string dataset_path,
                                   const core::CancellationCallback& cancellation_callback = {},
                                   bool record_identities = false);

// The inventory's total; no file is touched.
std::int64_t compute_total_size_bytes(const FileInventory& inventory);
// The sum of the files' sizes from their status with links followed; a file whose status cannot
// be read adds nothing.
std::int64_t compute_total_size_bytes(std::span<const std::filesystem::path> files);
std::int64_t compute_total_size_bytes(std::span<const std::string> files);

}  // namespace corvane::inventory
