// The check contract and the list of checks. Every check is one row of `check_list()`: its code,
// its slice of the task's 0–100 progress scale, the total its first and last progress reports
// use, the message of its finishing event, the shared inspection stages it needs done before it
// runs, what the shared inspections must know from it, and `run`. The pipeline reads only this
// list, so adding a check touches the list and the check's own file. Rows are immutable; `run` is
// called on the pipeline's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check_types.h"
#include "core/cancellation.h"
#include "model/check_vocabulary.h"
#include "model/finding.h"

namespace corvane::model {
struct PlatformConfig;
}
namespace corvane::inventory {
class FileInventory;
class DatasetHashContext;
}  // namespace corvane::inventory
namespace corvane::text {
class TextInspectionContext;
}
namespace corvane::media {
class MediaInspectionContext;
}

namespace corvane::checks {

// What a task offers its checks: built once per task by the pipeline.
struct CheckInputs {
  const model::PlatformConfig& config;
  const inventory::FileInventory& inventory;
  inventory::DatasetHashContext& hash;
  text::TextInspectionContext& text;
  media::MediaInspectionContext& media;
  // Where every finding goes, uncapped (the results' issue lists keep the first few).
  model::FindingSink& findings;
};

// Inspections that several checks share. Each runs once per task, as a phase of the first check
// that needs it (before that check's own work), and caches what it found for the others.
enum class SharedStage {
  TEXT_INSPECTION,  // every text file read once: parsed, validated, hashed
};
std::string_view stage_name(SharedStage stage);

struct CheckDefinition {
  model::CheckCode code;
  std::int64_t range_start;
  std::int64_t range_end;
  const char* finished_message;
  std::vector<SharedStage> stages;
  std::function<std::int64_t(const CheckInputs&)> total_hint;
  std::function<model::ModuleResultDTO(CheckInputs&, const ProgressCallback&)> run;
  // Suffixes (".txt", lower case) this check gives a meaning of its own: the media inspection
  // does not take a file with one of them in as possible media of an unknown suffix.
  std::set<std::string> known_suffixes;
};

// The checks in the order the pipeline runs them.
const std::vector<CheckDefinition>& check_list();

// The `known_suffixes` of every check of the list, together: what the task's media inspection
// context is built with.
const std::set<std::string>& known_suffixes();

}  // namespace corvane::checks
