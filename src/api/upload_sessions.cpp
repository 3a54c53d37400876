#include "api/upload_sessions.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "core/logging.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "model/platform_manifest.h"
#include "store/task_store.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;

const std::string kSessions = std::string(kApiPrefix) + "/checkers/browser-upload-sessions";

constexpr const char* kInvalidSession = "无效的浏览器上传会话";
constexpr const char* kMissingSession = "浏览器上传会话不存在或已过期";
constexpr const char* kOutsideSession = "上传路径超出会话目录";
constexpr const char* kInvalidArea = "无效的上传区域";
constexpr const char* kBadConfigName = "配置文件必须是普通的 .enc 文件名";
constexpr const char* kBadRelativePath = "无效的数据集相对路径";
constexpr const char* kTargetBusy = "同一文件正在上传";
constexpr const char* kEmptyDataset = "上传的数据集为空";
constexpr const char* kNameConflict = "上传路径与已上传的文件或文件夹同名";
constexpr const char* kNameTooLong = "上传文件名或路径过长";
constexpr const char* kAreaCleared = "上传区域已被清空，本次上传已作废";
constexpr const char* kConfigArea = "config";
constexpr const char* kDatasetArea = "dataset";
constexpr std::size_t kIdLength = 32;
// A folder moved out of the way to be removed: "." + 32 hex digits + kRemovalSuffix, in the
// upload root.
constexpr std::string_view kRemovalSuffix = ".removing";
// Longest file or folder name, and longest target path, the file systems take.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxTargetPathBytes = 4000;

std::string file_limit_text(std::int64_t max_bytes) {
  return "单个上传文件不能超过 " + std::to_string(max_bytes) + " 字节";
}

std::string total_limit_text() {
  return "数据集总大小不能超过 " + std::to_string(core::settings().BROWSER_UPLOAD_MAX_TOTAL_BYTES) + " 字节";
}

std::string count_limit_text() {
  return "数据集文件数不能超过 " + std::to_string(core::settings().BROWSER_UPLOAD_MAX_FILES);
}

std::shared_ptr<spdlog::logger> upload_log() { return core::get_logger("corvane.api.upload_sessions"); }

bool is_session_id(std::string_view id) {
  return id.size() == kIdLength && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// 32 lower-case hexadecimal digits: a random UUID without its dashes.
std::string random_hex() {
  auto text = store::new_uuid();
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

// Our own temporary names, "." + target name + "." + 32 hex digits + ".part": never counted as
// uploaded files. A user's file that merely ends in ".part" is counted like any other.
bool is_part_file_name(const std::string& name) {
  constexpr std::size_t kTail = 1 + kIdLength + 5;  // "." + digits + ".part"
  if (name.size() < 1 + 1 + kTail || name.front() != '.') return false;
  const auto tail = std::string_view(name).substr(name.size() - kTail);
  return tail.front() == '.' && tail.substr(kTail - 5) == ".part" && is_session_id(tail.substr(1, kIdLength));
}

// A fresh temporary name beside `target`, within the 255 bytes a file name may have: a long
// target name is cut (at a character boundary) to make room for the tail. Built by appending to
// one string: GCC 12 at -O3 takes `"." + name` (a literal before a temporary string) for an
// overlapping copy (-Wrestrict).
fs::path part_path_of(const fs::path& target) {
  constexpr std::size_t kMaxKeptBytes = kMaxNameBytes - (1 + 1 + kIdLength + 5);
  auto target_name = target.filename().string();
  if (target_name.size() > kMaxKeptBytes) {
    auto cut = kMaxKeptBytes;
    while (cut > 0 && (static_cast<unsigned char>(target_name[cut]) & 0xC0) == 0x80) --cut;
    target_name.resize(cut);
  }
  std::string name(1, '.');
  name += target_name;
  name += '.';
  name += random_hex();
  name += ".part";
  return target.parent_path() / name;
}

// What one session's uploads occupy: a cache of the "dataset" area, rebuilt from the disk.
struct UploadUsage {
  std::int64_t total_bytes = 0;
  std::map<std::string, std::int64_t> file_sizes;  // resolved path text -> bytes
  std::set<std::string> active_targets;            // resolved path texts being written now
};

enum Area : std::size_t { kConfig = 0, kDataset = 1 };

// Every change to a session's folder tree (a folder or temporary file made, a file moved into
// place, an area or the session removed) happens under its lock, so that a reset or a deletion
// never races an upload's own steps. Writing the pieces of a body does not.
struct SessionState {
  std::mutex mutex;                    // guards the members below, the usage record and the folder tree
  std::shared_ptr<UploadUsage> usage;  // null until loaded, and again once forgotten
  // Per area, how many times it was emptied: an upload begun in an earlier generation of its
  // area never places its file.
  std::array<std::uint64_t, 2> generations{};
  int uploads = 0;                     // uploads (manifest or dataset file) being written now
  bool removed = false;                // the folder was deleted or swept
};

std::mutex g_guard;                                               // guards g_sessions
std::map<std::string, std::shared_ptr<SessionState>> g_sessions;  // session id -> its state

std::shared_ptr<SessionState> session_state(const std::string& id) {
  std::lock_guard lock(g_guard);
  auto& state = g_sessions[id];
  if (!state) state = std::make_shared<SessionState>();
  return state;
}

void forget_session(const std::string& id) {
  std::lock_guard lock(g_guard);
  g_sessions.erase(id);
}

fs::path upload_root() { return fs::weakly_canonical(fs::absolute(core::settings().BROWSER_UPLOAD_DIR)); }

bool is_removal_folder_name(const std::string& name) {
  return name.size() == 1 + kIdLength + kRemovalSuffix.size() && name.front() == '.' &&
         std::string_view(name).substr(1 + kIdLength) == kRemovalSuffix &&
         is_session_id(std::string_view(name).substr(1, kIdLength));
}

// Takes `folder` away at once: renamed to a fresh removal folder in the upload root, which
// remove_moved_folder() then deletes at leisure. Answers that folder, or "" when `folder` did not
// exist or had to be removed in place (a rename the system refused). Throws when it stays.
fs::path move_folder_away(const fs::path& folder) {
  std::string name(1, '.');
  name += random_hex();
  name += kRemovalSuffix;
  const auto away = upload_root() / name;
  std::error_code ec;
  fs::rename(folder, away, ec);
  if (!ec) return away;
  if (ec == std::errc::no_such_file_or_directory) return {};
  ec.clear();
  fs::remove_all(folder, ec);
  if (ec) throw fs::filesystem_error("cannot remove upload folder", folder, ec);
  return {};
}

// Deletes a folder that move_folder_away() took away; what cannot be deleted now is left to the
// next start (remove_stray_part_files).
void remove_moved_folder(const fs::path& away) {
  if (away.empty()) return;
  std::error_code ec;
  fs::remove_all(away, ec);
  if (ec) upload_log()->warn("upload folder not removed folder={} error={}", away.string(), ec.message());
}

// Removes the session's folder under its lock, so that no upload starts or completes meanwhile;
// with `only_if`, only when no upload is being written and `only_if` still holds. Answers whether
// it was removed; false with `ec` set when it could not be.
bool remove_session_folder(const std::string& id, const fs::path& folder, const std::function<bool()>& only_if,
                           std::error_code& ec) {
  const auto state = session_state(id);
  fs::path away;
  {
    std::lock_guard lock(state->mutex);
    if (only_if && (state->uploads > 0 || !only_if())) return false;
    try {
      away = move_folder_away(folder);
    } catch (const fs::filesystem_error& e) {
      ec = e.code();
      return false;
    }
    state->removed = true;
    state->usage.reset();
  }
  forget_session(id);
  remove_moved_folder(away);
  return true;
}

// Refuses a name or path the file system would refuse as too long.
void check_name_lengths(const fs::path& target) {
  if (target.native().size() > kMaxTargetPathBytes) throw BrowserUploadError(kNameTooLong);
  for (const auto& part : target) {
    if (part.native().size() > kMaxNameBytes) throw BrowserUploadError(kNameTooLong);
  }
}

// A dataset target clashing with what is uploaded already: a folder where the file would go, or a
// file where one of its folders would.
void check_name_conflicts(const fs::path& area, const fs::path& target) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(target, ec))) throw BrowserUploadError(kNameConflict, 409);
  for (auto folder = target.parent_path(); folder != area && folder.has_relative_path(); folder = folder.parent_path()) {
    const auto status = fs::symlink_status(folder, ec);
    if (fs::exists(status) && !fs::is_directory(status)) throw BrowserUploadError(kNameConflict, 409);
  }
}

// A file system failure while placing an upload: a name clash when another upload made a file
// where a folder goes or the reverse, else the failure itself.
[[noreturn]] void rethrow_placement_error(const fs::filesystem_error& e) {
  const auto code = e.code();
  if (code == std::errc::not_a_directory || code == std::errc::is_a_directory || code == std::errc::file_exists ||
      code == std::errc::directory_not_empty)
    throw BrowserUploadError(kNameConflict, 409);
  if (code == std::errc::filename_too_long) throw BrowserUploadError(kNameTooLong);
  throw;
}

bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// The session's folder; unless `creating`, it must exist as a real folder (not a link).
fs::path session_root(const std::string& id, bool creating = false) {
  if (!is_session_id(id)) throw BrowserUploadError(kInvalidSession);
  auto root = upload_root() / id;
  if (!creating && !is_real_directory(root)) throw BrowserUploadError(kMissingSession);
  return root;
}

// `path` with links followed and "." and ".." removed; it need not exist. A folder of it that a
// reset takes away while it is resolved only makes the resolution start again.
fs::path resolved_form(const fs::path& path) {
  std::error_code ec;
  for (int attempt = 1;; ++attempt) {
    auto resolved = fs::weakly_canonical(path, ec);
    if (!ec) return resolved;
    if (attempt == 5 || ec != std::errc::no_such_file_or_directory)
      throw fs::filesystem_error("cannot resolve upload path", path, ec);
  }
}

// `target` resolved (links followed, "." and ".." removed; it need not exist), refused unless it
// lies strictly inside the resolved session folder.
fs::path ensure_session_target(const fs::path& root, const fs::path& target) {
  const auto resolved_root = resolved_form(root);
  auto resolved = resolved_form(target);
  const auto [in_root, in_target] =
      std::mismatch(resolved_root.begin(), resolved_root.end(), resolved.begin(), resolved.end());
  if (in_root != resolved_root.end() || in_target == resolved.end())
    throw BrowserUploadError(kOutsideSession);
  return resolved;
}

void touch(const fs::path& folder) {
  std::error_code ec;
  fs::last_write_time(folder, fs::file_time_type::clock::now(), ec);
}

struct UploadedFile {
  fs::path path;
  std::int64_t size = 0;
};

// Every regular, non-link file below `area` apart from our temporary files.
std::vector<UploadedFile> uploaded_files(const fs::path& area) {
  std::vector<UploadedFile> files;
  if (!is_real_directory(area)) return files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(area, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    if (is_part_file_name(it->path().filename().string())) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    files.push_back({it->path(), static_cast<std::int64_t>(size)});
  }
  if (ec) throw fs::filesystem_error("cannot list uploaded files", area, ec);
  return files;
}

std::shared_ptr<UploadUsage> rebuild_usage(const fs::path& root) {
  auto usage = std::make_shared<UploadUsage>();
  for (const auto& file : uploaded_files(resolved_form(root) / kDatasetArea)) {
    usage->file_sizes[file.path.string()] = file.size;
    usage->total_bytes += file.size;
  }
  return usage;
}

// One upload being written in a session, from its start to its end. It belongs to the generation
// of its area that was current when it began: every step that changes the folder tree runs
// through under_lock(), which refuses with 410 once the session is gone or the area was emptied
// since (so nothing of an upload begun before a reset survives it). Counted while it lives, so
// that the sweep leaves the session alone.
class UploadTicket {
 public:
  UploadTicket(const std::string& session_id, const fs::path& root, Area area)
      : state_(session_state(session_id)), root_(root), area_(area) {
    std::lock_guard lock(state_->mutex);
    if (state_->removed || !is_real_directory(root_)) throw BrowserUploadError(kMissingSession);
    generation_ = state_->generations[area_];
    ++state_->uploads;
  }
  ~UploadTicket() {
    std::lock_guard lock(state_->mutex);
    --state_->uploads;
  }
  UploadTicket(const UploadTicket&) = delete;
  UploadTicket& operator=(const UploadTicket&) = delete;

  SessionState& state() { return *state_; }

  // Runs `step` under the session lock while the upload is still current; else throws 410.
  template <typename Step>
  void under_lock(Step&& step) {
    std::lock_guard lock(state_->mutex);
    if (const char* why = superseded_locked()) throw BrowserUploadError(why, 410);
    step();
  }

  // Why the upload can no longer place its file (the text of its 410 answer), or null.
  const char* superseded() {
    std::lock_guard lock(state_->mutex);
    return superseded_locked();
  }

 private:
  const char* superseded_locked() const {
    if (state_->removed || !is_real_directory(root_)) return kMissingSession;
    if (state_->generations[area_] != generation_) return kAreaCleared;
    return nullptr;
  }

  std::shared_ptr<SessionState> state_;
  fs::path root_;
  Area area_;
  std::uint64_t generation_ = 0;
};

// One dataset file's share of its session's usage while it is written: claimed (marked active,
// its earlier size taken off the total) on construction, grown per piece, and either kept by
// finish() or undone by release() so that the usage is as before the upload. Construction, add()
// and finish() run under the session lock (UploadTicket::under_lock); release() takes it itself.
// A claim holds the usage record it was made on: after a reset forgot that record, it changes
// only the forgotten one.
class UsageClaim {
 public:
  UsageClaim(SessionState& state, const fs::path& root, std::string key)
      : state_(state), key_(std::move(key)) {
    if (!state_.usage) state_.usage = rebuild_usage(root);
    usage_ = state_.usage;
    if (usage_->active_targets.count(key_) != 0) throw BrowserUploadError(kTargetBusy);
    if (const auto found = usage_->file_sizes.find(key_); found != usage_->file_sizes.end())
      previous_ = found->second;
    usage_->total_bytes -= previous_.value_or(0);
    usage_->file_sizes[key_] = 0;
    usage_->active_targets.insert(key_);
    if (static_cast<std::int64_t>(usage_->file_sizes.size()) > core::settings().BROWSER_UPLOAD_MAX_FILES) {
      undo();
      throw browser_upload_too_large(count_limit_text());
    }
  }
  ~UsageClaim() { release(); }
  UsageClaim(const UsageClaim&) = delete;
  UsageClaim& operator=(const UsageClaim&) = delete;

  // Counts one more piece; `written` is the file's size with it.
  void add(std::size_t size, std::int64_t written) {
    const auto bytes = static_cast<std::int64_t>(size);
    if (usage_->total_bytes + bytes > core::settings().BROWSER_UPLOAD_MAX_TOTAL_BYTES)
      throw browser_upload_too_large(total_limit_text());
    usage_->total_bytes += bytes;
    counted_ += bytes;
    usage_->file_sizes[key_] = written;
  }

  void finish() {
    usage_->active_targets.erase(key_);
    settled_ = true;
  }

  void release() {
    std::lock_guard lock(state_.mutex);
    if (!settled_) undo();
  }

 private:
  void undo() {  // with the session lock held
    usage_->total_bytes -= counted_;
    usage_->total_bytes += previous_.value_or(0);
    if (previous_)
      usage_->file_sizes[key_] = *previous_;
    else
      usage_->file_sizes.erase(key_);
    usage_->active_targets.erase(key_);
    settled_ = true;
  }

  SessionState& state_;  // outlived by the ticket that holds it
  std::shared_ptr<UploadUsage> usage_;
  std::string key_;
  std::optional<std::int64_t> previous_;
  std::int64_t counted_ = 0;
  bool settled_ = false;
};

// The hidden temporary file beside `target`: made by the constructor, moved over the target by
// place() (under the session lock), removed otherwise.
class PartFile {
 public:
  explicit PartFile(fs::path target)
      : target_(std::move(target)), path_(part_path_of(target_)), file_(path_) {}
  ~PartFile() { remove(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  core::platform::ReceivingFile& file() { return file_; }
  const fs::path& path() const { return path_; }

  // Closes the file; throws when the system reports a write error.
  void close() { file_.close(); }

  // Moves the closed file over the target in one rename.
  void place() {
    fs::rename(path_, target_);
    placed_ = true;
  }

  // Closes and deletes the file unless it was placed. After a reset moved it away, its path
  // names nothing and the removal of that folder takes it.
  void remove() {
    try {
      file_.close();
    } catch (const std::system_error&) {  // the file goes anyway
    }
    if (placed_) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }

 private:
  fs::path target_;
  fs::path path_;
  core::platform::ReceivingFile file_;
  bool placed_ = false;
};

template <typename Call>
auto answer_upload_errors(Call&& call) {
  try {
    return call();
  } catch (const BrowserUploadError& e) {
    throw HttpError(e.status(), e.what());
  }
}

// An error's text for the client: a file system error without its paths, and the folders of
// this program's data cut out of any other text.
std::string without_server_paths(const std::exception& e) {
  if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e)) return fs_error->code().message();
  std::string text = e.what();
  const auto& settings = core::settings();
  for (const fs::path& folder : {upload_root(), settings.APP_DATA_DIR}) {
    const auto prefix = folder.string();
    if (prefix.size() < 2) continue;
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
      // The rest of the path goes too, up to the next blank or quote.
      auto stop = text.find_first_of(" \t\"'", at);
      if (stop == std::string::npos) stop = text.size();
      const auto name = fs::path(text.substr(at, stop - at)).filename().string();
      text.replace(at, stop - at, name);
      at += name.size();
    }
  }
  return text;
}

Json ok_answer() {
  Json answer = Json::object();
  answer["ok"] = true;
  return answer;
}

}  // namespace

BrowserUploadError browser_upload_too_large(const std::string& message) {
  return BrowserUploadError(message, 413);
}

std::string create_upload_session() {
  cleanup_expired_sessions();
  const auto id = random_hex();
  const auto root = session_root(id, true);
  fs::create_directories(root.parent_path());
  if (!fs::create_directory(root))
    throw std::runtime_error("upload session folder exists already: " + root.string());
  const auto state = session_state(id);
  {
    std::lock_guard lock(state->mutex);
    state->usage = std::make_shared<UploadUsage>();
  }
  upload_log()->info("browser upload session created session={}", id);
  return id;
}

void delete_upload_session(const std::string& session_id) {
  const auto root = session_root(session_id);
  std::error_code ec;
  if (!remove_session_folder(session_id, root, {}, ec)) throw fs::filesystem_error("cannot remove upload session", ec);
  upload_log()->info("browser upload session deleted session={}", session_id);
}

void reset_upload_area(const std::string& session_id, const std::string& area) {
  if (area != kConfigArea && area != kDatasetArea) throw BrowserUploadError(kInvalidArea);
  const auto root = session_root(session_id);
  const auto folder = root / area;
  const Area which = area == kConfigArea ? kConfig : kDataset;
  const auto state = session_state(session_id);
  fs::path away;
  {
    // Uploads begun before this point no longer place their files, and what they wrote so far
    // leaves with the old folder; the new one is made before any upload can write again.
    std::lock_guard lock(state->mutex);
    if (state->removed || !is_real_directory(root)) throw BrowserUploadError(kMissingSession);
    ++state->generations[which];
    if (which == kDataset) state->usage.reset();
    away = move_folder_away(folder);
    std::error_code ec;
    fs::create_directory(folder, ec);
    if (ec) throw fs::filesystem_error("cannot make upload area", folder, ec);
    touch(root);
  }
  remove_moved_folder(away);
}

fs::path config_upload_target(const std::string& session_id, const std::string& filename) {
  const auto root = session_root(session_id);
  const auto cut = filename.find_last_of("/\\");
  const auto name = cut == std::string::npos ? filename : filename.substr(cut + 1);
  if (name.empty() || core::ascii_lower(name) != core::ascii_lower(filename) ||
      name.find('\0') != std::string::npos || core::ascii_lower(core::name_extension(name)) != ".enc")
    throw BrowserUploadError(kBadConfigName);
  check_name_lengths(root / kConfigArea / name);
  return ensure_session_target(root, root / kConfigArea / name);
}

fs::path dataset_upload_target(const std::string& session_id, const std::string& relative_path) {
  const auto root = session_root(session_id);
  std::string text = relative_path;
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty() || text.front() == '/') throw BrowserUploadError(kBadRelativePath);
  fs::path target = root / kDatasetArea;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const auto part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find_first_of(std::string(":\0", 2)) != std::string::npos)
      throw BrowserUploadError(kBadRelativePath);
    target /= part;
    any = true;
  }
  if (!any) throw BrowserUploadError(kBadRelativePath);
  check_name_lengths(target);
  auto resolved = ensure_session_target(root, target);
  check_name_conflicts(resolved_form(root / kDatasetArea), resolved);
  return resolved;
}

std::int64_t write_upload(const std::string& session_id, const fs::path& target, BodyStream& body,
                          bool is_config, const std::function<void(const fs::path& part)>& validate) {
  const auto root = session_root(session_id);
  const auto resolved = ensure_session_target(root, target);
  UploadTicket ticket(session_id, root, is_config ? kConfig : kDataset);
  const std::int64_t limit = is_config ? kConfigMaxBytes : core::settings().BROWSER_UPLOAD_MAX_FILE_BYTES;
  std::optional<UsageClaim> claim;
  std::optional<PartFile> part;
  try {
    ticket.under_lock([&] {
      if (!is_config) claim.emplace(ticket.state(), root, resolved.string());
      fs::create_directories(resolved.parent_path());
      part.emplace(resolved);
    });
  } catch (const fs::filesystem_error& e) {
    rethrow_placement_error(e);
  }
  std::int64_t written = 0;
  // Undoes the upload at once, so that the target is free again while the rest of the body drains.
  const auto abandon = [&] {
    part->remove();
    if (claim) claim->release();
  };
  try {
    try {
      const bool complete = body.read_into(part->file(), [&](std::size_t size) {
        try {
          written += static_cast<std::int64_t>(size);
          if (written > limit) throw browser_upload_too_large(file_limit_text(limit));
          // Also stops an upload whose area was emptied meanwhile before the rest of it is stored.
          ticket.under_lock([&] {
            if (claim) claim->add(size, written);
          });
        } catch (...) {
          abandon();
          throw;
        }
      });
      if (!complete) throw std::runtime_error("upload body ended before its announced end");
      part->close();
      if (validate) validate(part->path());
      ticket.under_lock([&] {
        part->place();
        if (claim) claim->finish();
      });
    } catch (const BrowserUploadError&) {
      throw;
    } catch (const std::exception&) {
      // A reset or a deletion that took the file away is the cause of whatever failed after it.
      if (const char* why = ticket.superseded()) throw BrowserUploadError(why, 410);
      throw;
    }
  } catch (const std::exception& e) {
    abandon();
    upload_log()->warn("upload failed session={} target={} bytes={} error={}", session_id, resolved.string(),
                       written, e.what());
    if (const auto* placement = dynamic_cast<const fs::filesystem_error*>(&e)) rethrow_placement_error(*placement);
    throw;
  }
  touch(root);
  return written;
}

std::pair<fs::path, std::int64_t> dataset_upload_path(const std::string& session_id) {
  const auto root = session_root(session_id);
  const auto area = root / kDatasetArea;
  if (!is_real_directory(area)) throw BrowserUploadError(kEmptyDataset);
  const auto resolved_area = ensure_session_target(root, area);
  std::vector<UploadedFile> files;
  {
    // One generation of the area: a reset does not change the tree while it is listed.
    const auto state = session_state(session_id);
    std::lock_guard lock(state->mutex);
    files = uploaded_files(resolved_area);
  }
  if (files.empty()) throw BrowserUploadError(kEmptyDataset);
  const auto& settings = core::settings();
  if (static_cast<std::int64_t>(files.size()) > settings.BROWSER_UPLOAD_MAX_FILES)
    throw browser_upload_too_large(count_limit_text());
  std::int64_t total = 0;
  for (const auto& file : files) total += file.size;
  if (total > settings.BROWSER_UPLOAD_MAX_TOTAL_BYTES) throw browser_upload_too_large(total_limit_text());
  // One first folder shared by every file (none lying directly in the area) is the dataset root.
  std::optional<fs::path> common;
  for (const auto& file : files) {
    const auto relative = file.path.lexically_relative(resolved_area);
    auto first = relative.begin();
    if (std::next(first) == relative.end() || (common && *common != *first)) {
      common.reset();
      break;
    }
    common = *first;
  }
  return {common ? resolved_area / *common : resolved_area, static_cast<std::int64_t>(files.size())};
}

std::optional<HoldingSession> upload_session_holding(const fs::path& path) {
  std::error_code ec;
  const auto root = upload_root();
  const auto resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  const auto [in_root, in_path] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (in_root != root.end() || in_path == resolved.end() || !is_session_id(in_path->string())) return std::nullopt;
  return HoldingSession{in_path->string(), root / *in_path};
}

int cleanup_expired_sessions() {
  const auto ttl = core::settings().BROWSER_UPLOAD_SESSION_TTL_SECONDS;
  const auto now = fs::file_time_type::clock::now();
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(upload_root(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto name = it->path().filename().string();
    if (!is_session_id(name) || !fs::is_directory(it->symlink_status(entry_ec))) continue;
    const auto expired = [&] {
      std::error_code time_ec;
      const auto modified = fs::last_write_time(it->path(), time_ec);
      return !time_ec && std::chrono::duration_cast<std::chrono::seconds>(now - modified).count() > ttl;
    };
    if (!expired()) continue;
    // Judged again under the session's lock: an upload that completed meanwhile has renewed the
    // folder, and one being written (which may take longer than the time-to-live) keeps it.
    if (remove_session_folder(name, it->path(), expired, entry_ec)) ++removed;
  }
  if (removed > 0) upload_log()->info("expired browser upload sessions removed count={}", removed);
  return removed;
}

int remove_stray_part_files() {
  int removed = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(upload_root(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_symlink(entry_ec)) continue;
    // A session or area whose removal an earlier stop cut short: all of it goes.
    if (it.depth() == 0 && it->is_directory(entry_ec) && is_removal_folder_name(it->path().filename().string())) {
      it.disable_recursion_pending();
      if (fs::remove_all(it->path(), entry_ec) != static_cast<std::uintmax_t>(-1) && !entry_ec) ++removed;
      continue;
    }
    if (!it->is_regular_file(entry_ec)) continue;
    if (!is_part_file_name(it->path().filename().string())) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  if (removed > 0) upload_log()->info("unfinished browser uploads removed count={}", removed);
  return removed;
}

void register_upload_routes(HttpApp& app, const core::Sm4Key& sm4) {
  // Streamed, so that a stray body is thrown away piece by piece rather than held in memory.
  app.post_streamed(kSessions, [](const httplib::Request&, httplib::Response& res, BodyStream&) {
    Json answer = Json::object();
    answer["session_id"] = create_upload_session();
    send_json(res, 200, answer);
  });

  app.del(kSessions + "/([^/]+)", [](const httplib::Request& req, httplib::Response& res) {
    answer_upload_errors([&] { delete_upload_session(req.matches[1]); });
    send_json(res, 200, ok_answer());
  });

  app.del(kSessions + "/([^/]+)/([^/]+)", [](const httplib::Request& req, httplib::Response& res) {
    const std::string area = req.matches[2];
    if (area != kConfigArea && area != kDatasetArea)
      throw ValidationError(std::vector<ValidationIssue>{
          {{"path", "area"}, "value is not a valid enumeration member; permitted: 'config', 'dataset'"}});
    answer_upload_errors([&] { reset_upload_area(req.matches[1], area); });
    send_json(res, 200, ok_answer());
  });

  app.put_streamed(kSessions + "/([^/]+)/config",
                   [sm4](const httplib::Request& req, httplib::Response& res, BodyStream& body) {
                     QueryReader query(req);
                     const auto filename = query.text("filename");
                     query.finish();
                     const std::string session_id = req.matches[1];
                     fs::path target;
                     std::int64_t size = 0;
                     try {
                       target = config_upload_target(session_id, filename);
                       // The manifest must load before it replaces one stored earlier under its name.
                       size = write_upload(session_id, target, body, true, [&sm4](const fs::path& part) {
                         model::load_encrypted_platform_config(part, sm4);
                       });
                     } catch (const BrowserUploadError& e) {
                       throw HttpError(e.status(), e.what());
                     } catch (const std::exception& e) {
                       throw HttpError(400, std::string("配置文件解析失败: ") + without_server_paths(e));
                     }
                     Json answer = ok_answer();
                     answer["path"] = target.string();
                     answer["name"] = target.filename().string();
                     answer["size"] = size;
                     send_json(res, 200, answer);
                   });

  app.put_streamed(kSessions + "/([^/]+)/dataset",
                   [](const httplib::Request& req, httplib::Response& res, BodyStream& body) {
                     QueryReader query(req);
                     const auto relative_path = query.text("relative_path");
                     query.finish();
                     const std::string session_id = req.matches[1];
                     const auto size = answer_upload_errors([&] {
                       const auto target = dataset_upload_target(session_id, relative_path);
                       return write_upload(session_id, target, body, false);
                     });
                     Json answer = ok_answer();
                     answer["size"] = size;
                     send_json(res, 200, answer);
                   });

  app.get(kSessions + "/([^/]+)/dataset", [](const httplib::Request& req, httplib::Response& res) {
    const auto [root, count] = answer_upload_errors([&] { return dataset_upload_path(req.matches[1]); });
    Json answer = ok_answer();
    answer["path"] = root.string();
    answer["name"] = root.filename().string();
    answer["file_count"] = count;
    send_json(res, 200, answer);
  });
}

}  // namespace corvane::api
