// POSIX implementation: the walk lists each directory with readdir relative to its parent's
// descriptor and reads file status with fstatat, so that no file is opened; the inventory's big
// arrays live in memory blocks mapped from the system.
#include "inventory/file_inventory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/platform/file_system.h"
#include "core/platform/platform.h"
#include "core/text_util.h"

namespace corvane::inventory {
namespace {

constexpr std::size_t DETAIL_MAX_CHARS = 300;
constexpr std::string_view kSpecialFileSkipped = "special file skipped";
constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
constexpr std::size_t TEXT_CHUNK_BYTES = HUGE_PAGE_BYTES;

static_assert(sizeof(FileInventoryEntry) == 32, "entries stay compact: two pointers, two lengths, a size");
static_assert(std::is_trivially_copyable_v<FileInventoryEntry> &&
              std::is_trivially_destructible_v<FileInventoryEntry>);

std::string error_text(int error) {
  return core::clean_detail(std::generic_category().message(error), DETAIL_MAX_CHARS);
}

std::uint32_t to_u32(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("file inventory: size beyond 32 bits");
  return static_cast<std::uint32_t>(n);
}

bool has_ascii_upper(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Zero-filled memory mapped from the system, for the inventory's big arrays. Blocks of 2 MiB and
// more start on a 2 MiB boundary and ask for transparent huge pages: filling the arrays of a
// 200,000-file inventory then takes a few dozen page faults instead of several thousand, which on
// virtual machines would cost as much as a good part of the walk itself.
class MemoryBlock {
 public:
  MemoryBlock() = default;
  explicit MemoryBlock(std::size_t bytes) {
    if (bytes == 0) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size_ = (bytes + page - 1) / page * page;
    if (size_ < HUGE_PAGE_BYTES) {
      data_ = map(size_);
      return;
    }
    // Map one huge page more than needed, then give back what lies outside the aligned block.
    const std::size_t mapped = size_ + HUGE_PAGE_BYTES;
    char* raw = map(mapped);
    char* aligned =
        raw + (HUGE_PAGE_BYTES - reinterpret_cast<std::uintptr_t>(raw) % HUGE_PAGE_BYTES) % HUGE_PAGE_BYTES;
    if (aligned != raw) ::munmap(raw, static_cast<std::size_t>(aligned - raw));
    if (aligned + size_ != raw + mapped)
      ::munmap(aligned + size_, static_cast<std::size_t>(raw + mapped - aligned - size_));
    ::madvise(aligned, size_, MADV_HUGEPAGE);  // a hint: without huge pages the block works the same
    data_ = aligned;
  }
  ~MemoryBlock() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  MemoryBlock(MemoryBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MemoryBlock& operator=(MemoryBlock&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }

  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }
  std::size_t size() const { return size_; }

 private:
  static char* map(std::size_t bytes) {
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(memory);
  }

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Texts stored once each, NUL-terminated, in chunks whose addresses never move.
class TextArena {
 public:
  const char* store(std::string_view text) {
    const std::size_t need = text.size() + 1;
    if (need > free_) {
      chunks_.emplace_back(std::max(need, TEXT_CHUNK_BYTES));
      next_ = chunks_.back().as<char>();
      free_ = chunks_.back().size();
    }
    char* out = next_;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    next_ += need;
    free_ -= need;
    return out;
  }

  std::vector<MemoryBlock> take() { return std::move(chunks_); }

 private:
  std::vector<MemoryBlock> chunks_;
  char* next_ = nullptr;
  std::size_t free_ = 0;
};

// Records (entries, identities) gathered in fixed blocks while walking, so that no growing array
// copies them again and again; copy_all() copies them once into a block of the exact size.
template <typename T>
class RecordBlocks {
 public:
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static constexpr std::size_t kPerBlock = HUGE_PAGE_BYTES / sizeof(T);

  void add(const T& record) {
    if (size_ % kPerBlock == 0) blocks_.emplace_back(kPerBlock * sizeof(T));
    std::construct_at(blocks_.back().template as<T>() + size_ % kPerBlock, record);
    ++size_;
  }

  std::size_t size() const { return size_; }

  MemoryBlock copy_all() const {
    MemoryBlock all(size_ * sizeof(T));
    auto* out = all.as<T>();
    for (std::size_t copied = 0, b = 0; copied < size_; ++b) {
      const std::size_t count = std::min(kPerBlock, size_ - copied);
      std::memcpy(static_cast<void*>(out + copied), blocks_[b].template as<T>(), count * sizeof(T));
      copied += count;
    }
    return all;
  }

 private:
  std::vector<MemoryBlock> blocks_;
  std::size_t size_ = 0;
};

// A directory listing, closed on every exit path.
class DirectoryListing {
 public:
  // Opens `name` relative to `parent_fd` for listing; on failure is_open() is false and error()
  // holds the system's error number.
  DirectoryListing(int parent_fd, const char* name, int extra_flags) {
    fd_ = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    dir_ = ::fdopendir(fd_);
    if (dir_ == nullptr) {
      error_ = errno;
      ::close(fd_);
    }
  }
  ~DirectoryListing() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  bool is_open() const { return dir_ != nullptr; }
  int error() const { return error_; }
  int fd() const { return fd_; }
  // Hands the open directory over (its descriptor stays valid until the caller closes it).
  DIR* release() { return std::exchange(dir_, nullptr); }

  // The next item, or nullptr at the end. Throws std::system_error when reading fails.
  const dirent* next(const std::string& path) {
    errno = 0;
    const dirent* item = ::readdir(dir_);
    if (item == nullptr && errno != 0)
      throw std::system_error(errno, std::generic_category(), "readdir " + path);
    return item;
  }

 private:
  DIR* dir_ = nullptr;
  int fd_ = -1;  // owned by dir_ once that is open
  int error_ = 0;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A file the listing named, whose status is read later, in parallel with others.
struct PendingFile {
  const char* path;            // stored in the text arena
  std::uint32_t path_size;
  std::uint32_t name_offset;   // where the name starts in path
  int dir_fd;                  // the listed directory, held open until the status is read
  bool follow;                 // false: the status was read already (a listing without types)
  int error = 0;               // the status call's error number
  struct stat status {};
};

// Files per block of pending files; a full block is handed to the status readers.
constexpr std::size_t kStatBlock = 256;
constexpr unsigned kMaxStatThreads = 4;
// Directories held open for pending status calls; beyond this the pending files are settled.
constexpr std::size_t kMaxHeldDirectories = 256;

// Reads the status of blocks of pending files on helper threads while the walk goes on. The walk
// hands over each full block (start() makes the helpers at the first); finish() reads on the
// calling thread the blocks no helper took and waits for the others. A block's memory must stay
// put until finish() returns (or the readers are stopped).
class StatReaders {
 public:
  StatReaders() = default;
  StatReaders(const StatReaders&) = delete;
  StatReaders& operator=(const StatReaders&) = delete;
  ~StatReaders() { stop(); }

  // `may_start`: the helpers are made now if they are not there yet (not for a last, small block).
  void hand_over(PendingFile* files, std::size_t count, bool may_start) {
    if (may_start && threads_.empty() && !tried_threads_) start();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({files, count});
      ++handed_;
    }
    work_ready_.notify_one();
  }

  void finish() {
    for (;;) {
      Block block{};
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) break;
        block = queue_.front();
        queue_.pop_front();
      }
      read(block);
      std::lock_guard lock(mutex_);
      ++done_;
    }
    std::unique_lock lock(mutex_);
    all_done_.wait(lock, [&] { return done_ == handed_; });
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    work_ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  struct Block {
    PendingFile* files;
    std::size_t count;
  };

  static void read(const Block& block) {
    for (std::size_t i = 0; i < block.count; ++i) {
      PendingFile& file = block.files[i];
      if (file.follow && ::fstatat(file.dir_fd, file.path + file.name_offset, &file.status, 0) != 0)
        file.error = errno;
    }
  }

  void start() {
    tried_threads_ = true;
    const unsigned threads = std::clamp(core::platform::logical_cpu_count(), 1u, kMaxStatThreads);
    try {
      for (unsigned t = 1; t < threads; ++t)
        threads_.emplace_back([this] {
          core::platform::set_current_thread_name("scan-status");
          serve();
        });
    } catch (const std::system_error&) {  // no thread to spare: finish() reads every block
    }
  }

  void serve() {
    for (;;) {
      Block block{};
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        block = queue_.front();
        queue_.pop_front();
      }
      read(block);
      {
        std::lock_guard lock(mutex_);
        ++done_;
      }
      all_done_.notify_all();
    }
  }

  std::mutex mutex_;  // guards queue_, handed_, done_, stopping_
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  std::deque<Block> queue_;
  std::size_t handed_ = 0;
  std::size_t done_ = 0;
  bool stopping_ = false;
  bool tried_threads_ = false;
  std::vector<std::thread> threads_;
};

// The depth-first walk. path_ holds the path of the directory being listed followed by "/" and,
// while an item is handled, the item's name; its first root_prefix_ characters are the dataset
// path and its separator. The walk itself only lists directories; the files' status calls (the
// bulk of the system calls) are made by helper threads while it goes on, and the files are taken
// in walk order once they all have their status (settle()).
class Walker {
 public:
  Walker(const std::string& root, const core::CancellationCallback& cancel, bool record_identities)
      : root_(root), cancel_(cancel), record_identities_(record_identities) {}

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

  void add_issue(const char* operation, int error) {
    listed_issues_.push_back({{path_, path_.substr(root_prefix_), operation, error_text(error)}, pending_});
  }

  void list(DirectoryListing& listing) {
    const std::size_t dir_size = path_.size();
    bool waited_on = false;  // a file of this directory waits for its status call
    while (const dirent* item = listing.next(path_)) {
      const char* name = item->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      cancel();
      path_.resize(dir_size);
      path_.append(name);
      waited_on |= visit(listing.fd(), name, item->d_type);
    }
    path_.resize(dir_size);
    // Keep the directory open until its files have their status.
    if (waited_on && pending_ != 0) {
      held_.emplace_back(listing.release());
      if (held_.size() >= kMaxHeldDirectories) settle();
    }
  }

  // True when the item waits for a status call relative to `dir_fd`.
  bool visit(int dir_fd, const char* name, unsigned char type) {
    if (type == DT_UNKNOWN) {  // the file system does not say: ask without following links
      struct stat status {};
      if (::fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        add_issue("is_dir", errno);
        return false;
      }
      if (S_ISDIR(status.st_mode)) {
        descend(dir_fd, name);
        return false;
      }
      if (S_ISREG(status.st_mode)) {
        add_pending(dir_fd, false, &status);
        return false;
      }
      if (!S_ISLNK(status.st_mode)) return false;  // device, pipe, socket
    } else if (type == DT_DIR) {
      descend(dir_fd, name);
      return false;
    } else if (type != DT_REG && type != DT_LNK) {
      return false;  // device, pipe, socket
    }
    add_pending(dir_fd, true, nullptr);
    return true;
  }

  void descend(int parent_fd, const char* name) {
    cancel();
    DirectoryListing listing(parent_fd, name, O_NOFOLLOW);
    if (!listing.is_open()) return add_issue("scandir", listing.error());
    path_.push_back('/');
    list(listing);
  }

  void add_pending(int dir_fd, bool follow, const struct stat* status) {
    if (blocks_.empty() || in_last_block_ == kStatBlock) {
      if (!blocks_.empty()) readers_.hand_over(blocks_.back().get(), kStatBlock, true);
      blocks_.push_back(std::make_unique<PendingFile[]>(kStatBlock));
      in_last_block_ = 0;
    }
    PendingFile& file = blocks_.back()[in_last_block_++];
    file = PendingFile{texts_.store(path_), to_u32(path_.size()), to_u32(path_.rfind('/') + 1), dir_fd, follow};
    if (status != nullptr) file.status = *status;
    ++pending_;
  }

  // Waits until every pending file has its status (the last block is read here), then takes them
  // in walk order: regular files become entries, failures become issues; closes the directories
  // held for them.
  void settle() {
    if (!blocks_.empty()) readers_.hand_over(blocks_.back().get(), in_last_block_, false);
    readers_.finish();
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
      if (file.error != 0) {
        issues_.push_back({std::string(path), std::string(path.substr(root_prefix_)), "stat", error_text(file.error)});
      } else if (S_ISREG(file.status.st_mode) && is_stored_content(file)) {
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
    const auto device = static_cast<std::uint64_t>(file.status.st_dev);
    if (last_device_ && *last_device_ == device) return true;  // nearly every file: the last one's device
    const std::string_view path(file.path, file.path_size);
    auto known = file_systems_.find(device);
    if (known == file_systems_.end()) {
      try {
        known = file_systems_.emplace(device, core::platform::pseudo_file_system_of(file.path)).first;
      } catch (const std::system_error& e) {
        issues_.push_back({std::string(path), std::string(path.substr(root_prefix_)), "stat",
                           error_text(e.code().value())});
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
    const struct stat& status = file.status;
    const std::int64_t size = status.st_size;
    const std::string_view path(file.path, file.path_size);
    require_utf8_file_name(path.substr(root_prefix_));
    const char* suffix = suffix_text(path, core::name_extension(path.substr(file.name_offset)));
    entries_.add(FileInventoryEntry(file.path, file.path_size, to_u32(path.size() - root_prefix_), suffix, size));
    total_size_bytes_ += size;
    if (record_identities_)
      identities_.add({static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                       nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)});
  }

  static std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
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
  std::vector<std::unique_ptr<DIR, DirCloser>> held_;  // directories whose files wait for their status
  StatReaders readers_;  // stopped first when the walk ends early: its threads read blocks_ and held_
};

std::size_t hash_path(std::string_view path) { return std::hash<std::string_view>{}(path); }

std::int64_t followed_size(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0 ? static_cast<std::int64_t>(status.st_size) : 0;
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
  for (const auto& file : files) total += followed_size(file.c_str());
  return total;
}

std::int64_t compute_total_size_bytes(std::span<const std::string> files) {
  std::int64_t total = 0;
  for (const auto& file : files) total += followed_size(file.c_str());
  return total;
}

}  // namespace corvane::inventory
