/*
 * Opens the check cache at construction. seed() then looks every inventory file up by its identity
 * key, hands cached digests to the dataset hash and settled media records to the media context,
 * and starts a writer thread fed through a digest observer. keep() removes the observer, lets the
 * writer drain its queue and writes the media records seed did not serve together with the hit and
 * miss counts. Digests pass to the writer through queue_, guarded by queue_mutex_ and signalled
 * per store::kCacheWriteBatch. A store exception makes give_up drop cache_, after which seed and
 * keep return early.
 */
#include "engine/task_cache.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "core/logging.h"
#include "core/platform/platform.h"
#include "core/stopwatch.h"
#include "media/media_verdicts.h"

namespace corvane::engine {
namespace {

std::shared_ptr<spdlog::logger> log() { return core::get_logger("corvane.engine.task_cache"); }

// A file matches a cached row only while its device, inode, size and both timestamps equal those
// it was kept with.
store::CacheKey key_of(const inventory::FileInventoryEntry& entry, const inventory::FileIdentity& identity) {
  return {identity.device, identity.inode, entry.size_bytes(), identity.mtime_ns, identity.ctime_ns};
}

}  // namespace

// learnt_ns_ stays 0 with the cache off; an open failure leaves cache_ empty, so active() answers
// false.
TaskCache::TaskCache(const CheckCacheConfig& config, media::MediaConfig media, bool enabled, std::string task_id)
    : task_id_(std::move(task_id)), media_config_(std::move(media)) {
  if (!enabled || !config.enabled) return;
  learnt_ns_ = store::wall_clock_ns();
  try {
    cache_.emplace(config.file, config.max_bytes);
  } catch (const std::exception& e) {
    give_up(e);
  }
}

// A joinable std::thread must not be destroyed, so the writer is joined here. A batch being
// written completes, but the queued rest is dropped.
TaskCache::~TaskCache() { stop_writer(false); }

// Runs on whatever thread the hash context calls its observer from. Digests served by the cache,
// and positions past served_, are not queued again.
void TaskCache::on_digests(std::span<const std::size_t> positions, std::span<const core::Sha256Digest> digests) {
  std::lock_guard lock(queue_mutex_);
  if (writer_error_ || finishing_) return;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    // A digest handed in again by the text inspection: the row is there.
    if (positions[k] < served_.size() && !served_[positions[k]]) queue_.push_back({positions[k], digests[k]});
  }
  // Only a full batch wakes the writer; a smaller remainder waits for keep()'s flush.
  if (queue_.size() >= store::kCacheWriteBatch) queue_changed_.notify_one();
}

// The queue is swapped out under the lock and written outside it, so digest producers are not held
// while the store writes.
void TaskCache::write_behind(const inventory::FileInventory& inventory) {
  for (;;) {
    std::vector<std::pair<std::size_t, core::Sha256Digest>> batch;
    {
      std::unique_lock lock(queue_mutex_);
      queue_changed_.wait(lock, [&] { return finishing_ || queue_.size() >= store::kCacheWriteBatch; });
      // With flush the loop drains the remainder, even if smaller than a batch, and ends once the
      // queue is empty; without flush it ends at once.
      if (finishing_ && (!flush_ || queue_.empty())) return;
      batch.swap(queue_);
      queue_.reserve(store::kCacheWriteBatch);
    }
    try {
      std::vector<store::CacheWrite> writes(batch.size());
      for (std::size_t k = 0; k < batch.size(); ++k) {
        const auto [i, digest] = batch[k];
        writes[k].key = key_of(inventory.entries()[i], inventory.identities()[i]);
        writes[k].learnt_ns = learnt_ns_;
        writes[k].sha256 = digest;
      }
      cache_->put(writes);
      written_ += static_cast<std::int64_t>(writes.size());
    } catch (const std::exception& e) {
      std::lock_guard lock(queue_mutex_);
      writer_error_ = e.what();
      queue_.clear();
      return;
    }
  }
}

// There is no writer to stop when seed never started one, or when it was already joined (keep,
// then the destructor).
std::optional<std::string> TaskCache::stop_writer(bool flush) {
  if (!writer_.joinable()) return std::nullopt;
  {
    std::lock_guard lock(queue_mutex_);
    finishing_ = true;
    flush_ = flush;
  }
  queue_changed_.notify_one();
  writer_.join();
  return writer_error_;
}

// Called only where no writer runs: in the constructor, in seed before the writer starts, and in
// keep after stop_writer.
void TaskCache::give_up(const std::exception& e) {
  log()->warn("task={} check cache left out: {}", task_id_, e.what());
  cache_.reset();
}

// A cache read failure falls through to asking the program. A version that got no answer is not
// kept, so a later task asks again.
std::optional<std::string> TaskCache::tool_version(const media::MediaToolIdentity& tool) {
  const store::ToolKey key{tool.path.string(), {tool.device, tool.inode, tool.size, tool.mtime_ns, tool.ctime_ns}};
  try {
    if (auto version = cache_ ? cache_->find_tool_version(key) : std::nullopt) return version;
  } catch (const std::exception& e) {
    log()->warn("task={} media tool version not read from the check cache: {}", task_id_, e.what());
  }
  // Read before asking, so the kept time predates the answer.
  const std::int64_t asked_ns = store::wall_clock_ns();
  auto version = media::media_tool_version_line(tool.path);
  log()->info("task={} media tool {} asked for its version: {}", task_id_, tool.path.string(),
              version.value_or("no answer"));
  if (!version || !cache_) return version;
  try {
    cache_->put_tool_version(key, asked_ns, *version);
  } catch (const std::exception& e) {
    log()->warn("task={} media tool version not kept in the check cache: {}", task_id_, e.what());
  }
  return version;
}

// Gives "<fingerprint>; declared <modality>; file <relative path>", with "; unknown suffix" for a
// candidate path. Only records that used the tools add "; tools …", so the programs are named, and
// asked for their versions, only on that first need.
std::string TaskCache::media_context(const inventory::FileInventoryEntry& entry,
                                     const media::MediaInspectionContext& media, bool uses_tools) {
  if (!media_fingerprint_) media_fingerprint_ = media::media_verdict_fingerprint(media_config_);
  const std::filesystem::path path(entry.path());
  std::string context = *media_fingerprint_ + "; declared " + media.declared_modality() +
                        (media.is_candidate(path) ? "; unknown suffix" : "") + "; file " +
                        std::string(entry.relative_path());
  if (!uses_tools) return context;
  if (!tools_fingerprint_)
    tools_fingerprint_ =
        media::media_tools_fingerprint(media_config_.ffmpeg_bin_dir,
                                       [this](const media::MediaToolIdentity& tool) { return tool_version(tool); });
  return context + "; tools " + *tools_fingerprint_;
}

void TaskCache::seed(const inventory::FileInventory& inventory, inventory::DatasetHashContext& hash,
                     media::MediaInspectionContext& media) {
  const auto entries = inventory.entries();
  const auto identities = inventory.identities();
  // Without one identity per entry, nothing is served and no writer starts; keep then returns
  // because served_ stays unsized.
  if (!cache_ || identities.size() != entries.size()) return;
  const core::Stopwatch stopwatch;
  try {
    std::vector<store::CacheKey> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keys.push_back(key_of(entries[i], identities[i]));
    // Digests by file position, media records (few) by position; all dropped if the lookup met damage.
    std::vector<std::pair<std::size_t, core::Sha256Digest>> digests;
    digests.reserve(keys.size());
    std::unordered_map<std::size_t, store::CachedFile> media_found;
    // The callback copies the digest before moving the file into media_found; the order matters
    // because of that move.
    if (!cache_->find(keys, [&](std::size_t i, store::CachedFile& file) {
          if (file.sha256) digests.emplace_back(i, *file.sha256);
          if (file.media_value) media_found.emplace(i, std::move(file));
        })) {
      digests.clear();
      media_found.clear();
    }
    served_.assign(entries.size(), false);
    media_served_.assign(entries.size(), false);
    std::int64_t media_hits = 0;
    for (const auto& path : media.files()) {
      const auto* entry = inventory.entry_for(path.native());
      if (entry == nullptr) continue;
      // The position is found by pointer difference, so entry_for must point into the same entries
      // span.
      const auto i = static_cast<std::size_t>(entry - entries.data());
      const auto found = media_found.find(i);
      if (found == media_found.end()) continue;
      auto record = media::media_verdict_from_text(*found->second.media_value, path);
      // A record that does not parse or is unsettled is skipped, and so is one judged in a context
      // differing from today's. Its file is then inspected again.
      if (!record || !media::is_settled_verdict(*record) ||
          found->second.media_context != media_context(*entry, media, media::verdict_uses_media_tools(*record)))
        continue;
      media.seed_result(std::move(*record));
      media_served_[i] = true;
      ++media_hits;
    }
    if (media_hits > 0) log()->info("task={} check_cache media_records_found={}", task_id_, media_hits);
    for (const auto& [i, digest] : digests) {
      hash.cache_file_digest_at(i, digest);
      served_[i] = true;
      ++hits_;
    }
  } catch (const std::exception& e) {
    served_.clear();
    media_served_.clear();
    hits_ = 0;
    give_up(e);
    return;
  }
  log()->info("task={} check_cache digests_found={} files={} elapsed_seconds={:.3f}", task_id_, hits_,
              entries.size(), stopwatch.seconds());
  // The writer holds `inventory` by reference until keep() or the destructor joins it.
  writer_ = std::thread([this, &inventory] {
    core::platform::set_current_thread_name("cache-writer");
    write_behind(inventory);
  });
  // A failure to queue is swallowed so that it never reaches the hashing; only that digest goes
  // unkept.
  hash.set_digest_observer([this](std::span<const std::size_t> positions,
                                  std::span<const core::Sha256Digest> digests) {
    try {
      on_digests(positions, digests);
    } catch (const std::exception&) {  // out of memory: this digest is not kept
    }
  });
}

void TaskCache::keep(const inventory::FileInventory& inventory, inventory::DatasetHashContext& hash,
                     const media::MediaInspectionContext& media) {
  // Removed before stopping the writer, so no digest arrives once the queue is drained.
  hash.set_digest_observer({});
  const auto entries = inventory.entries();
  const auto identities = inventory.identities();
  if (!cache_ || identities.size() != entries.size() || served_.size() != entries.size()) return;
  const core::Stopwatch stopwatch;
  // Flushes the queue; a writer error gives the cache up before any media records or counts are
  // written.
  if (const auto error = stop_writer(true)) {
    give_up(std::runtime_error(*error));
    return;
  }
  const double writer_wait = stopwatch.seconds();
  std::vector<store::CacheWrite> writes;
  // Maps an entry position to its row in writes (SIZE_MAX for none), so that each file gets at
  // most one row.
  std::vector<std::size_t> write_of(entries.size(), SIZE_MAX);
  const auto write_for = [&](std::size_t i) -> store::CacheWrite& {
    if (write_of[i] == SIZE_MAX) {
      write_of[i] = writes.size();
      store::CacheWrite& write = writes.emplace_back();
      write.key = key_of(entries[i], identities[i]);
      write.learnt_ns = learnt_ns_;
    }
    return writes[write_of[i]];
  };
  std::size_t media_kept = 0;
  try {
    // Records are kept only once the integrity phase ran, and never for files whose record came
    // from the cache.
    if (media.integrity_complete()) {
      for (const auto& path : media.files()) {
        const auto* entry = inventory.entry_for(path.native());
        const auto* record = media.result_for(path);
        if (entry == nullptr || record == nullptr || !media::is_settled_verdict(*record)) continue;
        const auto i = static_cast<std::size_t>(entry - entries.data());
        if (media_served_[i]) continue;
        store::CacheWrite& write = write_for(i);
        write.media_context = media_context(*entry, media, media::verdict_uses_media_tools(*record));
        write.media_value = media::media_verdict_to_text(*record);
        ++media_kept;
      }
    }
  } catch (const std::exception& e) {
    log()->warn("task={} media records not kept: {}", task_id_, e.what());
  }
  try {
    // Misses are the files not served, e.g. 1000 files with 600 hits record 400 misses; the counts
    // are written even when writes is empty.
    cache_->put(writes, hits_, static_cast<std::int64_t>(entries.size()) - hits_);
  } catch (const std::exception& e) {
    give_up(e);
    return;
  }
  log()->info("task={} check_cache digests_kept={} media_records_kept={} writer_wait_seconds={:.3f} "
              "elapsed_seconds={:.3f}",
              task_id_, written_, media_kept, writer_wait, stopwatch.seconds());
}

}  // namespace corvane::engine
