/*
 * Copies the manifest's dataset figures field by field into a JSON object, with the scale's min
 * and max nested under data_scale.
 */
#include "engine/task_info.h"

#include "engine/task_pipeline.h"

namespace corvane::engine {

core::Json manifest_figures(const model::PlatformConfig& config) {
  const auto& info = config.dataset.base_info;
  core::Json out = core::Json::object();
  out["dataset_name"] = info.dataset_name;
  out["dataset_id"] = info.dataset_id;
  out["modal_type"] = info.modal_type;
  core::Json scale = core::Json::object();
  scale["min"] = info.data_scale.min;
  scale["max"] = info.data_scale.max;
  out["data_scale"] = std::move(scale);
  out["data_scale_unit"] = info.data_scale_unit;
  out["file_corruption_tolerance"] = info.file_corruption_tolerance;
  out["data_duplication_tolerance"] = info.data_duplication_tolerance;
  return out;
}

std::optional<std::string> task_verdict(const store::CheckerTask& task) {
  // Pending, running and failed tasks have no verdict.
  if (task.status != model::TaskStatus::SUCCESS) return std::nullopt;
  // Only a summary equal to kPassSummary reads as pass; any other summary of a success task reads
  // as fail.
  return std::string(task.summary == kPassSummary ? "pass" : "fail");
}

}  // namespace corvane::engine
