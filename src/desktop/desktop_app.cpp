#include "desktop/desktop_app.h"

#include <cstdio>

#include "core/logging.h"
#include "desktop/close_guard.h"
#include "desktop/desktop_platform.h"
#include "host/application_host.h"

namespace corvane::desktop {

int run_desktop(const DesktopOptions& options) {
  host::HostOptions host_options;
  host_options.logger = "desktop";
  host_options.starting_message = "desktop app starting";
  host_options.port = options.port;

  auto platform = open_desktop_platform();
  if (!platform) {
    std::fprintf(stderr, "no window can be shown here: serving the UI for a browser\n");
    return host::serve_until_stopped(host_options);
  }

  host::ApplicationHost service(host_options);
  if (!service.acquire_instance()) {
    platform->show_warning(kTitle, host::kAlreadyRunning);
    return 0;
  }
  const auto log = core::get_logger("desktop");
  try {
    service.start();
  } catch (const std::exception& e) {
    // Whatever started is stopped: no task is left "running" behind the message.
    platform->show_error(kTitle, std::string("Corvane 无法启动: ") + e.what());
    service.stop();
    host::force_process_tree_exit(1);
  }

  DesktopBridge bridge(*platform);
  CloseGuard guard(&host::ApplicationHost::active_task_count,
                   [&platform](const std::string& question) { return platform->confirm(kTitle, question); });
  WindowEvents events;
  events.closing = [&guard] { return guard.on_closing(); };
  events.closed = [&service, &log] {
    log->info("desktop window closed, shutting down worker and web server");
    service.request_stop();
  };
  events.stop_requested = [&guard] { guard.approve(); };

  WindowLayout layout;
  layout.title = kTitle;
  layout.url = service.url();
  try {
    platform->run_window(layout, bridge, std::move(events));
  } catch (const std::exception& e) {
    log->error("desktop window failed: {}", e.what());
  }
  service.stop();
  host::force_process_tree_exit(0);
}

}  // namespace corvane::desktop
