// corvane compare TASK_A TASK_B: what changed between two runs of one dataset (A the newer), check
// by check: findings fixed, new and still failing, with a few examples of each.
#include <algorithm>
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "engine/task_actions.h"
#include "engine/task_compare.h"
#include "store/task_store.h"

namespace corvane::cli {
namespace {

// Examples shown per list.
constexpr std::size_t kShownExamples = 5;

// An absent verdict prints as "-", so the column still lines up.
std::string verdict(const std::optional<bool>& pass) {
  if (!pass) return "-";
  return *pass ? "pass" : "fail";
}

// Prints at most kShownExamples examples and adds the total only when it is more than what was
// printed. For example, total 8 with 3 examples prints the 3 and then " (8 in all)", while total 3
// with 3 examples prints no count. A zero total prints nothing, not even the label.
void print_examples(const char* label, std::int64_t total, const std::vector<std::string>& examples) {
  if (total == 0) return;
  std::cout << "    " << label << ":";
  for (std::size_t i = 0; i < examples.size() && i < kShownExamples; ++i) std::cout << (i ? ", " : " ") << examples[i];
  if (total > static_cast<std::int64_t>(std::min(examples.size(), kShownExamples)))
    std::cout << " (" << total << " in all)";
  std::cout << '\n';
}

}  // namespace

void register_compare_command(CLI::App& app, CommandTable& table) {
  auto* sub = app.add_subcommand("compare", "compare a task with an earlier run of its dataset: fixed, new and "
                                            "still failing findings per check");
  // The strings are shared so the runner lambda, which outlives this function, reads the values
  // CLI11 parsed into them.
  auto newer = std::make_shared<std::string>();
  auto older = std::make_shared<std::string>();
  sub->add_option("TASK_A", *newer, "the newer task")->required();
  sub->add_option("TASK_B", *older, "the earlier task")->required();
  table[sub] = [newer, older](const core::Settings& settings) -> int {
    open_task_store(settings);
    engine::TaskComparison comparison;
    try {
      // Only TaskActionRefused is turned into status 2 here; any other exception goes up to
      // run_selected, which also prints it and returns 2.
      comparison = engine::compare_tasks(settings.DATABASE_PATH, *newer, *older);
    } catch (const engine::TaskActionRefused& e) {
      std::cerr << e.what() << '\n';
      return 2;
    }
    std::cout << comparison.task_id << " compared with " << comparison.base_task_id << '\n';
    // One line per check: the earlier verdict, an arrow, the newer verdict and the three counts,
    // then up to three example lines.
    for (const auto& check : comparison.checks) {
      std::cout << model::to_text(check.check_code) << ": " << verdict(check.base_verify_pass) << " -> "
                << verdict(check.verify_pass) << ", fixed " << check.fixed << ", new " << check.added
                << ", still failing " << check.still_failing << '\n';
      print_examples("fixed", check.fixed, check.fixed_examples);
      print_examples("new", check.added, check.new_examples);
      print_examples("still failing", check.still_failing, check.still_failing_examples);
    }
    return 0;
  };
}

}  // namespace corvane::cli
