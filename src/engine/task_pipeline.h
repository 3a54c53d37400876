// run_task carries one check task from "pending" to "success" or "failed": manifest, one scan,
// the checks of the plan (each on its slice of the 0–100 scale), the dataset hash, the report.
// Every step is an event on the task row. Runs on the queue's worker thread (or the command
// line's thread); one database session serves the whole run.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_config.h"
#include "engine/issue_paths.h"
#include "engine/task_recorder.h"
#include "model/check_vocabulary.h"
#include "model/finding.h"

namespace corvane::engine {

// The start of the warning event a task writes when its encrypted report cannot be made.
inline constexpr std::string_view kEncryptSkippedPrefix = "encrypt report skipped: ";
inline constexpr const char* kShutdownReason = "task cancelled because the application is shutting down";
inline constexpr const char* kPassSummary = "检测完成，结论：通过。";
inline constexpr const char* kFailSummary = "检测完成，结论：不通过（检测到异常）。";

// Runs the task whose row exists in `config`'s task store. Throws when the row cannot be read or
// does not exist ("task not found: {id}"); every later failure ends the task "failed". With
// `use_cache` false the check cache is neither read nor written (it is also off when `config`'s is).
model::TaskResultDTO run_task(const EngineConfig& config, const std::string& task_id, const std::string& config_path,
                              const std::string& dataset_path, const RunObserver& observer = {},
                              bool use_cache = true);

// Runs one check; an error other than cancellation becomes an "unknown" result with a
// "module_execution_failed" issue, which is also handed to `findings` when given.
model::ModuleResultDTO _safe_run(model::CheckCode code, const std::function<model::ModuleResultDTO()>& runner,
                                 model::FindingSink* findings = nullptr);

}  // namespace corvane::engine
