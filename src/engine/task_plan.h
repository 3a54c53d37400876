// Where a task's progress stands on its 0–100 scale at each step of a run. The checks own the
// slices between the start and the dataset hash, each a row of checks::check_list(); this table
// holds the steps around them: the start (manifest and scan), the stages that close a task after
// the checks (the dataset hash, the report, the encrypted report) and the end. Constant data,
// readable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::engine {

struct PlanStep {
  std::string_view name;     // the phase a step that reports its own progress shows
  std::int64_t range_start;  // the task's progress when the step begins
  std::int64_t range_end;    // and when it is done
};

struct TaskPlan {
  PlanStep started;           // taken up: the manifest loaded, the folder scanned
  PlanStep dataset_hash;      // reports its progress as phase `name`
  PlanStep report_building;   // the final report built and written
  PlanStep report_generated;  // the report written; in the encrypted flow, the encrypted report too
  PlanStep report_ready;      // every report file complete
  PlanStep finished;          // success or failure
};

inline constexpr TaskPlan kTaskPlan{
    {"started", 1, 1},
    {"dataset_hash", 90, 96},
    {"report_building", 97, 97},
    {"report_generated", 98, 98},
    {"report_ready", 99, 99},
    {"finished", 100, 100},
};

}  // namespace corvane::engine
