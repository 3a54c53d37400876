// corvane's command line: parses the arguments and hands each command to its service.
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "core/platform/isolated_call.h"
#include "core/settings.h"
#include "corvane/build_config.h"

int main(int argc, char** argv) {
  // A helper child of this program (isolated work) runs its work and nothing else.
  if (const auto code = corvane::core::platform::run_isolated_worker()) return *code;
  CLI::App app{"corvane: checks a dataset folder against its platform manifest", "corvane"};
  app.set_version_flag("--version", std::string("corvane ") + corvane::build::kVersion);
  app.require_subcommand(0, 1);
  corvane::cli::CommandTable commands;
  corvane::cli::register_commands(app, commands);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  corvane::core::Settings settings;
  try {
    settings = corvane::core::read_settings(corvane::core::process_settings_context());
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 2;
  }
  return corvane::cli::run_selected(app, commands, settings);
}
