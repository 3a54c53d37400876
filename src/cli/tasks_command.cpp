// corvane tasks [--limit N]: the stored tasks, newest first.
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "core/time_util.h"
#include "store/task_store.h"

namespace corvane::cli {

void register_tasks_command(CLI::App& app, CommandTable& table) {
  auto* sub = app.add_subcommand("tasks", "list stored check tasks, newest first");
  auto limit = std::make_shared<std::int64_t>(20);
  sub->add_option("--limit", *limit, "how many tasks to list")->check(CLI::Range(1, 100000));
  table[sub] = [limit]() -> int {
    store::init_db();
    store::Session session;
    const auto tasks = session.list_tasks(*limit, 0);
    std::cout << session.count_tasks() << " task(s)\n";
    for (const auto& t : tasks) {
      std::cout << t.id << "  " << core::iso_timestamp(t.created_at).substr(0, 19) << "  " << t.status
                << "  " << t.progress << "%  " << t.dataset_name.value_or("-") << "  " << t.summary << '\n';
    }
    return 0;
  };
}

}  // namespace corvane::cli
