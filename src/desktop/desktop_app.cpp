#include "desktop/desktop_app.h"

#include <cstdio>

#include "core/logging.h"
#include "core/platform/platform.h"
#include "desktop/close_guard.h"
#include "desktop/desktop_platform.h"
#include "host/application_host.h"
#include "host/stop_signal_watcher.h"

namespace corvane::desktop {
namespace {

constexpr const char* kCannotStart = "Corvane 无法启动: ";

// A display is set and no window can be opened on it: the reason goes to the log and to standard
// error (the log's console handler), and the program ends with status 1. No service is started,
// so nothing is left running unseen in the background.
int report_window_unavailable(const std::filesystem::path& log_file, const std::string& reason) {
  try {
    core::setup_logging(core::LogLevel::kInfo, log_file);
    core::get_logger("desktop")->error("desktop window cannot be opened: {}", reason);
    core::shutdown_logging();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "desktop window cannot be opened: %s\n(the log cannot be written: %s)\n", reason.c_str(),
                 e.what());
  }
  return 1;
}

}  // namespace

int run_desktop(const DesktopOptions& options) {
  host::HostOptions host_options;
  host_options.logger = "desktop";
  host_options.starting_message = "desktop app starting";
  host_options.port = options.port;
  host_options.settings = options.settings;

  std::unique_ptr<DesktopPlatform> platform;
  std::string window_unavailable;
  try {
    platform = open_desktop_platform();
    if (!platform) {
      std::fprintf(stderr, "no display (DISPLAY and WAYLAND_DISPLAY are not set): serving the UI for a browser\n");
      return host::serve_until_stopped(host_options);
    }
  } catch (const WindowUnavailable& e) {
    window_unavailable = e.what();
  }

  // The service's threads inherit the blocked stop signals; a request reaches the watcher below
  // wherever it lands.
  core::platform::block_stop_signals();
  host::ApplicationHost service(host_options);
  host::StopSignalWatcher signals([&service, &platform](int number) {
    core::get_logger("desktop")->info("signal {} received, stopping", number);
    service.interrupt_start();
    if (platform) platform->request_stop();
  });

  try {
    if (!service.acquire_instance()) {
      if (platform)
        platform->show_warning(kTitle, host::kAlreadyRunning);
      else
        std::fprintf(stderr, "%s\n", host::kAlreadyRunning);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    if (platform) platform->show_error(kTitle, kCannotStart + std::string(e.what()));
    return 1;
  }
  if (!platform) return report_window_unavailable(options.settings.APP_LOG_FILE, window_unavailable);

  const auto log = core::get_logger("desktop");
  try {
    service.start();
  } catch (const host::StartInterrupted&) {
    host::force_process_tree_exit(0);
  } catch (const std::exception& e) {
    // start() has stopped what it had started; the tasks are left for the next start.
    std::fprintf(stderr, "%s\n", e.what());
    platform->show_error(kTitle, kCannotStart + std::string(e.what()));
    host::force_process_tree_exit(1);
  }

  DesktopBridge bridge(*platform, service.engine_config().database_path);
  CloseGuard guard([&service] { return service.active_task_count(); },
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
  // The window's thread takes stop requests again, so that the web view's helper processes do not
  // start with them blocked.
  core::platform::unblock_stop_signals();
  try {
    platform->run_window(layout, bridge, std::move(events));
  } catch (const std::exception& e) {
    log->error("desktop window failed: {}", e.what());
  }
  service.stop();
  host::force_process_tree_exit(0);
}

}  // namespace corvane::desktop
