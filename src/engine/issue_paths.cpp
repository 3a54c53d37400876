#include "engine/issue_paths.h"

#include <algorithm>
#include <system_error>

namespace corvane::engine {

namespace fs = std::filesystem;

IssuePathNormalizer::IssuePathNormalizer(std::string dataset_root) : root_(std::move(dataset_root)) {}

std::optional<fs::path> IssuePathNormalizer::canonical_folder(const fs::path& folder) {
  const auto [it, inserted] = folders_.try_emplace(folder.native());
  if (inserted) {
    std::error_code ec;
    auto canonical = fs::canonical(folder, ec);
    if (!ec) it->second = std::move(canonical);
  }
  return it->second;
}

// A path of the form <root>/<folders>/<name> with plain components (no empty, "." or ".." one):
// its folder's relative form is worked out once, and only the name's own status is read.
std::optional<std::string> IssuePathNormalizer::below_root(const std::string& text) {
  if (root_.empty() || text.size() <= root_.size() + 1 || text.compare(0, root_.size(), root_) != 0 ||
      text[root_.size()] != '/')
    return std::nullopt;
  if (!root_absolute_) root_absolute_ = fs::path(root_).is_absolute();
  if (!*root_absolute_) return std::nullopt;
  const std::string_view rest = std::string_view(text).substr(root_.size() + 1);
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = std::min(rest.find('/', start), rest.size());
    const std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    start = end + 1;
  }
  const std::size_t slash = text.rfind('/');
  const auto [it, inserted] = folder_prefixes_.try_emplace(text.substr(0, slash));
  if (inserted) {
    std::error_code ec;
    if (!canonical_root_) canonical_root_ = fs::canonical(root_, ec);
    const auto folder = canonical_root_->empty() ? std::nullopt : canonical_folder(fs::path(it->first));
    if (folder) {
      const auto relative = folder->lexically_relative(*canonical_root_);
      if (relative == ".")
        it->second = std::string();
      else if (!relative.empty() && *relative.begin() != "..")
        it->second = relative.generic_string() + "/";
    }
  }
  if (!it->second) return std::nullopt;
  std::error_code ec;
  const auto status = fs::symlink_status(fs::path(text), ec);
  if (status.type() != fs::file_type::not_found && (ec || fs::is_symlink(status))) return std::nullopt;
  return *it->second + text.substr(slash + 1);
}

std::string IssuePathNormalizer::relative(const std::string& text) {
  if (text.empty()) return text;
  if (auto below = below_root(text)) return std::move(*below);
  const fs::path path(text);
  if (!path.is_absolute()) {
    std::string out = text;
    std::replace(out.begin(), out.end(), '\\', '/');
    const auto start = out.find_first_not_of("./");
    return start == std::string::npos ? std::string() : out.substr(start);
  }
  std::error_code ec;
  if (!canonical_root_) canonical_root_ = fs::canonical(root_, ec);
  if (canonical_root_->empty()) return path.filename().string();

  // The weakly canonical form, with the folder resolved once: when the folder exists and the name
  // is neither a link nor "." or "..", it is the canonical folder followed by the name as written
  // (an existing file, or the unresolvable rest of a record path). Anything else takes the long way.
  fs::path canonical;
  const fs::path name = path.filename();
  const bool plain_name = !name.empty() && name != "." && name != "..";
  std::optional<fs::path> folder;
  if (plain_name) folder = canonical_folder(path.parent_path());
  const auto status = folder ? fs::symlink_status(path, ec) : fs::file_status();
  if (folder && (status.type() == fs::file_type::not_found || (!ec && !fs::is_symlink(status)))) {
    canonical = *folder / name;
  } else {
    canonical = fs::weakly_canonical(path, ec);
    if (ec) return name.string();
  }
  const auto relative = canonical.lexically_relative(*canonical_root_);
  if (relative.empty() || *relative.begin() == "..") return name.string();
  return relative.generic_string();
}

void _normalize_issue_paths(std::vector<model::IssueDetailDTO>& issues, const std::string& dataset_root) {
  IssuePathNormalizer normalizer(dataset_root);
  for (auto& issue : issues)
    if (issue.file_path && !issue.file_path->empty()) issue.file_path = normalizer.relative(*issue.file_path);
}

}  // namespace corvane::engine
