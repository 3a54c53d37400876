// The scale check: the dataset's total size against the manifest's declared range. Reads no
// file (sizes come from the inventory). Pure and thread-safe.
#pragma once

#include "inventory/file_inventory.h"
#include "model/check_vocabulary.h"
#include "model/platform_manifest.h"

namespace corvane::checks::scale {

model::ModuleResultDTO run(const model::PlatformConfig& config, const inventory::FileInventory& files);

}  // namespace corvane::checks::scale
