// What the engine is told by whoever runs it (the application host, a command-line command, a
// test): where the task store and the reports are, the check cache's switch and size, the progress
// rate, the pools of the inspections and the key of encrypted manifests. Read once from the
// settings (engine_config_from) and never looked up again; a value, copied freely and read from
// any thread (its copies share one cancellation state).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/cancellation.h"
#include "core/crypto_bridge.h"
#include "core/settings.h"
#include "inventory/dataset_hash.h"
#include "media/media_config.h"

namespace corvane::engine {

// The check cache: CHECK_CACHE, CHECK_CACHE_MAX_BYTES and the cache file beside the task store.
struct CheckCacheConfig {
  bool enabled = true;
  std::filesystem::path file;
  std::int64_t max_bytes = 536870912;
};

struct EngineConfig {
  std::filesystem::path database_path;  // DATABASE_PATH
  std::filesystem::path queue_path;     // QUEUE_DB_PATH
  std::filesystem::path output_dir;     // OUTPUT_DIR: the reports
  CheckCacheConfig check_cache;
  std::chrono::milliseconds progress_interval{250};  // TASK_PROGRESS_MIN_INTERVAL_MS
  inventory::HashPoolConfig hash;                    // FILE_HASH_WORKERS, FILE_HASH_BATCH_SIZE
  std::int64_t text_workers = 2;                     // TEXT_INSPECTION_WORKERS
  media::MediaConfig media;
  core::Sm4Key sm4;  // SM4_KEY, SM4_IV_HEX: secret, never logged
  // The engine's cancellation state, shared by every copy of this configuration: a fresh one per
  // configuration made by engine_config_from.
  std::shared_ptr<core::Cancellations> cancellations = std::make_shared<core::Cancellations>();
};

EngineConfig engine_config_from(const core::Settings& settings);

}  // namespace corvane::engine
