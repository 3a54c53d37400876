// corvane serve [--port N]: the HTTP server and the queue worker without a window, for use from a
// browser or scripts, until SIGINT or SIGTERM.
#include <memory>

#include "cli/commands.h"
#include "core/app_constants.h"
#include "host/application_host.h"

namespace corvane::cli {

void register_serve_command(CLI::App& app, CommandTable& table) {
  auto* sub = app.add_subcommand("serve", "run the HTTP server and the queue worker (no window)");
  auto port = std::make_shared<int>(core::kDefaultPort);
  sub->add_option("--port", *port, "port on 127.0.0.1")->check(CLI::Range(1, 65535));
  table[sub] = [port](const core::Settings& settings) -> int {
    host::HostOptions options;
    options.settings = settings;
    options.starting_message = "web service starting";
    options.port = *port;
    return host::serve_until_stopped(options);
  };
}

}  // namespace corvane::cli
