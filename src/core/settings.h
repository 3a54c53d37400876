// Program settings, read once from the environment at start (by the application host's caller or
// the command that runs) and immutable afterwards; each layer is handed the part it needs as
// values. read_settings() is the pure parser (environment in, values out) so tests can feed it any
// environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/platform/platform.h"

namespace corvane::core {

// A setting that cannot be used; the text names the setting and the rule it breaks.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::string APP_NAME;
  std::filesystem::path APP_DATA_DIR;
  std::filesystem::path FRONTEND_DIST_DIR;
  std::filesystem::path FFMPEG_BIN_DIR;
  std::int64_t MEDIA_PROBE_TIMEOUT_SECONDS = 0;
  std::int64_t MEDIA_DECODE_TIMEOUT_SECONDS = 0;
  std::string MEDIA_VIDEO_HWACCEL;
  std::int64_t MEDIA_HWACCEL_PROBE_TIMEOUT_SECONDS = 0;
  std::int64_t MEDIA_IMAGE_WORKERS = 0;
  std::int64_t MEDIA_IMAGE_PROBE_WORKERS = 0;
  std::int64_t MEDIA_IMAGE_PROBE_BATCH_SIZE = 0;
  std::int64_t MEDIA_IMAGE_BATCH_SIZE = 0;
  std::int64_t MEDIA_AV_PROBE_WORKERS = 0;
  std::int64_t MEDIA_AV_WORKERS = 0;
  std::int64_t MEDIA_AUDIO_BATCH_SIZE = 0;
  std::int64_t TEXT_INSPECTION_WORKERS = 0;
  std::int64_t FILE_HASH_WORKERS = 0;
  std::int64_t FILE_HASH_BATCH_SIZE = 0;
  bool CHECK_CACHE = true;               // keep digests and verdicts between checks
  std::int64_t CHECK_CACHE_MAX_BYTES = 0;  // live size of the cache file
  std::int64_t TASK_PROGRESS_MIN_INTERVAL_MS = 0;
  std::filesystem::path BROWSER_UPLOAD_DIR;
  std::int64_t BROWSER_UPLOAD_SESSION_TTL_SECONDS = 0;
  std::int64_t BROWSER_UPLOAD_MAX_FILE_BYTES = 0;
  std::int64_t BROWSER_UPLOAD_MAX_TOTAL_BYTES = 0;
  std::int64_t BROWSER_UPLOAD_MAX_FILES = 0;
  std::string SM4_KEY;     // secret: never logged or shown
  std::string SM4_IV_HEX;  // secret: never logged or shown
  bool USE_CRYPTO_FLOW_DEFAULT = false;
  std::filesystem::path DATABASE_PATH;
  std::string DATABASE_URL;
  std::filesystem::path QUEUE_DB_PATH;
  std::filesystem::path OUTPUT_DIR;
  std::filesystem::path LOG_DIR;
  std::filesystem::path APP_LOG_FILE;
};

// What the defaults depend on besides the environment.
struct SettingsContext {
  platform::EnvLookup env;
  unsigned cpu_count = 0;              // 0: unknown, taken as 2
  std::filesystem::path resource_dir;  // where the web UI and FFmpeg programs travel
  bool create_folders = true;          // create APP_DATA_DIR, OUTPUT_DIR, LOG_DIR, BROWSER_UPLOAD_DIR
};

// The running process's context: its environment, processor count and resource folder.
SettingsContext process_settings_context();

// Reads every setting in order; throws SettingsError for a bad value and the system's error
// (std::filesystem::filesystem_error) for a folder that cannot be created.
Settings read_settings(const SettingsContext& context);

}  // namespace corvane::core
