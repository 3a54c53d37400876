#include "inventory/dataset_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/bounded_executor.h"
#include "core/stopwatch.h"
#include "core/logging.h"
#include "core/settings.h"

namespace corvane::inventory {
namespace {

namespace fs = std::filesystem;

const char kLoggerName[] = "corvane.inventory.dataset_hash";

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until `buffer` is full or the file ends; returns the bytes read.
std::size_t read_chunk(int fd, char* buffer, std::size_t capacity, const std::string& path) {
  std::size_t filled = 0;
  while (filled < capacity) {
    const ssize_t got = ::read(fd, buffer + filled, capacity - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), path);
    }
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

// The path's components as pathlib sees them: empty and "." components dropped, a leading "/"
// kept as its own component.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// `path` relative to `root`, components joined by "/", when `path` lies lexically under `root`.
std::optional<std::string> lexical_relative(std::string_view path, std::string_view root) {
  const std::vector<std::string_view> path_parts = components(path);
  const std::vector<std::string_view> root_parts = components(root);
  if (root_parts.size() > path_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), path_parts.begin()))
    return std::nullopt;
  if (root_parts.size() == path_parts.size()) return ".";
  std::string relative;
  for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
    if (!relative.empty()) relative.push_back('/');
    relative.append(path_parts[i]);
  }
  return relative;
}

std::string resolved(const std::string& path) { return fs::weakly_canonical(fs::absolute(path)).string(); }

}  // namespace

FileChangedDuringCheck::FileChangedDuringCheck(std::string_view relative_path, std::int64_t scanned_bytes,
                                               std::int64_t read_bytes)
    : std::runtime_error("file changed during the check: " + std::string(relative_path) + " (" +
                         std::to_string(scanned_bytes) + " bytes when the folder was scanned, " +
                         std::to_string(read_bytes) + " bytes when it was read)") {}

core::Sha256Digest hash_file(const std::string& path, const core::CancellationCallback& cancel,
                             std::int64_t* bytes_read) {
  // One read buffer per thread, reused for every file that thread hashes.
  thread_local const std::unique_ptr<char[]> buffer(new char[kHashChunkBytes]);
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), path);
  core::Sha256 hasher;
  std::int64_t total = 0;
  for (bool first = true;; first = false) {
    const std::size_t size = read_chunk(fd.get(), buffer.get(), kHashChunkBytes, path);
    if (size == 0) break;
    if (cancel) cancel();
    hasher.update(buffer.get(), size);
    total += static_cast<std::int64_t>(size);
    if (size < kHashChunkBytes) break;
    // Read-ahead advice pays only for files beyond one chunk; small files skip the system call.
    if (first) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  if (bytes_read != nullptr) *bytes_read = total;
  return hasher.finish();
}

DatasetHashContext::DatasetHashContext(const FileInventory& inventory, std::string root_dir,
                                       core::CancellationCallback cancel)
    : files_(inventory.begin(), inventory.end()),
      inventory_(&inventory),
      root_dir_(std::move(root_dir)),
      cancel_(std::move(cancel)) {
  cache_.reserve(files_.size());
}

DatasetHashContext::DatasetHashContext(std::vector<std::string> files, std::string root_dir,
                                       core::CancellationCallback cancel)
    : files_(std::move(files)), root_dir_(std::move(root_dir)), cancel_(std::move(cancel)) {
  cache_.reserve(files_.size());
}

void DatasetHashContext::check_cancelled() const {
  if (cancel_) cancel_();
}

void DatasetHashContext::check_size(const std::string& path, std::int64_t bytes) const {
  if (inventory_ == nullptr) return;
  const FileInventoryEntry* entry = inventory_->entry_for(path);
  if (entry != nullptr && entry->size_bytes() != bytes)
    throw FileChangedDuringCheck(entry->relative_path(), entry->size_bytes(), bytes);
}

core::Sha256Digest DatasetHashContext::hash_checked(const std::string& path) const {
  std::int64_t bytes = 0;
  const core::Sha256Digest digest = hash_file(path, cancel_, &bytes);
  check_size(path, bytes);
  return digest;
}

core::Sha256Digest DatasetHashContext::file_digest(const std::string& path) {
  check_cancelled();
  if (const auto cached = cached_digest(path)) return *cached;
  const core::Sha256Digest digest = hash_checked(path);
  cache_file_digest(path, digest);
  return digest;
}

std::string DatasetHashContext::file_hexdigest(const std::string& path) {
  return core::to_hex(file_digest(path));
}

void DatasetHashContext::cache_file_digest(const std::string& path, std::string_view digest) {
  core::Sha256Digest value;
  if (digest.size() != value.size()) throw std::invalid_argument("file digest must be a SHA-256 digest");
  std::copy(digest.begin(), digest.end(), value.begin());
  cache_file_digest(path, value);
}

void DatasetHashContext::cache_file_digest(const std::string& path, const core::Sha256Digest& digest,
                                           std::int64_t bytes) {
  check_size(path, bytes);
  cache_file_digest(path, digest);
}

void DatasetHashContext::cache_file_digest(const std::string& path, const core::Sha256Digest& digest) {
  {
    std::lock_guard lock(cache_mutex_);
    cache_.insert_or_assign(path, digest);
  }
  if (observer_) observer_(path, digest);
}

std::optional<core::Sha256Digest> DatasetHashContext::cached_digest(const std::string& path) const {
  std::lock_guard lock(cache_mutex_);
  const auto it = cache_.find(path);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void DatasetHashContext::precompute(const HashProgress& progress) {
  std::vector<const std::string*> missing;
  {
    std::lock_guard lock(cache_mutex_);
    for (const std::string& path : files_)
      if (cache_.find(path) == cache_.end()) missing.push_back(&path);
  }
  const auto total = static_cast<std::int64_t>(files_.size());
  std::int64_t completed = total - static_cast<std::int64_t>(missing.size());
  check_cancelled();
  if (progress) progress(completed, total);
  if (missing.empty()) return;

  const core::Settings& config = core::settings();
  const std::size_t batch_size =
      static_cast<std::size_t>(std::max<std::int64_t>(config.FILE_HASH_BATCH_SIZE, 1));
  const std::size_t batches = (missing.size() + batch_size - 1) / batch_size;
  const auto batch_range = [&](std::size_t batch) {
    const std::size_t begin = batch * batch_size;
    return std::pair{begin, std::min(begin + batch_size, missing.size())};
  };
  const auto hash_batch = [&](std::size_t batch) {
    const auto [begin, end] = batch_range(batch);
    std::vector<core::Sha256Digest> digests;
    digests.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) digests.push_back(hash_checked(*missing[i]));
    return digests;
  };
  const auto store_batch = [&](std::size_t batch, const std::vector<core::Sha256Digest>& digests) {
    const std::size_t begin = batch_range(batch).first;
    {
      std::lock_guard lock(cache_mutex_);
      for (std::size_t i = 0; i < digests.size(); ++i)
        cache_.insert_or_assign(*missing[begin + i], digests[i]);
    }
    if (observer_)
      for (std::size_t i = 0; i < digests.size(); ++i) observer_(*missing[begin + i], digests[i]);
    completed += static_cast<std::int64_t>(digests.size());
    if (progress) progress(completed, total);
  };

  const core::Stopwatch stopwatch;
  const std::size_t workers = static_cast<std::size_t>(std::max<std::int64_t>(config.FILE_HASH_WORKERS, 1));
  const bool pooled = core::map_bounded<std::vector<core::Sha256Digest>>(
      "file-hash", workers, batches, hash_batch,
      [&](std::size_t batch, std::vector<core::Sha256Digest>&& digests) { store_batch(batch, digests); },
      [&] { check_cancelled(); });
  const double elapsed = stopwatch.seconds();
  core::get_logger(kLoggerName)
      ->info("file_hash files={} batches={} workers={} elapsed_seconds={:.3f} files_per_second={:.1f}",
             missing.size(), batches, pooled ? workers : 1, elapsed,
             core::Stopwatch::rate(static_cast<std::int64_t>(missing.size()), elapsed));
}

std::string DatasetHashContext::relative_path_of(const std::string& path) const {
  if (inventory_ != nullptr) {
    if (const auto relative = inventory_->relative_posix(path)) return std::string(*relative);
  }
  if (auto relative = lexical_relative(path, root_dir_)) return std::move(*relative);
  if (auto relative = lexical_relative(resolved(path), resolved(root_dir_))) return std::move(*relative);
  throw std::invalid_argument("'" + path + "' is not in the subpath of '" + root_dir_ + "'");
}

std::string DatasetHashContext::compute_dataset_hash(const HashProgress& progress) {
  const auto total = static_cast<std::int64_t>(files_.size());
  if (dataset_hash_) {
    check_cancelled();
    if (progress) progress(total, total);
    return *dataset_hash_;
  }
  std::vector<std::pair<std::string, const std::string*>> pairs;
  pairs.reserve(files_.size());
  for (const std::string& path : files_) {
    pairs.emplace_back(relative_path_of(path), &path);
    require_utf8_file_name(pairs.back().first);
  }
  // UTF-8 texts compared byte by byte sort in code point order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  if (progress) progress(0, total);
  core::Sha256 inner;
  std::int64_t number = 0;
  for (const auto& [relative, path] : pairs) {
    check_cancelled();
    inner.update(relative);
    std::optional<core::Sha256Digest> digest = cached_digest(*path);
    if (!digest) {
      digest = hash_checked(*path);
      cache_file_digest(*path, *digest);
    }
    inner.update(digest->data(), digest->size());
    if (progress) progress(++number, total);
  }
  const std::string inner_hex = core::to_hex(inner.finish());
  dataset_hash_ = core::to_hex(core::sha256(inner_hex));
  return *dataset_hash_;
}

}  // namespace corvane::inventory
