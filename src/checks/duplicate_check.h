// The duplicate check: groups files by SHA-256 digest (from the task's hash context, which
// computes missing digests in parallel) and compares the share of redundant copies with the
// manifest's tolerance. Runs on the pipeline's thread.
#pragma once

#include "checks/check_types.h"
#include "inventory/dataset_hash.h"
#include "inventory/file_inventory.h"
#include "model/check_vocabulary.h"
#include "model/platform_manifest.h"

namespace corvane::checks::duplicate {

inline constexpr std::size_t kMaxDuplicateIssues = 200;

model::ModuleResultDTO run(const model::PlatformConfig& config, const inventory::FileInventory& files,
                           const ProgressCallback& progress, inventory::DatasetHashContext& hash_context);

}  // namespace corvane::checks::duplicate
