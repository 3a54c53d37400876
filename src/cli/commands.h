// The command-line commands. Each is thin: it reads its options and calls the services below it.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <CLI/CLI.hpp>

#include "core/settings.h"

namespace corvane::cli {

// Runs one parsed command with the settings main() read once, and returns the process exit
// status; it may throw (see run_selected).
using CommandRunner = std::function<int(const core::Settings& settings)>;
using CommandTable = std::map<const CLI::App*, CommandRunner>;

void register_commands(CLI::App& app, CommandTable& table);
// Adds one command's subcommand and runner; each command file defines one of these.
void register_manifest_command(CLI::App& app, CommandTable& table);
void register_check_command(CLI::App& app, CommandTable& table);
void register_tasks_command(CLI::App& app, CommandTable& table);
void register_findings_command(CLI::App& app, CommandTable& table);
void register_serve_command(CLI::App& app, CommandTable& table);
void register_desktop_command(CLI::App& app, CommandTable& table);
void register_cache_command(CLI::App& app, CommandTable& table);
void register_compare_command(CLI::App& app, CommandTable& table);

// Runs the subcommand the user chose; with none, the runner filed under nullptr (the desktop
// window), or else prints the help. A runner's exception is printed
// and ends the program with status 2.
int run_selected(const CLI::App& app, const CommandTable& table, const core::Settings& settings);

// The task store of `settings` with its tables made (DATABASE_PATH, DATABASE_URL).
void open_task_store(const core::Settings& settings);

}  // namespace corvane::cli
