// Per-task SHA-256 digests of the dataset's files and the dataset hash derived from them. Each
// file is hashed at most once (1 MiB reads, a cancellation check per chunk); digests computed
// elsewhere (the text inspection, the check cache) are handed in with cache_file_digest. Digests
// of the context's own files are kept by position in files(), so hot loops over a whole dataset
// address them without a path lookup; a path outside that list is kept by name. The digests are
// guarded by one lock and may be used from any thread; precompute and compute_dataset_hash call
// their progress callback on the calling thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cancellation.h"
#include "core/sha256.h"
#include "inventory/file_inventory.h"

namespace corvane::inventory {

// Told of digests as the context stores them, a batch at a time: positions in files() (or
// kNotListed) and the digests at the same places.
using DigestObserver =
    std::function<void(std::span<const std::size_t> positions, std::span<const core::Sha256Digest> digests)>;

// (completed, total)
using HashProgress = std::function<void(std::int64_t completed, std::int64_t total)>;

inline constexpr std::size_t kHashChunkBytes = 1048576;
// The position of a path that is not one of the context's files.
inline constexpr std::size_t kNotListed = static_cast<std::size_t>(-1);

// A file whose bytes, when hashed, were not as many as the scan recorded: the folder changed while
// it was checked, so no report could describe one state of it. The message names the file by its
// path below the dataset folder: "file changed during the check: sub/a.bin (...)".
class FileChangedDuringCheck : public std::runtime_error {
 public:
  FileChangedDuringCheck(std::string_view relative_path, std::int64_t scanned_bytes, std::int64_t read_bytes);
};

// How precompute spreads the hashing over the "file-hash" pool: FILE_HASH_WORKERS threads, batches
// of FILE_HASH_BATCH_SIZE files (each at least 1).
struct HashPoolConfig {
  std::int64_t workers = 2;
  std::int64_t batch_size = 32;
};

class DatasetHashContext {
 public:
  // Over an inventory (its paths, in order; the inventory must outlive the context) ...
  DatasetHashContext(const FileInventory& inventory, std::string root_dir,
                     core::CancellationCallback cancel = {});
  // ... or over any list of paths.
  DatasetHashContext(std::vector<std::string> files, std::string root_dir,
                     core::CancellationCallback cancel = {});

  // The files in order; every text is NUL-terminated.
  const std::vector<std::string_view>& files() const { return files_; }
  // The position of `path` in files(), or kNotListed.
  std::size_t position_of(std::string_view path) const;

  // Over an inventory, a file whose hashed bytes differ from its scanned size throws
  // FileChangedDuringCheck (here, in precompute and in compute_dataset_hash) and is not cached.
  core::Sha256Digest file_digest(const std::string& path);
  core::Sha256Digest file_digest_at(std::size_t position);
  std::string file_hexdigest(const std::string& path);
  // Refuses a digest whose length is not 32 bytes: "file digest must be a SHA-256 digest".
  void cache_file_digest(const std::string& path, std::string_view digest);
  void cache_file_digest(const std::string& path, const core::Sha256Digest& digest);
  void cache_file_digest_at(std::size_t position, const core::Sha256Digest& digest);
  // A digest over `bytes` bytes read elsewhere; over an inventory, refused with
  // FileChangedDuringCheck when that is not the file's scanned size.
  void cache_file_digest(const std::string& path, const core::Sha256Digest& digest, std::int64_t bytes);
  std::optional<core::Sha256Digest> cached_digest(const std::string& path) const;
  std::optional<core::Sha256Digest> cached_digest_at(std::size_t position) const;
  // From now on every digest stored (computed here or handed in) is also given to `observer`, on
  // the thread that stores it and outside the lock; it must be thread-safe and must not throw.
  // Set it from the coordinating thread while no digest is being computed.
  void set_digest_observer(DigestObserver observer) { observer_ = std::move(observer); }
  // The pool precompute uses (HashPoolConfig's defaults until set); set it before precompute.
  void set_pool(const HashPoolConfig& pool) { pool_ = pool; }

  void precompute(const HashProgress& progress = {});
  std::string compute_dataset_hash(const HashProgress& progress = {});

 private:
  void check_cancelled() const;
  // Throws FileChangedDuringCheck when `bytes` is not the inventory's size of the file.
  void check_size(std::size_t position, std::string_view path, std::int64_t bytes) const;
  core::Sha256Digest hash_checked(std::size_t position, std::string_view path) const;
  void store(std::size_t position, std::string_view path, const core::Sha256Digest& digest);
  std::optional<core::Sha256Digest> lookup(std::size_t position, std::string_view path) const;
  core::Sha256Digest digest_of(std::size_t position, std::string_view path);
  std::string relative_path_of(std::string_view path) const;

  std::vector<std::string> owned_;  // the texts behind files_ when given a list of paths
  std::vector<std::string_view> files_;
  const FileInventory* inventory_ = nullptr;
  // Positions by path, for a list of paths (an inventory has its own index).
  std::unordered_map<std::string_view, std::size_t> positions_;
  std::string root_dir_;
  core::CancellationCallback cancel_;
  mutable std::mutex cache_mutex_;  // guards digests_, known_ and others_
  std::vector<core::Sha256Digest> digests_;  // by position
  std::vector<std::uint8_t> known_;          // by position: 1 when digests_ holds the file's digest
  std::unordered_map<std::string, core::Sha256Digest> others_;  // paths outside files_
  std::optional<std::string> dataset_hash_;
  DigestObserver observer_;
  HashPoolConfig pool_;
};

// Hashes one file in 1 MiB chunks, calling `cancel` after each chunk is read (never for an empty
// file). Throws std::system_error with the system's text when the file cannot be opened or read.
// `bytes_read`, when given, receives the number of bytes hashed.
core::Sha256Digest hash_file(const std::string& path, const core::CancellationCallback& cancel,
                             std::int64_t* bytes_read = nullptr);

}  // namespace corvane::inventory
