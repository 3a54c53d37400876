/*
 * Registers every command's subcommand and runner in one table, then runs the one the parser
 * marked as parsed. With none chosen, it falls back to the runner filed under nullptr, or else
 * prints the help text. A runner's exception becomes a message on standard error and exit status
 * 2.
 */
#include "cli/commands.h"

#include <iostream>

#include "store/task_store.h"

namespace corvane::cli {

void register_commands(CLI::App& app, CommandTable& table) {
  register_check_command(app, table);
  register_manifest_command(app, table);
  register_tasks_command(app, table);
  register_findings_command(app, table);
  register_cache_command(app, table);
  register_compare_command(app, table);
  register_serve_command(app, table);
  register_desktop_command(app, table);
}

int run_selected(const CLI::App& app, const CommandTable& table, const core::Settings& settings) {
  const CommandRunner* chosen = nullptr;
  // The nullptr entry is skipped here because its key is null; it is reached only through the
  // fallback lookup below.
  for (const auto& [sub, runner] : table) {
    if (sub && sub->parsed()) chosen = &runner;
  }
  if (!chosen) {
    const auto fallback = table.find(nullptr);
    if (fallback == table.end()) {
      std::cout << app.help();
      return 0;
    }
    chosen = &fallback->second;
  }
  try {
    return (*chosen)(settings);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 2;
  }
}

void open_task_store(const core::Settings& settings) {
  store::init_db(settings.DATABASE_PATH, settings.DATABASE_URL.starts_with("sqlite:"));
}

}  // namespace corvane::cli
