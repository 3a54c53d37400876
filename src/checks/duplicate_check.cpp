/*
 * Groups the inventory's files by SHA-256 digest and reports every copy beyond a group's first
 * file. Digests come from the hash context after precompute has filled it. An open-addressing
 * table maps each digest to a group number, and a counting pass then lists each group's members in
 * inventory order. The share of redundant copies is compared with the manifest's duplication
 * tolerance.
 */
#include "checks/duplicate_check.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sha256.h"

namespace corvane::checks::duplicate {
namespace {

constexpr const char* kIssueCode = "duplicate_file";
constexpr const char* kIssueDetail = "duplicate content detected by sha256";

struct DigestHash {
  std::size_t operator()(const core::Sha256Digest& digest) const {
    // Collisions of these leading bytes are resolved by the probe loop comparing whole digests.
    std::size_t value = 0;  // the digest is uniformly distributed: its first bytes serve
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
  }
};

}  // namespace

model::ModuleResultDTO run(const model::PlatformConfig& config, const inventory::FileInventory& files,
                           const ProgressCallback& progress, inventory::DatasetHashContext& hash_context,
                           model::FindingSink& findings) {
  // Hashing progress is forwarded without a detail map; the check reports no other progress.
  hash_context.precompute([&](std::int64_t completed, std::int64_t total) {
    if (progress) progress(completed, total, nullptr);
  });

  // Each file's group: files with the same digest share one, numbered in the order their first
  // file was met. An open-addressing table of group numbers keyed by digest, over flat arrays.
  const std::size_t count = files.size();
  std::vector<core::Sha256Digest> group_digest;
  std::vector<std::uint32_t> group_of(count);
  std::size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  std::vector<std::uint32_t> table(slots, 0);  // group number + 1; 0 is a free slot
  const DigestHash digest_hash;
  const bool same_list = hash_context.files().size() == count;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view file = files[i];
    // When the hash context lists the same string at the same index, its digest is read by
    // position; otherwise it is looked up by path.
    const core::Sha256Digest digest = same_list && hash_context.files()[i].data() == file.data()
                                          ? hash_context.file_digest_at(i)
                                          : hash_context.file_digest(std::string(file));
    std::size_t slot = digest_hash(digest) & (slots - 1);
    while (table[slot] != 0 && group_digest[table[slot] - 1] != digest) slot = (slot + 1) & (slots - 1);
    if (table[slot] == 0) {
      group_digest.push_back(digest);
      table[slot] = static_cast<std::uint32_t>(group_digest.size());
    }
    group_of[i] = table[slot] - 1;
  }
  // The members of each group, in the order the files were met, one group after the other.
  const std::size_t groups = group_digest.size();
  // Counting sort: first[g+1] counts group g's members, prefix sums turn first[g] into its offset;
  // group_of {0,1,0} gives first {0,2,3} and members {0,2,1}.
  std::vector<std::uint32_t> first(groups + 1, 0);
  for (const std::uint32_t group : group_of) ++first[group + 1];
  for (std::size_t g = 0; g < groups; ++g) first[g + 1] += first[g];
  std::vector<std::uint32_t> members(count);
  {
    std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
    for (std::size_t i = 0; i < count; ++i) members[next[group_of[i]]++] = static_cast<std::uint32_t>(i);
  }

  std::int64_t duplicated = 0;
  // Starts at 1, so an empty inventory reports a largest cluster of 1.
  std::size_t largest = 1;
  model::ModuleResultDTO result;
  result.check_code = model::CheckCode::DUPLICATE;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::span<const std::uint32_t> group(members.data() + first[g], first[g + 1] - first[g]);
    largest = std::max(largest, group.size());
    if (group.size() < 2) continue;
    // A group of n identical files adds n-1; groups of 3 and 2 among 10 files give 3 and a rate of
    // 0.3.
    duplicated += static_cast<std::int64_t>(group.size() - 1);
    const std::string group_key = core::to_hex(group_digest[g]);
    for (std::size_t i = 1; i < group.size(); ++i) {
      model::IssueDetailDTO issue;
      issue.severity = model::IssueSeverity::WARN;
      issue.issue_code = kIssueCode;
      issue.detail = kIssueDetail;
      issue.file_path = std::string(files[group[i]]);
      model::Finding finding = model::finding_of(model::CheckCode::DUPLICATE, issue);
      finding.group_key = group_key;
      // The kept first file, then the other copies (this one left out), up to the limit.
      for (std::size_t j = 0; j < group.size() && finding.related_paths.size() < kMaxRelatedPaths; ++j)
        if (j != i) finding.related_paths.emplace_back(files[group[j]]);
      findings.add(std::move(finding));
      // Every finding reaches the sink; only the result's issue list is capped.
      if (result.issues.size() < kMaxDuplicateIssues) result.issues.push_back(std::move(issue));
    }
  }

  const auto total_files = static_cast<std::int64_t>(files.size());
  const double rate =
      total_files == 0 ? 0.0 : static_cast<double>(duplicated) / static_cast<double>(total_files);
  // Compares the unrounded rate; rounding affects only the reported metric.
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
