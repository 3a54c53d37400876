/*
 * Implements the upload path rules as free functions over paths and the file system. A requested
 * name is first checked for its form and length. resolved_form then resolves it with links
 * followed, and ensure_session_target keeps it strictly inside the session folder; dataset targets
 * also pass a name-clash test against what is already uploaded. Temporary part files and folders
 * awaiting removal get fresh random hex names, which the matching predicates recognise by their
 * exact shape. rethrow_placement_error turns file system errors met while placing a file into the
 * BrowserUploadError shown to the user.
 */
#include "api/upload_paths.h"

#include <algorithm>
#include <system_error>

#include "core/platform/file_names.h"
#include "core/text_util.h"
#include "store/task_store.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInvalidSession = "无效的浏览器上传会话";
constexpr const char* kOutsideSession = "上传路径超出会话目录";
constexpr const char* kBadConfigName = "配置文件必须是普通的 .enc 文件名";
constexpr const char* kBadRelativePath = "无效的数据集相对路径";
constexpr const char* kNameConflict = "上传路径与已上传的文件或文件夹同名";
constexpr const char* kNameTooLong = "上传文件名或路径过长";
constexpr std::size_t kIdLength = kSessionIdLength;
constexpr std::string_view kRemovalSuffix = ".removing";
// Longest file or folder name, and longest target path, the file systems take.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxTargetPathBytes = 4000;

// Refuses a name or path the file system would refuse as too long.
void check_name_lengths(const fs::path& target) {
  // The whole native path is measured first, then each component; a 300-byte file name is refused
  // even when the full path is short.
  if (target.native().size() > kMaxTargetPathBytes) throw BrowserUploadError(kNameTooLong);
  for (const auto& part : target) {
    if (part.native().size() > kMaxNameBytes) throw BrowserUploadError(kNameTooLong);
  }
}

// A dataset target clashing with what is uploaded already: a folder where the file would go, or a
// file where one of its folders would.
void check_name_conflicts(const fs::path& area, const fs::path& target) {
  std::error_code ec;
  // symlink_status does not follow links and a missing path is no folder, so only a real folder
  // already standing at the target clashes.
  if (fs::is_directory(fs::symlink_status(target, ec))) throw BrowserUploadError(kNameConflict, 409);
  // Walks up from the target's parent until it reaches the dataset area or the path's root. Any
  // existing non-folder on the way is a clash, e.g. a file a.txt when the target is a.txt/b.txt.
  for (auto folder = target.parent_path(); folder != area && folder.has_relative_path(); folder = folder.parent_path()) {
    const auto status = fs::symlink_status(folder, ec);
    if (fs::exists(status) && !fs::is_directory(status)) throw BrowserUploadError(kNameConflict, 409);
  }
}

}  // namespace

fs::path upload_root(const fs::path& upload_dir) { return fs::weakly_canonical(fs::absolute(upload_dir)); }

bool is_session_id(std::string_view id) {
  // Exactly 32 characters from 0-9 and a-f; upper-case hex is refused, so ids compare as plain
  // strings.
  return id.size() == kIdLength && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string random_hex() {
  auto text = store::new_uuid();
  // A UUID's 36 characters less its 4 dashes leave the 32 hex digits a session id is made of.
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

bool is_part_file_name(const std::string& name) {
  // The tail is 38 bytes: a dot, 32 hex digits and ".part".
  constexpr std::size_t kTail = 1 + kIdLength + 5;  // "." + digits + ".part"
  // At least 40 bytes: the leading dot, one name byte and the 38-byte tail, so ".a." followed by
  // 32 hex digits and ".part" is the shortest name accepted.
  if (name.size() < 1 + 1 + kTail || name.front() != '.') return false;
  const auto tail = std::string_view(name).substr(name.size() - kTail);
  return tail.front() == '.' && tail.substr(kTail - 5) == ".part" && is_session_id(tail.substr(1, kIdLength));
}

// A long target name is cut (at a character boundary) to make room for the tail. Built by
// appending to one string: GCC 12 at -O3 takes `"." + name` (a literal before a temporary string)
// for an overlapping copy (-Wrestrict).
fs::path part_path_of(const fs::path& target) {
  // 255 - 39 = 216 bytes of the target name may be kept, since the dot, the separating dot, 32 hex
  // digits and ".part" add 39; a 216-byte name gives a 255-byte part name.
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

std::string removal_folder_name() {
  std::string name(1, '.');
  name += random_hex();
  name += kRemovalSuffix;
  return name;
}

// Exactly 1 + 32 + 9 = 42 bytes: a dot, a valid session id and ".removing".
bool is_removal_folder_name(const std::string& name) {
  return name.size() == 1 + kIdLength + kRemovalSuffix.size() && name.front() == '.' &&
         std::string_view(name).substr(1 + kIdLength) == kRemovalSuffix &&
         is_session_id(std::string_view(name).substr(1, kIdLength));
}

bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow a final link, so a link to a folder gives false; any error also
  // reads as false.
  return fs::is_directory(fs::symlink_status(path, ec));
}

fs::path session_root(const fs::path& root, const std::string& id, bool creating) {
  // The id is checked before it is joined to the root, so no slash, ".." or other text can become
  // part of the path.
  if (!is_session_id(id)) throw BrowserUploadError(kInvalidSession);
  auto folder = root / id;
  // When creating, the folder need not exist yet; otherwise a missing folder or a link to one is
  // refused as an expired session.
  if (!creating && !is_real_directory(folder)) throw BrowserUploadError(kMissingSessionText);
  return folder;
}

fs::path resolved_form(const fs::path& path) {
  std::error_code ec;
  // Retries only when a component vanished during resolution (no_such_file_or_directory), for at
  // most five attempts; any other error, or the fifth such failure, throws filesystem_error.
  for (int attempt = 1;; ++attempt) {
    auto resolved = fs::weakly_canonical(path, ec);
    if (!ec) return resolved;
    if (attempt == 5 || ec != std::errc::no_such_file_or_directory)
      throw fs::filesystem_error("cannot resolve upload path", path, ec);
  }
}

fs::path ensure_session_target(const fs::path& session, const fs::path& target) {
  const auto resolved_root = resolved_form(session);
  auto resolved = resolved_form(target);
  // Component-wise prefix test: every component of the root must match and the target must have at
  // least one more. So the session folder itself, or a sibling such as <root>x, is refused.
  const auto [in_root, in_target] =
      std::mismatch(resolved_root.begin(), resolved_root.end(), resolved.begin(), resolved.end());
  if (in_root != resolved_root.end() || in_target == resolved.end())
    throw BrowserUploadError(kOutsideSession);
  return resolved;
}

fs::path config_target_in(const fs::path& session, const std::string& filename) {
  const auto cut = filename.find_last_of("/\\");
  // A name with a folder part fails the case-folded comparison with the whole filename:
  // "dir/x.enc" gives "x.enc", which differs, so it is refused.
  const auto name = cut == std::string::npos ? filename : filename.substr(cut + 1);
  if (name.empty() || core::ascii_lower(name) != core::ascii_lower(filename) ||
      name.find('\0') != std::string::npos || core::ascii_lower(core::name_extension(name)) != ".enc" ||
      core::platform::is_reserved_file_name(name))
    throw BrowserUploadError(kBadConfigName);
  // Lengths are checked on the path as requested, before links are followed.
  check_name_lengths(session / kConfigArea / name);
  return ensure_session_target(session, session / kConfigArea / name);
}

fs::path dataset_target_in(const fs::path& session, const std::string& relative_path) {
  std::string text = relative_path;
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty() || text.front() == '/') throw BrowserUploadError(kBadRelativePath);
  fs::path target = session / kDatasetArea;
  bool any = false;
  std::size_t start = 0;
  // The condition start <= size lets an empty last part after a trailing slash be reached and
  // skipped; empty and "." parts are dropped, so "a//./b" becomes a/b.
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const auto part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // A colon (a drive) and a NUL are refused; the two-argument string keeps the NUL as a
    // character to search for, which a plain literal would cut off.
    if (part == ".." || part.find_first_of(std::string(":\0", 2)) != std::string::npos ||
        core::platform::is_reserved_file_name(part))
      throw BrowserUploadError(kBadRelativePath);
    target /= part;
    any = true;
  }
  // A path of only separators and dots, such as "./.", names nothing and is refused.
  if (!any) throw BrowserUploadError(kBadRelativePath);
  check_name_lengths(target);
  auto resolved = ensure_session_target(session, target);
  // The clash walk compares resolved paths, the target against the resolved dataset area, so it
  // stops exactly at that area.
  check_name_conflicts(resolved_form(session / kDatasetArea), resolved);
  return resolved;
}

void rethrow_placement_error(const fs::filesystem_error& e) {
  // Must be called inside the catch handling `e`, since the bare throw rethrows the exception in
  // flight. Errors meaning a file stands where a folder is needed, or the reverse, become 409
  // clashes; a too-long name becomes a 400 refusal.
  const auto code = e.code();
  if (code == std::errc::not_a_directory || code == std::errc::is_a_directory || code == std::errc::file_exists ||
      code == std::errc::directory_not_empty)
    throw BrowserUploadError(kNameConflict, 409);
  if (code == std::errc::filename_too_long) throw BrowserUploadError(kNameTooLong);
  throw;
}

std::optional<HoldingSession> session_holding(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // A failure to make the path absolute or to resolve it means no session holds it.
  const auto resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  const auto [in_root, in_path] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  // The component right after the root must be a session id: <root>/<id>/dataset/a.txt gives that
  // id and <root>/<id>, while a path under <root>/x.removing gives none.
  if (in_root != root.end() || in_path == resolved.end() || !is_session_id(in_path->string())) return std::nullopt;
  return HoldingSession{in_path->string(), root / *in_path};
}

}  // namespace corvane::api
