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

std::string IssuePathNormalizer::relative(const std::string& text) {
  if (text.empty()) return text;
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
