// Two finished runs of one dataset side by side, check by check: which findings the newer run no
// longer has (fixed), which it has anew (new) and which both have (still failing). A finding is
// known by its key: its file path, else its detail. Reads the task store only. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "model/check_vocabulary.h"

namespace corvane::engine {

// At most this many example keys per list.
inline constexpr std::size_t kMaxCompareExamples = 20;

struct CheckComparison {
  model::CheckCode check_code = model::CheckCode::SCALE;
  // The check's module status in each run, and whether it passed; null when the run has no result.
  std::optional<std::string> status;
  std::optional<std::string> base_status;
  std::optional<bool> verify_pass;
  std::optional<bool> base_verify_pass;
  std::int64_t fixed = 0;
  std::int64_t added = 0;  // "new"
  std::int64_t still_failing = 0;
  // The first keys of each kind: fixed ones in the base run's order, the others in the newer run's.
  std::vector<std::string> fixed_examples;
  std::vector<std::string> new_examples;
  std::vector<std::string> still_failing_examples;
};

struct TaskComparison {
  std::string task_id;
  std::string base_task_id;
  std::vector<CheckComparison> checks;  // all five, in check order
};

// Compares `task_id` with `base_task_id`, or by default with the newest "success" task on the same
// dataset path created before it. Refuses (TaskActionRefused) with NOT_FOUND "task not found" or
// "no earlier task on this dataset", and FINISHED "task not finished" when either task is not
// "success".
// Reads the task store at `database_path`.
TaskComparison compare_tasks(const std::filesystem::path& database_path, const std::string& task_id,
                             const std::optional<std::string>& base_task_id);

// {task_id, base_task_id, checks: [{check_code, status, base_status, verify_pass, base_verify_pass,
// fixed, new, still_failing, fixed_examples, new_examples, still_failing_examples}]}
core::Json to_json(const TaskComparison& comparison);

}  // namespace corvane::engine
