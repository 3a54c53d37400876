#include "api/upload_sessions.h"

#include <array>
#include <chrono>
#include <system_error>
#include <vector>

#include "core/logging.h"
#include "core/platform/receiving_file.h"

namespace corvane::api {

namespace fs = std::filesystem;

enum Area : std::size_t { kConfig = 0, kDataset = 1 };

// Every change to a session's folder tree (a folder or temporary file made, a file moved into
// place, an area or the session removed) happens under its lock, so that a reset or a deletion
// never races an upload's own steps. Writing the pieces of a body does not.
struct UploadRegistry::SessionState {
  std::mutex mutex;                    // guards the members below, the usage record and the folder tree
  std::shared_ptr<UploadUsage> usage;  // null until loaded, and again once forgotten
  // Per area, how many times it was emptied: an upload begun in an earlier generation of its
  // area never places its file.
  std::array<std::uint64_t, 2> generations{};
  int uploads = 0;                     // uploads (manifest or dataset file) being written now
  bool removed = false;                // the folder was deleted or swept
};

namespace {

using SessionState = UploadRegistry::SessionState;

constexpr const char* kInvalidArea = "无效的上传区域";
constexpr const char* kEmptyDataset = "上传的数据集为空";
constexpr const char* kAreaCleared = "上传区域已被清空，本次上传已作废";

std::shared_ptr<spdlog::logger> upload_log() { return core::get_logger("corvane.api.upload_sessions"); }

// Deletes a folder that move_folder_away() took away; what cannot be deleted now is left to the
// next start (remove_stray_part_files).
void remove_moved_folder(const fs::path& away) {
  if (away.empty()) return;
  std::error_code ec;
  fs::remove_all(away, ec);
  if (ec) upload_log()->warn("upload folder not removed folder={} error={}", away.string(), ec.message());
}

void touch(const fs::path& folder) {
  std::error_code ec;
  fs::last_write_time(folder, fs::file_time_type::clock::now(), ec);
}

// One upload being written in a session, from its start to its end. It belongs to the generation
// of its area that was current when it began: every step that changes the folder tree runs
// through under_lock(), which refuses with 410 once the session is gone or the area was emptied
// since (so nothing of an upload begun before a reset survives it). Counted while it lives, so
// that the sweep leaves the session alone.
class UploadTicket {
 public:
  UploadTicket(std::shared_ptr<SessionState> state, const fs::path& root, Area area)
      : state_(std::move(state)), root_(root), area_(area) {
    std::lock_guard lock(state_->mutex);
    if (state_->removed || !is_real_directory(root_)) throw BrowserUploadError(kMissingSessionText);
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
    if (state_->removed || !is_real_directory(root_)) return kMissingSessionText;
    if (state_->generations[area_] != generation_) return kAreaCleared;
    return nullptr;
  }

  std::shared_ptr<SessionState> state_;
  fs::path root_;
  Area area_;
  std::uint64_t generation_ = 0;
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

}  // namespace

UploadRegistry::UploadRegistry(UploadConfig config) : config_(std::move(config)) {}

std::shared_ptr<SessionState> UploadRegistry::session_state(const std::string& id) {
  std::lock_guard lock(guard_);
  auto& state = sessions_[id];
  if (!state) state = std::make_shared<SessionState>();
  return state;
}

void UploadRegistry::forget_session(const std::string& id) {
  std::lock_guard lock(guard_);
  sessions_.erase(id);
}

// Takes `folder` away at once: renamed to a fresh removal folder in the upload root, which
// remove_moved_folder() then deletes at leisure. Answers that folder, or "" when `folder` did not
// exist or had to be removed in place (a rename the system refused). Throws when it stays.
fs::path UploadRegistry::move_folder_away(const fs::path& folder) const {
  const auto away = root() / removal_folder_name();
  std::error_code ec;
  fs::rename(folder, away, ec);
  if (!ec) return away;
  if (ec == std::errc::no_such_file_or_directory) return {};
  ec.clear();
  fs::remove_all(folder, ec);
  if (ec) throw fs::filesystem_error("cannot remove upload folder", folder, ec);
  return {};
}

// Removes the session's folder under its lock, so that no upload starts or completes meanwhile;
// with `only_if`, only when no upload is being written and `only_if` still holds. Answers whether
// it was removed; false with `ec` set when it could not be.
bool UploadRegistry::remove_session_folder(const std::string& id, const fs::path& folder,
                                           const std::function<bool()>& only_if, std::error_code& ec) {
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

std::string UploadRegistry::create_upload_session() {
  cleanup_expired_sessions();
  const auto id = random_hex();
  const auto folder = session_root(root(), id, true);
  fs::create_directories(folder.parent_path());
  if (!fs::create_directory(folder))
    throw std::runtime_error("upload session folder exists already: " + folder.string());
  const auto state = session_state(id);
  {
    std::lock_guard lock(state->mutex);
    state->usage = std::make_shared<UploadUsage>();
  }
  upload_log()->info("browser upload session created session={}", id);
  return id;
}

void UploadRegistry::delete_upload_session(const std::string& session_id) {
  const auto folder = session_root(root(), session_id);
  std::error_code ec;
  if (!remove_session_folder(session_id, folder, {}, ec)) throw fs::filesystem_error("cannot remove upload session", ec);
  upload_log()->info("browser upload session deleted session={}", session_id);
}

void UploadRegistry::reset_upload_area(const std::string& session_id, const std::string& area) {
  if (area != kConfigArea && area != kDatasetArea) throw BrowserUploadError(kInvalidArea);
  const auto session = session_root(root(), session_id);
  const auto folder = session / area;
  const Area which = area == kConfigArea ? kConfig : kDataset;
  const auto state = session_state(session_id);
  fs::path away;
  {
    // Uploads begun before this point no longer place their files, and what they wrote so far
    // leaves with the old folder; the new one is made before any upload can write again.
    std::lock_guard lock(state->mutex);
    if (state->removed || !is_real_directory(session)) throw BrowserUploadError(kMissingSessionText);
    ++state->generations[which];
    if (which == kDataset) state->usage.reset();
    away = move_folder_away(folder);
    std::error_code ec;
    fs::create_directory(folder, ec);
    if (ec) throw fs::filesystem_error("cannot make upload area", folder, ec);
    touch(session);
  }
  remove_moved_folder(away);
}

fs::path UploadRegistry::config_upload_target(const std::string& session_id, const std::string& filename) const {
  return config_target_in(session_root(root(), session_id), filename);
}

fs::path UploadRegistry::dataset_upload_target(const std::string& session_id,
                                               const std::string& relative_path) const {
  return dataset_target_in(session_root(root(), session_id), relative_path);
}

std::int64_t UploadRegistry::write_upload(const std::string& session_id, const fs::path& target, BodyStream& body,
                                          bool is_config, const std::function<void(const fs::path& part)>& validate) {
  const auto session = session_root(root(), session_id);
  const auto resolved = ensure_session_target(session, target);
  UploadTicket ticket(session_state(session_id), session, is_config ? kConfig : kDataset);
  const std::int64_t limit = is_config ? kConfigMaxBytes : config_.max_file_bytes;
  std::optional<UsageClaim> claim;
  std::optional<PartFile> part;
  try {
    ticket.under_lock([&] {
      if (!is_config) claim.emplace(ticket.state().mutex, ticket.state().usage, session, resolved.string(), config_);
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
  touch(session);
  return written;
}

std::pair<fs::path, std::int64_t> UploadRegistry::dataset_upload_path(const std::string& session_id) {
  const auto session = session_root(root(), session_id);
  const auto area = session / kDatasetArea;
  if (!is_real_directory(area)) throw BrowserUploadError(kEmptyDataset);
  const auto resolved_area = ensure_session_target(session, area);
  std::vector<UploadedFile> files;
  {
    // One generation of the area: a reset does not change the tree while it is listed.
    const auto state = session_state(session_id);
    std::lock_guard lock(state->mutex);
    files = uploaded_files(resolved_area);
  }
  if (files.empty()) throw BrowserUploadError(kEmptyDataset);
  check_dataset_limits(files, config_);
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

std::optional<HoldingSession> UploadRegistry::upload_session_holding(const fs::path& path) const {
  return session_holding(root(), path);
}

int UploadRegistry::cleanup_expired_sessions() {
  const auto ttl = config_.session_ttl_seconds;
  const auto now = fs::file_time_type::clock::now();
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(root(), ec), end; !ec && it != end; it.increment(ec)) {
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

int UploadRegistry::remove_stray_part_files() {
  int removed = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root(), ec), end; !ec && it != end; it.increment(ec)) {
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

}  // namespace corvane::api
