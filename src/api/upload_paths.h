// The path rules of the browser uploads: which names are session ids, where a session's folder
// and an upload's target lie below the upload root (a plain ".enc" name in the "config" area, a
// relative path without ".." or a drive in the "dataset" area, never outside the session folder,
// no name longer than the file systems take), and the reserved names of this program's own
// temporary files and of folders being removed. Pure functions over paths and the file system;
// every one is thread-safe. Refusals throw BrowserUploadError with the text shown to the user.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/upload_error.h"

namespace corvane::api {

// The two areas of a session folder.
inline constexpr const char* kConfigArea = "config";
inline constexpr const char* kDatasetArea = "dataset";
// A session id: this many lower-case hexadecimal digits.
inline constexpr std::size_t kSessionIdLength = 32;

// Why a session cannot be used any more (or never existed): the text of its refusal.
inline constexpr const char* kMissingSessionText = "浏览器上传会话不存在或已过期";

// The upload folder in its resolved form: every session folder lies directly below it.
std::filesystem::path upload_root(const std::filesystem::path& upload_dir);

bool is_session_id(std::string_view id);

// 32 lower-case hexadecimal digits: a random UUID without its dashes.
std::string random_hex();

// Our own temporary names, "." + target name + "." + 32 hex digits + ".part": never counted as
// uploaded files. A user's file that merely ends in ".part" is counted like any other.
bool is_part_file_name(const std::string& name);
// A fresh temporary name beside `target`, within the 255 bytes a file name may have.
std::filesystem::path part_path_of(const std::filesystem::path& target);

// A folder moved out of the way to be removed: "." + 32 hex digits + ".removing", in the upload
// root. A fresh such name, and whether `name` is one.
std::string removal_folder_name();
bool is_removal_folder_name(const std::string& name);

// Whether `path` is a folder and not a link to one.
bool is_real_directory(const std::filesystem::path& path);

// The folder of session `id` below `root` (from upload_root()); unless `creating`, it must exist
// as a real folder (not a link).
std::filesystem::path session_root(const std::filesystem::path& root, const std::string& id, bool creating = false);

// `path` with links followed and "." and ".." removed; it need not exist. A folder of it that a
// reset takes away while it is resolved only makes the resolution start again.
std::filesystem::path resolved_form(const std::filesystem::path& path);

// `target` resolved (links followed, "." and ".." removed; it need not exist), refused unless it
// lies strictly inside the resolved session folder `session`.
std::filesystem::path ensure_session_target(const std::filesystem::path& session,
                                            const std::filesystem::path& target);

// Where an uploaded manifest named `filename` (a plain "*.enc" name) goes in `session`, resolved.
std::filesystem::path config_target_in(const std::filesystem::path& session, const std::string& filename);
// Where the dataset file at `relative_path` ("/" or "\" separated, no "..", no drive) goes in
// `session`, resolved; refused as a name clash when a folder stands there or a file stands where
// one of its folders goes.
std::filesystem::path dataset_target_in(const std::filesystem::path& session, const std::string& relative_path);

// A file system failure while placing an upload: a name clash when another upload made a file
// where a folder goes or the reverse, else the failure itself.
[[noreturn]] void rethrow_placement_error(const std::filesystem::filesystem_error& e);

// The id of the session whose folder holds `path` (a manifest or dataset path a task names), when
// it lies in one below `root` (from upload_root()), and that folder's path as tasks name it.
struct HoldingSession {
  std::string id;
  std::filesystem::path folder;
};
std::optional<HoldingSession> session_holding(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace corvane::api
