// TaskCache: one task's use of the check cache. Made before the scan (its clock reading is the
// "learnt at" time of everything the task keeps), it looks the scanned files up once and seeds the
// task's dataset hash context with the digests found, so the duplicate check and the dataset hash
// read only the other files. Every digest the task then computes goes to a writer thread that
// keeps it in batched transactions while the hashing goes on; keep() waits for it. Every cache
// failure is logged and ends the cache's part in the task, never the task: without the cache
// every file is simply read.
//
// Media files' settled probe and integrity records are kept and handed back the same way, each
// with the context it was judged in (libraries, program build, media settings, the file's path
// below the dataset, the declared modality, and the FFmpeg programs for a record they had a hand
// in): a record judged in another context is not used. The programs are named by their files'
// identities; a program's version line is asked once per identity and kept in the cache, so a
// task whose media are all images starts no program, and a later task with the same programs
// starts none to name them.
//
// Used on the pipeline's thread only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine_config.h"
#include "inventory/dataset_hash.h"
#include "inventory/file_inventory.h"
#include "media/media_context.h"
#include "media/media_tools.h"
#include "store/check_cache.h"

namespace corvane::engine {

class TaskCache {
 public:
  // With `enabled` false (`config`'s switch off, or `check --no-cache`) nothing is read or written.
  // A cache file that cannot be opened is logged and left out. `media` is what media records are
  // judged with.
  TaskCache(const CheckCacheConfig& config, media::MediaConfig media, bool enabled, std::string task_id);
  // Stops the writer; what it had not written yet is dropped.
  ~TaskCache();
  TaskCache(const TaskCache&) = delete;
  TaskCache& operator=(const TaskCache&) = delete;

  bool active() const { return cache_.has_value(); }
  // The wall clock before the scan: when what the task learns about its files was learnt.
  std::int64_t learnt_ns() const { return learnt_ns_; }

  // Looks up every file of the inventory (which must carry identities) and hands the digests found
  // to `hash` and the media records found to `media`; then starts the writer and has `hash` tell
  // it every digest computed from now on. `inventory` must outlive `hash`.
  void seed(const inventory::FileInventory& inventory, inventory::DatasetHashContext& hash,
            media::MediaInspectionContext& media);
  // Waits for the writer to keep every digest computed, then keeps the settled media records of
  // `media` (once its integrity phase ran) for the files seed did not serve.
  void keep(const inventory::FileInventory& inventory, inventory::DatasetHashContext& hash,
            const media::MediaInspectionContext& media);

  std::int64_t hits() const { return hits_; }

 private:
  void give_up(const std::exception& e);
  void on_digests(std::span<const std::size_t> positions, std::span<const core::Sha256Digest> digests);
  void write_behind(const inventory::FileInventory& inventory);
  // Ends the writer, after it wrote what is queued when `flush`; returns its error, if any.
  std::optional<std::string> stop_writer(bool flush);

  std::string task_id_;
  media::MediaConfig media_config_;
  std::int64_t learnt_ns_ = 0;
  std::optional<store::CheckCache> cache_;
  // The context a record of this file is judged in; with `uses_tools`, the FFmpeg programs' too.
  std::string media_context(const inventory::FileInventoryEntry& entry, const media::MediaInspectionContext& media,
                            bool uses_tools);
  // The program's version line: kept in the cache for its identity, else asked (and kept).
  std::optional<std::string> tool_version(const media::MediaToolIdentity& tool);

  std::vector<bool> served_;        // per inventory entry: its digest came from the cache
  std::vector<bool> media_served_;  // per inventory entry: its media record came from the cache
  std::optional<std::string> media_fingerprint_;  // libraries, build, settings
  std::optional<std::string> tools_fingerprint_;  // the FFmpeg programs, named on first need
  std::int64_t hits_ = 0;
  std::int64_t written_ = 0;

  std::mutex queue_mutex_;  // guards queue_, finishing_, flush_, writer_error_
  std::condition_variable queue_changed_;
  std::vector<std::pair<std::size_t, core::Sha256Digest>> queue_;  // (position, digest) to keep
  bool finishing_ = false;
  bool flush_ = true;
  std::optional<std::string> writer_error_;
  std::thread writer_;  // uses cache_ alone while it runs
};

}  // namespace corvane::engine
