/*
 * Copies the browser-upload settings field by field into an UploadConfig: the upload folder, the
 * session lifetime, the size and count limits, and the data folder.
 */
#include "api/upload_config.h"

#include "core/settings.h"

namespace corvane::api {

UploadConfig upload_config_from(const core::Settings& settings) {
  UploadConfig config;
  config.upload_dir = settings.BROWSER_UPLOAD_DIR;
  config.session_ttl_seconds = settings.BROWSER_UPLOAD_SESSION_TTL_SECONDS;
  config.max_file_bytes = settings.BROWSER_UPLOAD_MAX_FILE_BYTES;
  config.max_total_bytes = settings.BROWSER_UPLOAD_MAX_TOTAL_BYTES;
  config.max_files = settings.BROWSER_UPLOAD_MAX_FILES;
  config.data_dir = settings.APP_DATA_DIR;
  return config;
}

}  // namespace corvane::api
