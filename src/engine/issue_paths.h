// Issue and finding paths as the report and the store show them: relative to the dataset folder,
// with "/" separators. IssuePathNormalizer resolves each folder once (a task's findings name
// thousands of files in a few folders); it is not thread-safe (one per caller, or guarded).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/check_vocabulary.h"

namespace corvane::engine {

class IssuePathNormalizer {
 public:
  explicit IssuePathNormalizer(std::string dataset_root);

  // A relative path: backslashes become "/" and every leading "." and "/" goes. An absolute path:
  // canonical (links resolved; a record path such as "a.jsonl:3" keeps its unresolvable rest as
  // written) and relative to the canonical dataset root; outside the root, or unresolvable, its
  // file name. An empty path stays empty.
  std::string relative(const std::string& path);

 private:
  std::optional<std::filesystem::path> canonical_folder(const std::filesystem::path& folder);
  // relative() for the common case, without building paths; nullopt: take the long way.
  std::optional<std::string> below_root(const std::string& text);

  std::string root_;
  std::optional<bool> root_absolute_;
  std::optional<std::filesystem::path> canonical_root_;  // empty when the root cannot be resolved
  // Canonical form of each folder met, or nullopt when it does not resolve.
  std::unordered_map<std::string, std::optional<std::filesystem::path>> folders_;
  // Each folder text met below the root: its relative form with a trailing "/" ("" for the root),
  // or nullopt when its paths take the long way.
  std::unordered_map<std::string, std::optional<std::string>> folder_prefixes_;
};

// Rewrites each issue's file_path with IssuePathNormalizer (null and empty paths stay as they are).
void _normalize_issue_paths(std::vector<model::IssueDetailDTO>& issues, const std::string& dataset_root);

}  // namespace corvane::engine
