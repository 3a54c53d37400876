// The walk lists each directory relative to its parent's open listing and reads the files' status
// relative to their directory (core/platform/directory_listing.h), so that no file is opened; the
// inventory's big arrays live in memory blocks mapped from the system (inventory_storage.h).
#include "inventory/file_inventory.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/bounded_executor.h"
#include "core/platform/directory_listing.h"
#include "core/platform/file_system.h"
#include "core/platform/platform.h"
#include "core/text_util.h"
#include "inventory/inventory_storage.h"

namespace corvane::inventory {
namespace {

using core::platform::DirectoryEntry;
using core::platform::DirectoryListing;
using core::platform::EntryKind;
using core::platform::EntryStatus;

constexpr std::size_t DETAIL_MAX_CHARS = 300;
constexpr std::string_view kSpecialFileSkipped = "special file skipped";

static_assert(sizeof(FileInventoryEntry) == 32, "entries stay compact: two pointers, two lengths, a size");
static_assert(std::is_trivially_copyable_v<FileInventoryEntry> &&
              std::is_trivially_destructible_v<FileInventoryEntry>);

std::string error_text(const std::error_code& error) {
  return core::clean_detail(error.message(), DETAIL_MAX_CHARS);
}

std::uint32_t to_u32(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("file inventory: size beyond 32 bits");
  return static_cast<std::uint32_t>(n);
}

bool has_ascii_upper(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A file the listing named, whose status is read later, in parallel with others.
struct PendingFile {
  const char* path;            // stored in the text arena
  std::uint32_t path_size;
  std::uint32_t name_offset;   // where the name starts in path
  const DirectoryListing* dir;  // the listed directory, held open until the status is read
  bool follow;                 // false: the status was read already (a listing without types)
  std::error_code error{};     // the status call's error
  EntryStatus status{};
};

// Files per block of pending files; the status readers take a block at a time.
constexpr std::size_t kStatBlock = 256;
constexpr unsigned kMaxStatThreads = 4;
// Directories held open for pending status calls; beyond this the pending files are settled.
constexpr std::size_t kMaxHeldDirectories = 256;

// The depth-first walk. path_ holds the path of the directory being listed followed by "/" and,
// while an item is handled, the item's name; its first root_prefix_ characters are the dataset
// path and its separator. The walk itself only lists directories; the files' status calls (the
// bulk of the system calls) wait in blocks until a batch of directories is listed, are then made
// by the status readers (a bounded executor) a block per item, and the files are taken in walk
// order once they all have their status (settle()).
class Walker {
 public:
  Walker(const std::string& root, const core::CancellationCallback& cancel, bool record_identities)
      : root_(root), cancel_(cancel), record_identities_(record_identities) {}

  void walk_root() {
    cancel();
    std::error_code error;
    auto listing = std::make_unique<DirectoryListing>(root_, error);  // the dataset path itself may be a link
    if (!listing->is_open()) {
      issues_.push_back({root_, ".", "scandir", error_text(error)});
      return;
    }
    path_ = root_;
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    root_prefix_ = path_.size();
    list(std::move(listing));
    settle();
  }

  TextArena texts_;
  RecordBlocks<FileInventoryEntry> entries_;
  std::int64_t total_size_bytes_ = 0;
  std::vector<FileScanIssue> issues_;
  RecordBlocks<FileIdentity> identities_;

 private:
  void cancel() const {
    if (cancel_) cancel_();
  }

  void add_issue(const char* operation, const std::error_code& error) {
    listed_issues_.push_back({{path_, path_.substr(root_prefix_), operation, error_text(error)}, pending_});
  }

  void list(std::unique_ptr<DirectoryListing> listing) {
    const std::size_t dir_size = path_.size();
    bool waited_on = false;  // a file of this directory waits for its status call
    std::error_code error;
    while (const DirectoryEntry* item = listing->next(error)) {
      cancel();
      path_.resize(dir_size);
      path_.append(item->name);
      waited_on |= visit(*listing, *item);
    }
    if (error) throw std::system_error(error, "readdir " + path_);
    path_.resize(dir_size);
    // Keep the directory open until its files have their status.
    if (waited_on && pending_ != 0) {
      held_.push_back(std::move(listing));
      if (held_.size() >= kMaxHeldDirectories) settle();
    }
  }

  // True when the item waits for a status call relative to `listing`.
  bool visit(const DirectoryListing& listing, const DirectoryEntry& item) {
    EntryStatus own;
    const EntryStatus* status = item.status;
    if (item.kind == EntryKind::unknown && status == nullptr) {
      // The file system does not say: ask without following links.
      if (const std::error_code error = listing.status(item.name, false, own)) {
        add_issue("is_dir", error);
        return false;
      }
      status = &own;
    }
    const EntryKind kind = status != nullptr ? status->kind : item.kind;
    if (kind == EntryKind::directory) {
      descend(listing, item.name);
      return false;
    }
    if (kind == EntryKind::regular && status != nullptr) {
      add_pending(listing, false, status);
      return false;
    }
    if (kind != EntryKind::regular && kind != EntryKind::symlink) return false;  // device, pipe, socket
    add_pending(listing, true, nullptr);
    return true;
  }

  void descend(const DirectoryListing& parent, const char* name) {
    cancel();
    std::error_code error;
    auto listing = std::make_unique<DirectoryListing>(parent, name, error);
    if (!listing->is_open()) return add_issue("scandir", error);
    path_.push_back('/');
    list(std::move(listing));
  }

  void add_pending(const DirectoryListing& dir, bool follow, const EntryStatus* status) {
    if (blocks_.empty() || in_last_block_ == kStatBlock) {
      blocks_.push_back(std::make_unique<PendingFile[]>(kStatBlock));
      in_last_block_ = 0;
    }
    PendingFile& file = blocks_.back()[in_last_block_++];
    file = PendingFile{texts_.store(path_), to_u32(path_.size()), to_u32(path_.rfind('/') + 1), &dir, follow};
    if (status != nullptr) file.status = *status;
    ++pending_;
  }

  // Reads the status of every pending file that waits for it, a block per item on the status
  // readers; on the calling thread when there is a single block, a single processor or no thread
  // to spare.
  void read_statuses() {
    const std::size_t blocks = blocks_.size();
    const std::function<bool(std::size_t)> read_block = [&](std::size_t b) {
      const std::size_t count = b + 1 < blocks ? kStatBlock : in_last_block_;
      for (std::size_t i = 0; i < count; ++i) {
        PendingFile& file = blocks_[b][i];
        if (file.follow) file.error = file.dir->status(file.path + file.name_offset, true, file.status);
      }
      return true;
    };
    if (blocks > 1 && !no_readers_) {
      try {
        if (!readers_) {
          const unsigned threads = std::clamp(core::platform::logical_cpu_count(), 1u, kMaxStatThreads);
          no_readers_ = threads == 1;
          if (!no_readers_) readers_.emplace("scan-status", threads);
        }
        if (readers_) {
          readers_->run<bool>(blocks, read_block, [](std::size_t, bool&&) {}, {});
          return;
        }
      } catch (const std::system_error&) {  // no thread to spare: every block is read here
        readers_.reset();
        no_readers_ = true;
      }
    }
    for (std::size_t b = 0; b < blocks; ++b) read_block(b);
  }

  // Waits until every pending file has its status, then takes them in walk order: regular files
  // become entries, failures become issues; closes the directories held for them.
  void settle() {
    read_statuses();
    held_.clear();

    // Issues met by the listing and by the status calls, in walk order.
    std::size_t next_issue = 0;
    const auto take_issues_before = [&](std::size_t position) {
      for (; next_issue < listed_issues_.size() && listed_issues_[next_issue].second <= position; ++next_issue)
        issues_.push_back(std::move(listed_issues_[next_issue].first));
    };
    for (std::size_t i = 0; i < pending_; ++i) {
      take_issues_before(i);
      const PendingFile& file = blocks_[i / kStatBlock][i % kStatBlock];
      const std::string_view path(file.path, file.path_size);
      if (file.error) {
        issues_.push_back({std::string(path), std::string(path.substr(root_prefix_)), "stat", error_text(file.error)});
      } else if (file.status.kind == EntryKind::regular && is_stored_content(file)) {
        add_file(file);  // a link to a directory is skipped
      }
    }
    take_issues_before(pending_);
    listed_issues_.clear();
    blocks_.clear();
    in_last_block_ = 0;
    pending_ = 0;
  }

  // False, with a scan issue, for a file of a kernel-made file system (a link to /proc/self/environ
  // or /sys/...): its content is not the dataset's, and reading it may change, leak or never end.
  // The file system is asked once per device.
  bool is_stored_content(const PendingFile& file) {
    const std::uint64_t device = file.status.identity.device;
    if (last_device_ && *last_device_ == device) return true;  // nearly every file: the last one's device
    const std::string_view path(file.path, file.path_size);
    auto known = file_systems_.find(device);
    if (known == file_systems_.end()) {
      try {
        known = file_systems_.emplace(device, core::platform::pseudo_file_system_of(file.path)).first;
      } catch (const std::system_error& e) {
        issues_.push_back({std::string(path), std::string(path.substr(root_prefix_)), "stat", error_text(e.code())});
        return false;
      }
    }
    if (!known->second) {
      last_device_ = device;
      return true;
    }
    issues_.push_back({std::string(path), std::string(path.substr(root_prefix_)), "stat",
                       std::string(kSpecialFileSkipped) + " (" + std::string(*known->second) + " file system)"});
    return false;
  }

  void add_file(const PendingFile& file) {
    const EntryStatus& status = file.status;
    const std::int64_t size = status.size;
    const std::string_view path(file.path, file.path_size);
    require_utf8_file_name(path.substr(root_prefix_));
    const char* suffix = suffix_text(path, core::name_extension(path.substr(file.name_offset)));
    entries_.add(FileInventoryEntry(file.path, file.path_size, to_u32(path.size() - root_prefix_), suffix, size));
    total_size_bytes_ += size;
    if (record_identities_)
      identities_.add({status.identity.device, status.identity.file_number, status.modified_ns,
                       status.status_changed_ns});
  }

  // The suffix is the tail of the stored path itself when the extension is already lower case (or
  // empty); otherwise a lower-cased copy stored once per distinct text.
  const char* suffix_text(std::string_view path, std::string_view extension) {
    if (!has_ascii_upper(extension)) return path.data() + path.size() - extension.size();
    std::string lowered = core::ascii_lower(extension);
    auto found = lowered_suffixes_.find(lowered);
    if (found != lowered_suffixes_.end()) return found->second;
    const char* stored = texts_.store(lowered);
    lowered_suffixes_.emplace(std::move(lowered), stored);
    return stored;
  }

  const std::string& root_;
  const core::CancellationCallback& cancel_;
  const bool record_identities_;
  std::string path_;
  std::size_t root_prefix_ = 0;
  std::unordered_map<std::string, const char*> lowered_suffixes_;
  // Each device met so far: the kernel-made file system it is, or nullopt for stored content.
  std::unordered_map<std::uint64_t, std::optional<std::string_view>> file_systems_;
  std::optional<std::uint64_t> last_device_;  // the last device of stored content met
  // Files waiting for their status, in walk order, in blocks whose memory never moves.
  std::vector<std::unique_ptr<PendingFile[]>> blocks_;
  std::size_t in_last_block_ = 0;
  std::size_t pending_ = 0;
  // Issues the listing met, each with the number of pending files before it.
  std::vector<std::pair<FileScanIssue, std::size_t>> listed_issues_;
  std::vector<std::unique_ptr<DirectoryListing>> held_;  // directories whose files wait for their status
  std::optional<core::BoundedExecutor> readers_;  // the status readers, made at the first need
  bool no_readers_ = false;  // a single processor, or no thread to spare: statuses are read here
};

std::size_t hash_path(std::string_view path) { return std::hash<std::string_view>{}(path); }

std::int64_t followed_size(const std::filesystem::path& path) {
  EntryStatus status;
  return core::platform::path_status(path, true, status) ? 0 : status.size;
}

}  // namespace

FileNameNotUtf8::FileNameNotUtf8(std::string_view relative_path)
    : std::runtime_error("file name is not valid UTF-8: " + core::escape_invalid_utf8(relative_path) +
                         " (the dataset hash needs UTF-8 names; rename the file)") {}

void require_utf8_file_name(std::string_view relative_path) {
  if (core::find_utf8_error(relative_path)) throw FileNameNotUtf8(relative_path);
}

struct FileInventory::Storage {
  std::vector<MemoryBlock> texts;  // path texts and lower-cased suffix copies
  MemoryBlock entries;
  MemoryBlock index;
  MemoryBlock identities;
};

void FileInventory::StorageDeleter::operator()(Storage* storage) const { delete storage; }

FileInventory::FileInventory(FileInventory&& other) noexcept
    : root_(std::move(other.root_)),
      storage_(std::move(other.storage_)),
      entries_(std::exchange(other.entries_, {})),
      index_(std::exchange(other.index_, {})),
      total_size_bytes_(std::exchange(other.total_size_bytes_, 0)),
      scan_issues_(std::move(other.scan_issues_)),
      identities_(std::exchange(other.identities_, {})) {}

FileInventory& FileInventory::operator=(FileInventory&& other) noexcept {
  root_ = std::move(other.root_);
  storage_ = std::move(other.storage_);
  entries_ = std::exchange(other.entries_, {});
  index_ = std::exchange(other.index_, {});
  total_size_bytes_ = std::exchange(other.total_size_bytes_, 0);
  scan_issues_ = std::move(other.scan_issues_);
  identities_ = std::exchange(other.identities_, {});
  return *this;
}

FileInventory::~FileInventory() = default;

FileInventory build_file_inventory(std::string dataset_path,
                                   const core::CancellationCallback& cancellation_callback,
                                   bool record_identities) {
  Walker walker(dataset_path, cancellation_callback, record_identities);
  walker.walk_root();

  const std::size_t count = walker.entries_.size();
  if (count >= std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("file inventory: too many entries");
  auto storage = std::unique_ptr<FileInventory::Storage, FileInventory::StorageDeleter>(
      new FileInventory::Storage{walker.texts_.take(), walker.entries_.copy_all(), MemoryBlock(),
                                 walker.identities_.copy_all()});
  const std::span<const FileInventoryEntry> entries(storage->entries.as<FileInventoryEntry>(), count);

  // A power of two of at least 5/4 of the entry count keeps the load factor at or below 4/5.
  std::span<std::uint32_t> index;
  if (count > 0) {
    const std::size_t slots = std::bit_ceil(count + count / 4 + 1);
    storage->index = MemoryBlock(slots * sizeof(std::uint32_t));  // zero-filled: every slot free
    index = {storage->index.as<std::uint32_t>(), slots};
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t slot = hash_path(entries[i].path()) & (slots - 1);
      while (index[slot] != 0) slot = (slot + 1) & (slots - 1);
      index[slot] = static_cast<std::uint32_t>(i + 1);
    }
  }

  FileInventory inventory;
  inventory.root_ = std::move(dataset_path);
  inventory.storage_ = std::move(storage);
  inventory.entries_ = entries;
  inventory.index_ = index;
  inventory.total_size_bytes_ = walker.total_size_bytes_;
  inventory.scan_issues_ = std::move(walker.issues_);
  inventory.identities_ = {inventory.storage_->identities.as<FileIdentity>(), walker.identities_.size()};
  return inventory;
}

const FileInventoryEntry* FileInventory::entry_for(std::string_view path) const {
  if (index_.empty()) return nullptr;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = hash_path(path) & mask; index_[slot] != 0; slot = (slot + 1) & mask) {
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

std::size_t FileInventory::memory_bytes() const {
  std::size_t bytes = scan_issues_.capacity() * sizeof(FileScanIssue);
  for (const FileScanIssue& issue : scan_issues_)
    for (const std::string* text : {&issue.path, &issue.relative_path, &issue.operation, &issue.detail})
      if (text->capacity() > std::string().capacity())
        bytes += text->capacity() + 1;  // not in the inline buffer
  if (storage_) {
    bytes += sizeof(Storage) + storage_->texts.capacity() * sizeof(MemoryBlock);
    for (const MemoryBlock& block : storage_->texts) bytes += block.size();
    bytes += storage_->entries.size() + storage_->index.size();
    bytes += storage_->identities.size();
  }
  return bytes;
}

std::int64_t compute_total_size_bytes(const FileInventory& inventory) { return inventory.total_size_bytes(); }

std::int64_t compute_total_size_bytes(std::span<const std::filesystem::path> files) {
  std::int64_t total = 0;
  for (const auto& file : files) total += followed_size(file);
  return total;
}

std::int64_t compute_total_size_bytes(std::span<const std::string> files) {
  std::int64_t total = 0;
  for (const auto& file : files) total += followed_size(file);
  return total;
}

}  // namespace corvane::inventory
