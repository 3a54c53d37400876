/*
 * Defines the fixed, ordered table of checks the pipeline runs, with their progress ranges, total
 * hints and run adapters that unpack CheckInputs into each check's own entry point. From that
 * table it derives the union of suffixes the media inspection must not treat as unknown media.
 * Both are function-local statics, built on the first call and shared afterwards.
 */
#include "checks/check.h"
#include "checks/duplicate_check.h"
#include "checks/modality_check.h"
#include "checks/quality_check.h"
#include "checks/scale_check.h"
#include "checks/schema_check.h"
#include "inventory/file_inventory.h"
#include "media/media_context.h"
#include "model/platform_manifest.h"
#include "text/text_inspection.h"

namespace corvane::checks {
namespace {

// Total hint for checks whose progress counts one step per inventory file.
std::int64_t inventory_size(const CheckInputs& in) { return static_cast<std::int64_t>(in.inventory.size()); }

}  // namespace

std::string_view stage_name(SharedStage stage) {
  switch (stage) {
    // The enum has a single stage, so every value maps to "text_inspection".
    case SharedStage::TEXT_INSPECTION: break;
  }
  return "text_inspection";
}

const std::vector<CheckDefinition>& check_list() {
  // The ranges chain without gaps, 1–20, 20–40, 40–60, 60–80, 80–90; the scale check reports a
  // total of 1 since it has no per-file steps.
  static const std::vector<CheckDefinition> list{
      {model::CheckCode::SCALE, 1, 20, "scale done", {}, [](const CheckInputs&) -> std::int64_t { return 1; },
       [](CheckInputs& in, const ProgressCallback&) { return scale::run(in.config, in.inventory); }},
      {model::CheckCode::MODALITY, 20, 40, "modality done", {}, inventory_size,
       [](CheckInputs& in, const ProgressCallback& progress) {
         // Modality and quality both get the task's shared media context rather than building
         // their own.
         return modality::run(in.inventory, in.config.dataset.base_info.modal_type, &in.media, progress, in.findings);
       },
       modality::known_extensions()},
      // The quality check reads the text files itself, as the first phase of its progress.
      {model::CheckCode::QUALITY, 40, 60, "quality done", {},
       [](const CheckInputs& in) {
         // Quality's total is the number of text files plus media files known to the shared
         // contexts.
         return static_cast<std::int64_t>(in.text.files().size() + in.media.files().size());
       },
       [](CheckInputs& in, const ProgressCallback& progress) {
         return quality::run(in.config, in.inventory, &in.media, progress, &in.text, in.findings);
       }},
      // The text files are read (and hashed) before the duplicate check, so it finds their digests
      // (the quality check has done so already when it ran).
      {model::CheckCode::DUPLICATE, 60, 80, "duplicate done", {SharedStage::TEXT_INSPECTION}, inventory_size,
       [](CheckInputs& in, const ProgressCallback& progress) {
         return duplicate::run(in.config, in.inventory, progress, in.hash, in.findings);
       }},
      {model::CheckCode::SCHEMA, 80, 90, "schema done", {SharedStage::TEXT_INSPECTION},
       [](const CheckInputs& in) { return static_cast<std::int64_t>(in.text.json_files().size()); },
       [](CheckInputs& in, const ProgressCallback& progress) {
         return schema::run(in.config, in.inventory, progress, &in.text, in.findings);
       }},
  };
  return list;
}

const std::set<std::string>& known_suffixes() {
  // Only the modality row sets known_suffixes, so this union equals modality::known_extensions().
  static const auto suffixes = [] {
    std::set<std::string> out;
    for (const auto& check : check_list())
      out.insert(check.known_suffixes.begin(), check.known_suffixes.end());
    return out;
  }();
  return suffixes;
}

}  // namespace corvane::checks
