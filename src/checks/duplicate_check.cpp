#include "checks/duplicate_check.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::checks::duplicate {
namespace {

struct DigestHash {
  std::size_t operator()(const core::Sha256Digest& digest) const {
    std::size_t value = 0;  // the digest is uniformly distributed: its first bytes serve
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
  }
};

}  // namespace

model::ModuleResultDTO run(const model::PlatformConfig& config, const inventory::FileInventory& files,
                           const ProgressCallback& progress, inventory::DatasetHashContext& hash_context) {
  hash_context.precompute([&](std::int64_t completed, std::int64_t total) {
    if (progress) progress(completed, total, nullptr);
  });

  // Groups of paths with the same digest, in the order their first file was met.
  std::vector<std::vector<std::string_view>> groups;
  std::unordered_map<core::Sha256Digest, std::size_t, DigestHash> group_of;
  group_of.reserve(files.size());
  std::string path;
  for (const std::string_view file : files) {
    path.assign(file);
    const auto [it, inserted] = group_of.try_emplace(hash_context.file_digest(path), groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(file);
  }

  std::int64_t duplicated = 0;
  std::size_t largest = 1;
  model::ModuleResultDTO result;
  result.check_code = model::CheckCode::DUPLICATE;
  for (const auto& group : groups) {
    largest = std::max(largest, group.size());
    if (group.size() < 2) continue;
    duplicated += static_cast<std::int64_t>(group.size() - 1);
    for (std::size_t i = 1; i < group.size() && result.issues.size() < kMaxDuplicateIssues; ++i) {
      model::IssueDetailDTO issue;
      issue.severity = model::IssueSeverity::WARN;
      issue.issue_code = "duplicate_file";
      issue.detail = "duplicate content detected by sha256";
      issue.file_path = std::string(group[i]);
      result.issues.push_back(std::move(issue));
    }
  }

  const auto total_files = static_cast<std::int64_t>(files.size());
  const double rate =
      total_files == 0 ? 0.0 : static_cast<double>(duplicated) / static_cast<double>(total_files);
  result.status = rate <= config.dataset.base_info.data_duplication_tolerance ? model::ModuleStatus::NORMAL
                                                                              : model::ModuleStatus::ABNORMAL;
  result.message = "duplicate check completed";
  result.metrics = core::Json::object();
  result.metrics["total_files"] = total_files;
  result.metrics["duplicated_files"] = duplicated;
  result.metrics["duplication_rate"] = round_half_even(rate, 6);
  result.metrics["max_duplicate_cluster"] = static_cast<std::int64_t>(largest);
  return result;
}

}  // namespace corvane::checks::duplicate
