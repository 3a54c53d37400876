#include "engine/task_plan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks/check.h"

namespace corvane::engine {
namespace {

// A run's progress only rises: the steps and the checks' slices follow one another on the scale
// without a gap between the checks or an overlap anywhere, from the start at 1 to the end at 100.
TEST(TaskPlan, StepsAndChecksFollowOneAnotherOnTheProgressScale) {
  struct Slice {
    std::string name;
    std::int64_t start, end;
    bool adjoins_previous;  // begins exactly where the previous slice ends
  };
  std::vector<Slice> road{{"started", kTaskPlan.started.range_start, kTaskPlan.started.range_end, false}};
  for (const auto& check : checks::check_list())
    road.push_back({std::string(model::to_text(check.code)), check.range_start, check.range_end, true});
  for (const auto* step : {&kTaskPlan.dataset_hash, &kTaskPlan.report_building, &kTaskPlan.report_generated,
                           &kTaskPlan.report_ready, &kTaskPlan.finished})
    road.push_back(
        {std::string(step->name), step->range_start, step->range_end, step == &kTaskPlan.dataset_hash});

  EXPECT_EQ(road.front().start, 1);
  EXPECT_EQ(road.back().end, 100);
  for (std::size_t i = 0; i < road.size(); ++i) {
    const auto& slice = road[i];
    EXPECT_LE(slice.start, slice.end) << slice.name;
    if (i == 0) continue;
    const auto& previous = road[i - 1];
    if (slice.adjoins_previous) {
      EXPECT_EQ(slice.start, previous.end) << previous.name << " -> " << slice.name;
    } else {
      EXPECT_GT(slice.start, previous.end) << previous.name << " -> " << slice.name;
    }
  }
}

}  // namespace
}  // namespace corvane::engine
