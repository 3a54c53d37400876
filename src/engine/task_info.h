// What the task views show of a task beside its progress: the manifest's figures as the task row
// keeps them once the run has loaded the manifest, and the verdict of a finished task. Pure
// functions; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "core/json_writer.h"
#include "model/platform_manifest.h"
#include "store/task_store.h"

namespace corvane::engine {

// {dataset_name, dataset_id, modal_type, data_scale: {min, max}, data_scale_unit,
//  file_corruption_tolerance, data_duplication_tolerance}, numbers as floating point.
core::Json manifest_figures(const model::PlatformConfig& config);

// "pass" or "fail" for a task that ended "success" (by its summary), nothing otherwise.
std::optional<std::string> task_verdict(const store::CheckerTask& task);

}  // namespace corvane::engine
