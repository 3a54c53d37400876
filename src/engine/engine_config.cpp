/*
 * Builds the engine configuration from the settings in one pass, copying paths, pool sizes, the
 * progress rate and the key fields. It also places the check cache file from DATABASE_PATH.
 */
#include "engine/engine_config.h"

#include "store/check_cache.h"

namespace corvane::engine {

EngineConfig engine_config_from(const core::Settings& s) {
  EngineConfig config;
  config.database_path = s.DATABASE_PATH;
  config.queue_path = s.QUEUE_DB_PATH;
  config.output_dir = s.OUTPUT_DIR;
  // The cache file's path is computed from DATABASE_PATH rather than read from a setting of its
  // own.
  config.check_cache = {s.CHECK_CACHE, store::default_check_cache_path(s.DATABASE_PATH), s.CHECK_CACHE_MAX_BYTES};
  config.progress_interval = std::chrono::milliseconds(s.TASK_PROGRESS_MIN_INTERVAL_MS);
  config.hash = {s.FILE_HASH_WORKERS, s.FILE_HASH_BATCH_SIZE};
  config.text_workers = s.TEXT_INSPECTION_WORKERS;
  config.media = media::media_config_from(s);
  config.sm4 = {s.SM4_KEY, s.SM4_IV_HEX};
  return config;
}

}  // namespace corvane::engine
