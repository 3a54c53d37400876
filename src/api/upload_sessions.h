// Browser upload sessions: a private folder per session below BROWSER_UPLOAD_DIR into which a
// browser uploads one encrypted manifest (area "config") and a dataset file by file (area
// "dataset"), so that a task can be created over local paths. Bodies arrive in pieces and are
// written to a hidden ".part" file beside the target, then renamed over it; the per-file, per-session
// total and file-count limits are enforced while the bytes arrive, and no target may lie outside its
// session folder. Sessions expire BROWSER_UPLOAD_SESSION_TTL_SECONDS after their folder was last
// touched and are swept at server start and whenever a session is created.
// Thread-safe: every function may be called from any request thread. One global lock guards the
// map of session states; each session's lock guards its usage record and every change to its
// folder tree (taken briefly per piece, never while a piece is written), and the record's active
// targets keep two uploads of one file apart. The usage record is a cache rebuilt from the disk
// when missing. Emptying an area supersedes the uploads into it that began earlier: they answer
// 410 and leave nothing behind, while uploads begun after it land in the new, empty area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "api/http_app.h"
#include "model/platform_manifest.h"

namespace corvane::api {

// An uploaded manifest is held to the size any manifest read is held to.
inline constexpr auto kConfigMaxBytes = static_cast<std::int64_t>(model::MAX_MANIFEST_BYTES);

// A refused upload request (status 400; 409 for a name clash, 410 for an upload superseded by a
// reset or a deletion) or an exceeded limit (status 413), with the text shown to the user.
class BrowserUploadError : public std::runtime_error {
 public:
  explicit BrowserUploadError(const std::string& message, int status = 400)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }
  bool too_large() const { return status_ == 413; }

 private:
  int status_;
};

// The "too large" kind: answered 413.
BrowserUploadError browser_upload_too_large(const std::string& message);

// Creates a new session (after sweeping expired ones) and answers its id: 32 lower-case
// hexadecimal digits.
std::string create_upload_session();
// Removes the session's folder with everything in it and forgets its state.
void delete_upload_session(const std::string& session_id);
// Empties `area` ("config" or "dataset") and renews the session's time-to-live. Uploads into the
// area that began before the call fail with 410 and place nothing; the call does not wait for them.
void reset_upload_area(const std::string& session_id, const std::string& area);

// Where an uploaded manifest named `filename` (a plain "*.enc" name) goes.
std::filesystem::path config_upload_target(const std::string& session_id, const std::string& filename);
// Where the dataset file at `relative_path` ("/" or "\" separated, no "..", no drive) goes.
std::filesystem::path dataset_upload_target(const std::string& session_id, const std::string& relative_path);

// Streams `body` into `target` (from one of the two functions above) and answers the number of
// bytes written. `validate`, when given, is called with the complete temporary file before it
// replaces the target and may throw to refuse it. On any failure the target keeps its earlier
// content, no temporary file remains and the session's usage is as before; a body cut short is
// an error. An upload whose area was emptied, or whose session was removed, before it placed its
// file fails with BrowserUploadError status 410.
std::int64_t write_upload(const std::string& session_id, const std::filesystem::path& target,
                          BodyStream& body, bool is_config,
                          const std::function<void(const std::filesystem::path& part)>& validate = {});

// The folder a task over the session's dataset should use and the number of files in it.
std::pair<std::filesystem::path, std::int64_t> dataset_upload_path(const std::string& session_id);

// The id of the session whose folder holds `path` (a manifest or dataset path a task names), when
// it lies in one, and that folder's path as tasks name it.
struct HoldingSession {
  std::string id;
  std::filesystem::path folder;
};
std::optional<HoldingSession> upload_session_holding(const std::filesystem::path& path);

// Removes every session folder not touched for BROWSER_UPLOAD_SESSION_TTL_SECONDS; answers how
// many were removed. Errors on one folder are ignored.
int cleanup_expired_sessions();

// Removes the temporary ".part" files that uploads cut off by an earlier stop of the program left
// behind, and the sessions and areas whose removal it cut short; call at start-up, before any
// upload can be written. Answers how many were removed.
int remove_stray_part_files();

// Adds the six browser-upload routes below "/api/v1/checkers/browser-upload-sessions".
// An uploaded manifest must load as an encrypted one under `sm4`.
void register_upload_routes(HttpApp& app, const core::Sm4Key& sm4);

}  // namespace corvane::api
