// What the browser uploads may do: the folder their sessions live in, how long an untouched
// session lasts and the per-file and per-session limits. The host reads it once from the settings
// and hands it to the upload registry, which keeps its own copy. A plain value; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>

namespace corvane::core {
struct Settings;
}

namespace corvane::api {

struct UploadConfig {
  std::filesystem::path upload_dir;      // BROWSER_UPLOAD_DIR: one folder per session below it
  std::int64_t session_ttl_seconds = 0;  // BROWSER_UPLOAD_SESSION_TTL_SECONDS
  std::int64_t max_file_bytes = 0;       // BROWSER_UPLOAD_MAX_FILE_BYTES: one dataset file
  std::int64_t max_total_bytes = 0;      // BROWSER_UPLOAD_MAX_TOTAL_BYTES: a session's dataset
  std::int64_t max_files = 0;            // BROWSER_UPLOAD_MAX_FILES: a session's dataset
  // The program's data folder (APP_DATA_DIR): like the upload folder, its paths are cut out of the
  // error texts a client is shown.
  std::filesystem::path data_dir;
};

// The upload settings of `settings`.
UploadConfig upload_config_from(const core::Settings& settings);

}  // namespace corvane::api
