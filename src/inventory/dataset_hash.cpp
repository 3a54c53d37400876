/*
 * Computes SHA-256 digests of a dataset's files and one digest for the whole dataset. A
 * DatasetHashContext numbers its files either by the inventory's entry positions or, for a plain
 * list, through positions_, and caches one digest per position in digests_ and known_, plus
 * digests of unlisted paths in others_, all under cache_mutex_. digest_of() is the
 * lookup-then-hash path that single-file queries and compute_dataset_hash() share; precompute()
 * fills the missing positions in parallel batches first. When an inventory supplies sizes, each
 * hash made through the context is checked against the size recorded at scan time.
 */
#include "inventory/dataset_hash.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/bounded_executor.h"
#include "core/platform/file_reader.h"
#include "core/stopwatch.h"
#include "core/logging.h"

namespace corvane::inventory {
namespace {

namespace fs = std::filesystem;

const char kLoggerName[] = "corvane.inventory.dataset_hash";
// Bytes after which a hashing batch ends even when it holds fewer files than the batch size.
constexpr std::int64_t kHashBatchBytes = std::int64_t(64) << 20;

// The path's components as pathlib sees them: empty and "." components dropped, a leading "/"
// kept as its own component.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  // Example: "/a/./b//" gives "/", "a", "b"; "a/b" gives "a", "b"; an empty path gives nothing.
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t start = 0;
  // Running while start <= size reads a last component that has no trailing slash (find answers
  // npos, so it ends at size).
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
  // Components are compared whole, so root "/data/se" is not a prefix of "/data/set/a.txt", and a
  // relative path never lies under an absolute root because only the latter starts with "/".
  if (root_parts.size() > path_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), path_parts.begin()))
    return std::nullopt;
  // Example: root "/data/set" and path "/data/set/x/a.txt" give "x/a.txt"; the root itself gives
  // ".".
  if (root_parts.size() == path_parts.size()) return ".";
  std::string relative;
  for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
    if (!relative.empty()) relative.push_back('/');
    relative.append(path_parts[i]);
  }
  return relative;
}

// weakly_canonical resolves symlinks and ".." through the part of the path that exists and keeps
// the rest lexically.
std::string resolved(const std::string& path) { return fs::weakly_canonical(fs::absolute(path)).string(); }

}  // namespace

FileChangedDuringCheck::FileChangedDuringCheck(std::string_view relative_path, std::int64_t scanned_bytes,
                                               std::int64_t read_bytes)
    : std::runtime_error("file changed during the check: " + std::string(relative_path) + " (" +
                         std::to_string(scanned_bytes) + " bytes when the folder was scanned, " +
                         std::to_string(read_bytes) + " bytes when it was read)") {}

namespace {

// Hashes the file at `path`, which must be NUL-terminated.
core::Sha256Digest hash_path(std::string_view path, const core::CancellationCallback& cancel,
                             std::int64_t* bytes_read) {
  // One read buffer per thread, reused for every file that thread hashes.
  thread_local const std::unique_ptr<char[]> buffer(new char[kHashChunkBytes]);
  core::platform::FileReader file{fs::path(path)};
  core::Sha256 hasher;
  std::int64_t total = 0;
  for (bool first = true;; first = false) {
    const std::size_t size = file.read(buffer.get(), kHashChunkBytes);
    // A zero-byte read or a read shorter than a chunk is taken as the end, so a file of exactly
    // one chunk costs one more read that answers 0.
    if (size == 0) break;
    // The callback runs once per chunk read, so a long file is checked between chunks, not only
    // between files.
    if (cancel) cancel();
    hasher.update(buffer.get(), size);
    total += static_cast<std::int64_t>(size);
    if (size < kHashChunkBytes) break;
    // Read-ahead advice pays only for files beyond one chunk; small files skip the system call.
    if (first) file.advise_sequential();
  }
  // The byte count is what check_size() compares with the scanned size.
  if (bytes_read != nullptr) *bytes_read = total;
  return hasher.finish();
}

}  // namespace

// Hashes without the size check and without caching anything.
core::Sha256Digest hash_file(const std::string& path, const core::CancellationCallback& cancel,
                             std::int64_t* bytes_read) {
  return hash_path(path, cancel, bytes_read);
}

// No positions_ map is built here: position_of() asks the inventory. known_ holds 0 for each
// position until a digest is stored.
DatasetHashContext::DatasetHashContext(const FileInventory& inventory, std::string root_dir,
                                       core::CancellationCallback cancel)
    : files_(inventory.begin(), inventory.end()),
      inventory_(&inventory),
      root_dir_(std::move(root_dir)),
      cancel_(std::move(cancel)),
      digests_(files_.size()),
      known_(files_.size(), 0) {}

DatasetHashContext::DatasetHashContext(std::vector<std::string> files, std::string root_dir,
                                       core::CancellationCallback cancel)
    : owned_(std::move(files)),
      files_(owned_.begin(), owned_.end()),
      root_dir_(std::move(root_dir)),
      cancel_(std::move(cancel)),
      digests_(files_.size()),
      known_(files_.size(), 0) {
  positions_.reserve(files_.size());
  // try_emplace keeps the first position of a path listed twice.
  for (std::size_t i = 0; i < files_.size(); ++i) positions_.try_emplace(files_[i], i);
}

std::size_t DatasetHashContext::position_of(std::string_view path) const {
  if (inventory_ != nullptr) {
    const FileInventoryEntry* entry = inventory_->entry_for(path);
    // The position is the entry's offset within entries(); a path the inventory lacks answers
    // kNotListed.
    return entry == nullptr ? kNotListed : static_cast<std::size_t>(entry - inventory_->entries().data());
  }
  const auto it = positions_.find(path);
  return it == positions_.end() ? kNotListed : it->second;
}

void DatasetHashContext::check_cancelled() const {
  if (cancel_) cancel_();
}

// Only an inventory knows sizes. An unlisted position is looked up by path, and a path the
// inventory lacks goes unchecked. Example: scanned 10 bytes, read 12: throws naming the entry's
// relative path with 10 and 12.
void DatasetHashContext::check_size(std::size_t position, std::string_view path, std::int64_t bytes) const {
  if (inventory_ == nullptr) return;
  const FileInventoryEntry* entry =
      position == kNotListed ? inventory_->entry_for(path) : &inventory_->entries()[position];
  if (entry != nullptr && entry->size_bytes() != bytes)
    throw FileChangedDuringCheck(entry->relative_path(), entry->size_bytes(), bytes);
}

core::Sha256Digest DatasetHashContext::hash_checked(std::size_t position, std::string_view path) const {
  std::int64_t bytes = 0;
  const core::Sha256Digest digest = hash_path(path, cancel_, &bytes);
  // The size check runs after hashing, so a file that changed size throws and its digest is never
  // stored.
  check_size(position, path, bytes);
  return digest;
}

void DatasetHashContext::store(std::size_t position, std::string_view path, const core::Sha256Digest& digest) {
  {
    std::lock_guard lock(cache_mutex_);
    if (position == kNotListed) {
      // Unlisted paths are cached by their full text; the observer below still gets kNotListed as
      // their position.
      others_.insert_or_assign(std::string(path), digest);
    } else {
      digests_[position] = digest;
      known_[position] = 1;
    }
  }
  // The observer runs outside the lock, so it does not hold up other threads' lookups.
  if (observer_) observer_(std::span(&position, 1), std::span(&digest, 1));
}

std::optional<core::Sha256Digest> DatasetHashContext::lookup(std::size_t position, std::string_view path) const {
  std::lock_guard lock(cache_mutex_);
  if (position != kNotListed) {
    if (known_[position] == 0) return std::nullopt;
    return digests_[position];
  }
  const auto it = others_.find(std::string(path));
  if (it == others_.end()) return std::nullopt;
  return it->second;
}

// Cancellation is checked even on a cache hit. The lock is not held while hashing, so two threads
// may hash the same missing file and both store a digest.
core::Sha256Digest DatasetHashContext::digest_of(std::size_t position, std::string_view path) {
  check_cancelled();
  if (const auto cached = lookup(position, path)) return *cached;
  const core::Sha256Digest digest = hash_checked(position, path);
  store(position, path, digest);
  return digest;
}

core::Sha256Digest DatasetHashContext::file_digest(const std::string& path) {
  return digest_of(position_of(path), path);
}

core::Sha256Digest DatasetHashContext::file_digest_at(std::size_t position) {
  // at() throws out_of_range for a position past the list.
  return digest_of(position, files_.at(position));
}

std::string DatasetHashContext::file_hexdigest(const std::string& path) {
  return core::to_hex(file_digest(path));
}

void DatasetHashContext::cache_file_digest(const std::string& path, std::string_view digest) {
  core::Sha256Digest value;
  // The text must hold the raw digest bytes, one char per byte; a hex spelling, twice as long, is
  // rejected.
  if (digest.size() != value.size()) throw std::invalid_argument("file digest must be a SHA-256 digest");
  std::copy(digest.begin(), digest.end(), value.begin());
  cache_file_digest(path, value);
}

void DatasetHashContext::cache_file_digest(const std::string& path, const core::Sha256Digest& digest,
                                           std::int64_t bytes) {
  const std::size_t position = position_of(path);
  // With a byte count the size is checked first, so a digest for a file whose size changed is
  // refused, not cached.
  check_size(position, path, bytes);
  store(position, path, digest);
}

void DatasetHashContext::cache_file_digest(const std::string& path, const core::Sha256Digest& digest) {
  store(position_of(path), path, digest);
}

void DatasetHashContext::cache_file_digest_at(std::size_t position, const core::Sha256Digest& digest) {
  store(position, files_.at(position), digest);
}

std::optional<core::Sha256Digest> DatasetHashContext::cached_digest(const std::string& path) const {
  return lookup(position_of(path), path);
}

std::optional<core::Sha256Digest> DatasetHashContext::cached_digest_at(std::size_t position) const {
  return lookup(position, files_.at(position));
}

// The missing positions are taken once under the lock. Example: 10 files with 4 known start with
// progress(4, 10) and hash only the other 6.
void DatasetHashContext::precompute(const HashProgress& progress) {
  std::vector<std::size_t> missing;
  {
    std::lock_guard lock(cache_mutex_);
    for (std::size_t i = 0; i < files_.size(); ++i)
      if (known_[i] == 0) missing.push_back(i);
  }
  const auto total = static_cast<std::int64_t>(files_.size());
  std::int64_t completed = total - static_cast<std::int64_t>(missing.size());
  check_cancelled();
  if (progress) progress(completed, total);
  // Nothing missing: one progress call and no worker pool.
  if (missing.empty()) return;

  const std::size_t batch_size = static_cast<std::size_t>(std::max<std::int64_t>(pool_.batch_size, 1));
  // Batches of `batch_size` files, in order; where the sizes are known (from the inventory), a
  // batch also ends once it holds kHashBatchBytes, so that a few big files spread over the workers
  // instead of filling one batch that a single thread hashes while the others wait.
  std::vector<std::size_t> starts;
  std::int64_t batch_bytes = 0;
  // The byte limit is tested before the current file is added, so a batch can exceed
  // kHashBatchBytes by its last file. Example, batch size 3 and sizes 40, 30, 1, 1 MiB: the third
  // file starts a new batch because 70 MiB is already held, giving starts 0 and 2. Without an
  // inventory the bytes stay 0 and only the count ends a batch.
  for (std::size_t k = 0; k < missing.size(); ++k) {
    if (starts.empty() || k - starts.back() == batch_size || batch_bytes >= kHashBatchBytes) {
      starts.push_back(k);
      batch_bytes = 0;
    }
    if (inventory_ != nullptr) batch_bytes += inventory_->entries()[missing[k]].size_bytes();
  }
  const std::size_t batches = starts.size();
  const auto batch_range = [&](std::size_t batch) {
    // The last batch ends at missing.size().
    return std::pair{starts[batch], batch + 1 < batches ? starts[batch + 1] : missing.size()};
  };
  const auto hash_batch = [&](std::size_t batch) {
    const auto [begin, end] = batch_range(batch);
    std::vector<core::Sha256Digest> digests;
    digests.reserve(end - begin);
    // Workers only read the shared state here; the cache is written only in store_batch().
    for (std::size_t i = begin; i < end; ++i) digests.push_back(hash_checked(missing[i], files_[missing[i]]));
    return digests;
  };
  const auto store_batch = [&](std::size_t batch, const std::vector<core::Sha256Digest>& digests) {
    const std::size_t begin = batch_range(batch).first;
    {
      std::lock_guard lock(cache_mutex_);
      for (std::size_t i = 0; i < digests.size(); ++i) {
        // Results are written back through `missing`, which maps a batch's index to the file's
        // position.
        digests_[missing[begin + i]] = digests[i];
        known_[missing[begin + i]] = 1;
      }
    }
    if (observer_) observer_(std::span(missing).subspan(begin, digests.size()), digests);
    completed += static_cast<std::int64_t>(digests.size());
    if (progress) progress(completed, total);
  };

  const core::Stopwatch stopwatch;
  // A pool with zero or negative workers or batch size still runs with 1.
  const std::size_t workers = static_cast<std::size_t>(std::max<std::int64_t>(pool_.workers, 1));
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

std::string DatasetHashContext::relative_path_of(std::string_view path) const {
  // The lexical test comes first, avoiding file-system calls; resolved forms then cover relative
  // and symlinked spellings, e.g. root "data" and path "/home/u/data/a.txt" when the working
  // directory is /home/u.
  if (auto relative = lexical_relative(path, root_dir_)) return std::move(*relative);
  const std::string whole(path);
  if (auto relative = lexical_relative(resolved(whole), resolved(root_dir_))) return std::move(*relative);
  throw std::invalid_argument("'" + whole + "' is not in the subpath of '" + root_dir_ + "'");
}

std::string DatasetHashContext::compute_dataset_hash(const HashProgress& progress) {
  const auto total = static_cast<std::int64_t>(files_.size());
  // Memoised: a later call only reports progress(total, total) and answers the stored hash.
  if (dataset_hash_) {
    check_cancelled();
    if (progress) progress(total, total);
    return *dataset_hash_;
  }
  // Each file's relative path: the inventory's own, or worked out for a list of paths.
  std::vector<std::string> worked_out;
  // The pairs view paths inside the inventory or inside worked_out, which is declared first so it
  // outlives them.
  std::vector<std::pair<std::string_view, std::size_t>> pairs;
  pairs.reserve(files_.size());
  if (inventory_ != nullptr) {
    const auto entries = inventory_->entries();
    for (std::size_t i = 0; i < entries.size(); ++i) pairs.emplace_back(entries[i].relative_path(), i);
  } else {
    worked_out.reserve(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) worked_out.push_back(relative_path_of(files_[i]));
    for (std::size_t i = 0; i < files_.size(); ++i) pairs.emplace_back(worked_out[i], i);
    // The inventory's scan refused names that are not UTF-8 already.
    for (const auto& [relative, position] : pairs) require_utf8_file_name(relative);
  }
  // UTF-8 texts compared byte by byte sort in code point order. An inventory's paths are unique;
  // a path listed twice in a list keeps its first place.
  const auto by_path = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (inventory_ != nullptr)
    std::sort(pairs.begin(), pairs.end(), by_path);
  else
    std::stable_sort(pairs.begin(), pairs.end(), by_path);

  if (progress) progress(0, total);
  core::Sha256 inner;
  std::int64_t number = 0;
  // Each file adds its relative path bytes and then its raw digest, with no separator, in sorted
  // order: files "b.txt" and "a.txt" are fed as "a.txt", its digest, "b.txt", its digest.
  for (const auto& [relative, position] : pairs) {
    check_cancelled();
    inner.update(relative);
    const core::Sha256Digest digest = digest_of(position, files_[position]);
    inner.update(digest.data(), digest.size());
    if (progress) progress(++number, total);
  }
  const std::string inner_hex = core::to_hex(inner.finish());
  // The outer hash is taken over the hex text of the inner digest, not its raw bytes.
  dataset_hash_ = core::to_hex(core::sha256(inner_hex));
  return *dataset_hash_;
}

}  // namespace corvane::inventory
