// What a browser upload session may hold and what it holds now: the limits (a manifest's size; a
// dataset file's size, the dataset's total and its file count from UploadConfig), the usage record
// of a session's "dataset" area (a cache of its files' sizes, rebuilt from the disk when missing)
// and a dataset file's claim on that record while its bytes arrive. The limits hold while the
// bytes arrive, so a refused upload never gets further than the piece that broke them.
// Thread-safety: a usage record belongs to one session and is guarded by that session's lock
// (see UsageClaim); the free functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/upload_config.h"
#include "core/json_writer.h"
#include "model/platform_manifest.h"

namespace corvane::api {

// An uploaded manifest is held to the size any manifest read is held to.
inline constexpr auto kConfigMaxBytes = static_cast<std::int64_t>(model::MAX_MANIFEST_BYTES);

// The limits as the runtime options answer them: "max_file_bytes", "max_total_bytes", "max_files"
// and "max_manifest_bytes" (kConfigMaxBytes).
core::Json upload_limits_json(const UploadConfig& config);

// The refusal texts of the three limits.
std::string file_limit_text(std::int64_t max_bytes);
std::string total_limit_text(std::int64_t max_bytes);
std::string count_limit_text(std::int64_t max_files);

// What one session's uploads occupy: a cache of the "dataset" area, rebuilt from the disk.
struct UploadUsage {
  std::int64_t total_bytes = 0;
  std::map<std::string, std::int64_t> file_sizes;  // resolved path text -> bytes
  std::set<std::string> active_targets;            // resolved path texts being written now
};

struct UploadedFile {
  std::filesystem::path path;
  std::int64_t size = 0;
};

// Every regular, non-link file below `area` apart from our temporary files.
std::vector<UploadedFile> uploaded_files(const std::filesystem::path& area);

// The usage of the session folder `session`, from the files of its dataset area.
std::shared_ptr<UploadUsage> rebuild_usage(const std::filesystem::path& session);

// Refuses (413) a dataset of more files, or more bytes, than `config` allows.
void check_dataset_limits(const std::vector<UploadedFile>& files, const UploadConfig& config);

// One dataset file's share of its session's usage while it is written: claimed (marked active,
// its earlier size taken off the total) on construction, grown per piece, and either kept by
// finish() or undone by release() so that the usage is as before the upload. Construction, add()
// and finish() run under the session lock `session_mutex`; release() takes it itself. `usage` is
// the session's record, guarded by that lock (rebuilt from the disk when null). A claim holds the
// usage record it was made on: after a reset forgot that record, it changes only the forgotten one.
class UsageClaim {
 public:
  UsageClaim(std::mutex& session_mutex, std::shared_ptr<UploadUsage>& usage, const std::filesystem::path& session,
             std::string key, const UploadConfig& config);
  ~UsageClaim() { release(); }
  UsageClaim(const UsageClaim&) = delete;
  UsageClaim& operator=(const UsageClaim&) = delete;

  // Counts one more piece; `written` is the file's size with it.
  void add(std::size_t size, std::int64_t written);
  void finish();
  void release();

 private:
  void undo();  // with the session lock held

  std::mutex& mutex_;  // the session's lock; outlived by the ticket that holds the session
  std::shared_ptr<UploadUsage> usage_;
  std::string key_;
  std::int64_t max_total_bytes_;
  std::optional<std::int64_t> previous_;
  std::int64_t counted_ = 0;
  bool settled_ = false;
};

}  // namespace corvane::api
