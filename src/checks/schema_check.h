// The schema check: every JSON record of the dataset against the manifest's metadata schema. With
// the task's text inspection context it reads the context's (possibly cached) summary; without
// one it inspects the dataset's JSON and JSONL files itself. Runs on the pipeline's thread.
#pragma once

#include "checks/check_types.h"
#include "inventory/file_inventory.h"
#include "model/check_vocabulary.h"
#include "model/finding.h"
#include "model/platform_manifest.h"
#include "text/text_inspection.h"

namespace corvane::checks::schema {

inline constexpr const char* kNotApplicableMessage = "not_applicable: no json/jsonl in scope";
inline constexpr const char* kCompletedMessage = "schema check completed";

// `text_context` may be null (stand-alone use). The task's text context hands `findings` every
// finding of its inspection when this check is the one that runs it; a context of the check's own
// hands over its schema ones.
model::ModuleResultDTO run(const model::PlatformConfig& config, const inventory::FileInventory& files,
                           const ProgressCallback& progress, text::TextInspectionContext* text_context,
                           model::FindingSink& findings);

}  // namespace corvane::checks::schema
