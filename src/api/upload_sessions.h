// Browser upload sessions: a private folder per session below the upload folder into which a
// browser uploads one encrypted manifest (area "config") and a dataset file by file (area
// "dataset"), so that a task can be created over local paths. Bodies arrive in pieces and are
// written to a hidden ".part" file beside the target, then renamed over it; the per-file, per-session
// total and file-count limits (upload_quota.h) are enforced while the bytes arrive, and no target
// may lie outside its session folder (upload_paths.h). Sessions expire
// UploadConfig::session_ttl_seconds after their folder was last touched and are swept at server
// start and whenever a session is created.
// One UploadRegistry per served application, made by whoever builds the HTTP app and handed to the
// routes that use it. Thread-safe: every member may be called from any request thread. The
// registry's lock guards its map of session states; each session's lock guards its usage record
// and every change to its folder tree (taken briefly per piece, never while a piece is written),
// and the record's active targets keep two uploads of one file apart. The usage record is a cache
// rebuilt from the disk when missing. Emptying an area supersedes the uploads into it that began
// earlier: they answer 410 and leave nothing behind, while uploads begun after it land in the new,
// empty area.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "api/http_app.h"
#include "api/upload_config.h"
#include "api/upload_error.h"
#include "api/upload_paths.h"
#include "api/upload_quota.h"

namespace corvane::api {

class UploadRegistry {
 public:
  explicit UploadRegistry(UploadConfig config);
  UploadRegistry(const UploadRegistry&) = delete;
  UploadRegistry& operator=(const UploadRegistry&) = delete;

  const UploadConfig& config() const { return config_; }
  // The upload folder in its resolved form.
  std::filesystem::path root() const { return upload_root(config_.upload_dir); }

  // Creates a new session (after sweeping expired ones) and answers its id: 32 lower-case
  // hexadecimal digits.
  std::string create_upload_session();
  // Removes the session's folder with everything in it and forgets its state.
  void delete_upload_session(const std::string& session_id);
  // Empties `area` ("config" or "dataset") and renews the session's time-to-live. Uploads into the
  // area that began before the call fail with 410 and place nothing; the call does not wait for them.
  void reset_upload_area(const std::string& session_id, const std::string& area);

  // Where an uploaded manifest named `filename` (a plain "*.enc" name) goes.
  std::filesystem::path config_upload_target(const std::string& session_id, const std::string& filename) const;
  // Where the dataset file at `relative_path` ("/" or "\" separated, no "..", no drive) goes.
  std::filesystem::path dataset_upload_target(const std::string& session_id, const std::string& relative_path) const;

  // Streams `body` into `target` (from one of the two functions above) and answers the number of
  // bytes written. `validate`, when given, is called with the complete temporary file before it
  // replaces the target and may throw to refuse it. On any failure the target keeps its earlier
  // content, no temporary file remains and the session's usage is as before; a body cut short is
  // an error. An upload whose area was emptied, or whose session was removed, before it placed its
  // file fails with BrowserUploadError status 410.
  std::int64_t write_upload(const std::string& session_id, const std::filesystem::path& target, BodyStream& body,
                            bool is_config,
                            const std::function<void(const std::filesystem::path& part)>& validate = {});

  // The folder a task over the session's dataset should use and the number of files in it.
  std::pair<std::filesystem::path, std::int64_t> dataset_upload_path(const std::string& session_id);

  // The session whose folder holds `path` (a manifest or dataset path a task names), if any.
  std::optional<HoldingSession> upload_session_holding(const std::filesystem::path& path) const;

  // Removes every session folder not touched for the time-to-live; answers how many were removed.
  // Errors on one folder are ignored.
  int cleanup_expired_sessions();

  // Removes the temporary ".part" files that uploads cut off by an earlier stop of the program left
  // behind, and the sessions and areas whose removal it cut short; call at start-up, before any
  // upload can be written. Answers how many were removed.
  int remove_stray_part_files();

  // One session's lock, usage record, area generations and running uploads (upload_sessions.cpp).
  struct SessionState;

 private:
  std::shared_ptr<SessionState> session_state(const std::string& id);
  void forget_session(const std::string& id);
  std::filesystem::path move_folder_away(const std::filesystem::path& folder) const;
  bool remove_session_folder(const std::string& id, const std::filesystem::path& folder,
                             const std::function<bool()>& only_if, std::error_code& ec);

  const UploadConfig config_;
  std::mutex guard_;                                               // guards sessions_
  std::map<std::string, std::shared_ptr<SessionState>> sessions_;  // session id -> its state
};

}  // namespace corvane::api
