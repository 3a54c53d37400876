/*
 * Keeps the upload limits and each session's record of what its dataset area holds. uploaded_files
 * walks the area recursively and keeps regular, non-link, non-part files. rebuild_usage sums those
 * into a fresh UploadUsage keyed by path text. check_dataset_limits tests a listed dataset against
 * the count and total limits. A UsageClaim reserves one target in the shared record: the
 * constructor takes the file's old size off the total and marks it active, add() grows the total
 * piece by piece, finish() keeps the result, and release() (also run by the destructor) undoes an
 * unfinished claim.
 */
#include "api/upload_quota.h"

#include <system_error>
#include <utility>

#include "api/upload_error.h"
#include "api/upload_paths.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;

// The refusal text used when the same key is already active in the session's record.
constexpr const char* kTargetBusy = "同一文件正在上传";

}  // namespace

core::Json upload_limits_json(const UploadConfig& config) {
  core::Json limits = core::Json::object();
  limits["max_file_bytes"] = config.max_file_bytes;
  limits["max_total_bytes"] = config.max_total_bytes;
  limits["max_files"] = config.max_files;
  limits["max_manifest_bytes"] = kConfigMaxBytes;
  return limits;
}

std::string file_limit_text(std::int64_t max_bytes) {
  return "单个上传文件不能超过 " + std::to_string(max_bytes) + " 字节";
}

std::string total_limit_text(std::int64_t max_bytes) {
  return "数据集总大小不能超过 " + std::to_string(max_bytes) + " 字节";
}

std::string count_limit_text(std::int64_t max_files) {
  return "数据集文件数不能超过 " + std::to_string(max_files);
}

std::vector<UploadedFile> uploaded_files(const fs::path& area) {
  std::vector<UploadedFile> files;
  // An area that is missing or is not a real directory gives an empty list, not an error.
  if (!is_real_directory(area)) return files;
  std::error_code ec;
  // An error on the iterator ends the walk and is thrown after the loop. An error on a single
  // entry only skips that entry.
  for (fs::recursive_directory_iterator it(area, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    // is_regular_file follows links, so the separate is_symlink test is what drops a link that
    // points to a regular file.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    // Part files of uploads still running or crashed are not counted. The test's 100-byte
    // ".y.bin.<id>.part" file would otherwise fill a 25-byte quota.
    if (is_part_file_name(it->path().filename().string())) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    files.push_back({it->path(), static_cast<std::int64_t>(size)});
  }
  if (ec) throw fs::filesystem_error("cannot list uploaded files", area, ec);
  return files;
}

std::shared_ptr<UploadUsage> rebuild_usage(const fs::path& session) {
  auto usage = std::make_shared<UploadUsage>();
  // The keys are path texts under the session's resolved form, so a claim has to use the same form
  // for its key to match an existing file.
  for (const auto& file : uploaded_files(resolved_form(session) / kDatasetArea)) {
    usage->file_sizes[file.path.string()] = file.size;
    usage->total_bytes += file.size;
  }
  return usage;
}

void check_dataset_limits(const std::vector<UploadedFile>& files, const UploadConfig& config) {
  // The comparison is strict, so a dataset of exactly max_files files passes.
  if (static_cast<std::int64_t>(files.size()) > config.max_files)
    throw browser_upload_too_large(count_limit_text(config.max_files));
  std::int64_t total = 0;
  for (const auto& file : files) total += file.size;
  if (total > config.max_total_bytes) throw browser_upload_too_large(total_limit_text(config.max_total_bytes));
}

UsageClaim::UsageClaim(std::mutex& session_mutex, std::shared_ptr<UploadUsage>& usage, const fs::path& session,
                       std::string key, const UploadConfig& config)
    : mutex_(session_mutex), key_(std::move(key)), max_total_bytes_(config.max_total_bytes) {
  // A missing record is rebuilt from the disk and stored back through the reference. Every later
  // claim on the session then shares this one record.
  if (!usage) usage = rebuild_usage(session);
  usage_ = usage;
  // This check runs before anything changes, so a refused second writer leaves the record
  // untouched.
  if (usage_->active_targets.count(key_) != 0) throw BrowserUploadError(kTargetBusy);
  if (const auto found = usage_->file_sizes.find(key_); found != usage_->file_sizes.end())
    previous_ = found->second;
  // Replacing a file frees its old size first. Example from the tests: the total is 20 with c.txt
  // at 10. A claim on c.txt drops the total to 10, so a new 10-byte c.txt fits under a limit of
  // 25.
  usage_->total_bytes -= previous_.value_or(0);
  // A new key adds an entry at 0, so the count check below includes it. Replacing an existing key
  // leaves the count unchanged.
  usage_->file_sizes[key_] = 0;
  usage_->active_targets.insert(key_);
  // With max_files 3 and three files stored, a fourth key makes 4 > 3. undo() then removes the
  // entry and the active mark before the throw, even for an empty upload.
  if (static_cast<std::int64_t>(usage_->file_sizes.size()) > config.max_files) {
    undo();
    throw browser_upload_too_large(count_limit_text(config.max_files));
  }
}

void UsageClaim::add(std::size_t size, std::int64_t written) {
  const auto bytes = static_cast<std::int64_t>(size);
  // The total is checked before it is raised, so a refused piece leaves it unchanged. counted_
  // holds only accepted bytes, which is what undo() takes back.
  if (usage_->total_bytes + bytes > max_total_bytes_) throw browser_upload_too_large(total_limit_text(max_total_bytes_));
  usage_->total_bytes += bytes;
  counted_ += bytes;
  // The file's entry is set to the running size, not summed, because `written` already includes
  // the earlier pieces.
  usage_->file_sizes[key_] = written;
}

void UsageClaim::finish() {
  // The grown total and size stay in the record, and the later release() from the destructor does
  // nothing.
  usage_->active_targets.erase(key_);
  settled_ = true;
}

void UsageClaim::release() {
  // The destructor runs this too, so a claim left by an exception still gives its bytes back.
  // settled_ keeps a second call from undoing twice.
  std::lock_guard lock(mutex_);
  if (!settled_) undo();
}

void UsageClaim::undo() {
  // Example: previous 10 and 8 bytes counted. The claim took the total 10 down and 8 up; undo
  // takes 8 off and adds 10 back, restoring the total.
  usage_->total_bytes -= counted_;
  usage_->total_bytes += previous_.value_or(0);
  if (previous_)
    usage_->file_sizes[key_] = *previous_;
  else
    usage_->file_sizes.erase(key_);
  usage_->active_targets.erase(key_);
  settled_ = true;
}

}  // namespace corvane::api
