// The duplicate check: groups files by SHA-256 digest (from the task's hash context, which
// computes missing digests in parallel) and compares the share of redundant copies with the
// manifest's tolerance. Every copy after a group's first file is a finding; the result's issues
// keep the first kMaxDuplicateIssues of them. Runs on the pipeline's thread.
#pragma once

#include "checks/check_types.h"
#include "inventory/dataset_hash.h"
#include "inventory/file_inventory.h"
#include "model/check_vocabulary.h"
#include "model/finding.h"
#include "model/platform_manifest.h"

namespace corvane::checks::duplicate {

inline constexpr std::size_t kMaxDuplicateIssues = 200;
// A duplicate's finding names the group's kept first file and at most this many paths in all.
inline constexpr std::size_t kMaxRelatedPaths = 50;

model::ModuleResultDTO run(const model::PlatformConfig& config, const inventory::FileInventory& files,
                           const ProgressCallback& progress, inventory::DatasetHashContext& hash_context,
                           model::FindingSink& findings);

}  // namespace corvane::checks::duplicate
