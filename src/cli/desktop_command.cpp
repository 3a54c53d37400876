// corvane [desktop [--port N]]: the desktop window on the local service; without a display the
// service alone, for a browser.
#include <memory>

#include "cli/commands.h"
#include "desktop/desktop_app.h"

namespace corvane::cli {

void register_desktop_command(CLI::App& app, CommandTable& table) {
  auto* sub = app.add_subcommand("desktop", "open the desktop window (the default command)");
  auto options = std::make_shared<desktop::DesktopOptions>();
  sub->add_option("--port", options->port, "port on 127.0.0.1")->check(CLI::Range(1, 65535));
  table[sub] = [options](const core::Settings& settings) -> int {
    desktop::DesktopOptions chosen = *options;
    chosen.settings = settings;
    return desktop::run_desktop(chosen);
  };
  // With no command at all the window opens too.
  table[nullptr] = [](const core::Settings& settings) {
    desktop::DesktopOptions defaults;
    defaults.settings = settings;
    return desktop::run_desktop(defaults);
  };
}

}  // namespace corvane::cli
