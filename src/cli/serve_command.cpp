// corvane serve [--port N]: the HTTP server and the queue worker without a window, for use from a
// browser or scripts. Start-up: single-instance lock, logging, tables, cancellation reset, repair
// of tasks a previous run left active, the worker, the server, then a wait (30 s) until the server
// answers; the address is printed. SIGINT or SIGTERM runs the stop sequence and ends with exit 0;
// when the program leads its process group, the group's other members are signalled at exit.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "api/web_shell.h"
#include "cli/commands.h"
#include "core/cancellation.h"
#include "core/logging.h"
#include "core/platform/platform.h"
#include "core/settings.h"
#include "engine/task_lifecycle.h"
#include "store/task_store.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAlreadyRunning = "Corvane已经在运行，请先关闭现有窗口后再启动。";
constexpr auto kReadyBudget = 30s;
constexpr auto kStopBudget = 3s;

// Requests the root on `port` until our own server (listening by then) answers 2xx or the budget
// is spent; gives up at once when the server thread has ended (the port could not be bound, or
// the start-up hook failed), so another program answering on the port is never taken for ours.
bool wait_http_ready(int port, api::HttpApp& app, const std::future<void>& server_finished) {
  const auto deadline = Clock::now() + kReadyBudget;
  while (Clock::now() < deadline) {
    if (server_finished.wait_for(0s) == std::future_status::ready) return false;
    httplib::Client client(api::kHost, port);
    client.set_connection_timeout(1s);
    client.set_read_timeout(1s);
    const auto res = client.Get("/");
    if (res && res->status >= 200 && res->status < 300 && app.server().is_running()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Ends the process at once: abandoned threads must not run into static destruction. Child
// processes left in the program's own process group end with it; they are signalled after the
// output is flushed, so that a reader in the same group (a pipeline) has been given everything.
[[noreturn]] void exit_now(int code) {
  core::shutdown_logging();
  std::fflush(stdout);
  std::fflush(stderr);
  core::platform::terminate_own_process_group();
  std::_Exit(code);
}

int run_serve(int port) {
  const auto& settings = core::settings();
  auto lock = core::platform::try_single_instance_lock(settings.APP_DATA_DIR);
  if (!lock) {
    std::cerr << kAlreadyRunning << '\n';
    return 2;
  }
  // SIGINT and SIGTERM are taken by sigwait below; every thread started from here inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  core::setup_logging();
  const auto log = core::get_logger("serve");
  log->info("web service starting");
  store::init_db();
  core::reset_cancellation_state();
  const int recovered = engine::reconcile_startup_tasks(engine::kStartupSummary);
  if (recovered > 0) log->info("recovered interrupted tasks count={}", recovered);

  engine::start_checker_consumer();

  auto app = std::make_shared<api::HttpApp>();
  api::mount_web_application(*app, settings.FRONTEND_DIST_DIR);
  std::promise<void> server_done;
  auto server_finished = server_done.get_future();
  std::thread server([app, port, &settings, done = std::move(server_done)]() mutable {
    try {
      api::run_startup_hook(settings.FRONTEND_DIST_DIR);
      if (!app->bind(port))
        core::get_logger("serve")->error("cannot bind {}:{}", api::kHost, port);
      else
        app->listen();
    } catch (const std::exception& e) {
      core::get_logger("serve")->error("web server failed: {}", e.what());
    }
    done.set_value();
  });

  const std::string url = std::string("http://") + api::kHost + ":" + std::to_string(port);
  if (!wait_http_ready(port, *app, server_finished)) {
    const std::string error = "web service not ready: " + url;
    log->error("web startup failed: {}", error);
    std::cerr << error << '\n';
    server.detach();
    exit_now(1);
  }
  std::cout << "Corvane is serving at " << url << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  log->info("signal {} received, shutting down worker and web server", signal_number);

  const int cancelled = engine::request_application_shutdown(engine::kShutdownSummary);
  log->info("shutdown requested cancelled_pending_tasks={}", cancelled);
  engine::checker_queue().stop_consumer();
  app->stop();

  const auto deadline = Clock::now() + kStopBudget;
  const auto left = [&deadline] { return std::max(Clock::duration::zero(), deadline - Clock::now()); };
  engine::checker_queue().wait_consumer(std::chrono::duration_cast<std::chrono::milliseconds>(left()));
  if (server_finished.wait_for(left()) == std::future_status::ready)
    server.join();
  else
    server.detach();

  const int finalized = engine::finalize_interrupted_tasks(engine::kShutdownSummary);
  log->info("shutdown finalized interrupted_tasks={}", finalized);
  lock.reset();
  exit_now(0);
}

}  // namespace

void register_serve_command(CLI::App& app, CommandTable& table) {
  auto* sub = app.add_subcommand("serve", "run the HTTP server and the queue worker (no window)");
  auto port = std::make_shared<int>(api::kDefaultPort);
  sub->add_option("--port", *port, "port on 127.0.0.1")->check(CLI::Range(1, 65535));
  table[sub] = [port]() -> int {
    return run_serve(*port);
  };
}

}  // namespace corvane::cli
