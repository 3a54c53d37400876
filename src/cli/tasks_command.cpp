// corvane tasks [--limit N] [--search TEXT] [--status S] [--verdict pass|fail]: the stored tasks,
// newest first, with the filters of the task list API.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "core/time_util.h"
#include "engine/task_info.h"
#include "engine/task_pipeline.h"
#include "model/check_vocabulary.h"
#include "store/task_store.h"

namespace corvane::cli {

namespace {

// Values parsed for the tasks subcommand. limit defaults to 20 and must lie between 1 and 100000;
// an empty string leaves its filter unset.
struct TasksOptions {
  std::int64_t limit = 20;
  std::string search;
  std::string status;
  std::string verdict;
};

// The accepted --status texts, built from kAllTaskStatuses so each one round-trips through
// enum_from_text.
std::vector<std::string> status_texts() {
  std::vector<std::string> texts;
  for (const auto status : model::kAllTaskStatuses) texts.emplace_back(model::to_text(status));
  return texts;
}

}  // namespace

void register_tasks_command(CLI::App& app, CommandTable& table) {
  auto* sub = app.add_subcommand("tasks", "list stored check tasks, newest first");
  auto options = std::make_shared<TasksOptions>();
  sub->add_option("--limit", options->limit, "how many tasks to list")->check(CLI::Range(1, 100000));
  sub->add_option("--search", options->search, "part of the dataset name, id or path");
  sub->add_option("--status", options->status, "only tasks in this state")
      ->check(CLI::IsMember(status_texts()));
  sub->add_option("--verdict", options->verdict, "only finished tasks with this verdict")
      ->check(CLI::IsMember({"pass", "fail"}));
  table[sub] = [options](const core::Settings& settings) -> int {
    open_task_store(settings);
    store::Session session(settings.DATABASE_PATH);
    store::TaskListFilter filter;
    filter.q = options->search;
    if (!options->status.empty()) filter.status = model::enum_from_text<model::TaskStatus>(options->status);
    // "pass" sets passed to true and "fail" sets it to false; without --verdict, passed stays
    // unset.
    if (!options->verdict.empty()) filter.passed = options->verdict == "pass";
    filter.pass_summary = engine::kPassSummary;
    // Only the first limit rows from offset 0 are listed, while the count below uses the same
    // filter with no limit. The header can therefore be larger than the number of rows shown.
    const auto tasks = session.list_tasks(filter, options->limit, 0);
    std::cout << session.count_tasks(filter) << " task(s)\n";
    for (const auto& t : tasks) {
      // Keeps the first 19 characters of the ISO timestamp. A missing verdict or dataset name
      // prints as "-".
      std::cout << t.id << "  " << core::iso_timestamp(t.created_at).substr(0, 19) << "  " << model::to_text(t.status)
                << "  " << t.progress << "%  " << engine::task_verdict(t).value_or("-") << "  "
                << t.dataset_name.value_or("-") << "  " << t.dataset_path << "  " << t.summary << '\n';
    }
    return 0;
  };
}

}  // namespace corvane::cli
