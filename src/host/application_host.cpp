/*
 * Implements the host's start-up and stop. phase_, guarded by phase_mutex_, moves from not started
 * to starting, then to running or failed. run_start_steps sets up logging, the store, the queue
 * and the task lifecycle, then repairs left-over tasks and optionally starts the web server.
 * Holding the phase lock, it then starts the consumer and builds the StopSequence over controls().
 * interrupted_ is checked between steps, and parts pushed onto started_ are stopped in reverse on
 * failure. serve_until_stopped chains the lock, start, the signal wait and stop, then ends the
 * process through force_process_tree_exit.
 */
#include "host/application_host.h"

#include <cstdio>
#include <cstdlib>

#include <httplib.h>

#include "api/http_app.h"
#include "api/upload_config.h"
#include "api/web_shell.h"
#include "core/cancellation.h"
#include "core/logging.h"
#include "engine/task_lifecycle.h"
#include "host/stop_signal_watcher.h"
#include "store/task_store.h"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

// Answers true only on a 2xx for "/"; false when the deadline passes, an interruption comes, or
// the server thread has finished.
bool wait_http_ready(const std::string& host, int port, std::chrono::milliseconds budget,
                     const std::shared_future<void>& server_finished, const std::atomic<bool>* interrupted) {
  const auto deadline = Clock::now() + budget;
  // An empty future is never waited on; with one, a finished server thread ends the wait.
  const auto given_up = [&] {
    return (interrupted && interrupted->load()) ||
           (server_finished.valid() && server_finished.wait_for(0s) == std::future_status::ready);
  };
  while (Clock::now() < deadline) {
    if (given_up()) return false;
    // A fresh client per attempt with 1s timeouts, so an attempt begun just before the deadline
    // can run past it by up to those timeouts.
    httplib::Client client(host, port);
    client.set_connection_timeout(1s);
    client.set_read_timeout(1s);
    const auto res = client.Get("/");
    if (res && res->status >= 200 && res->status < 300) return true;
    // The pause between attempts, in short steps so that an interruption is heard at once.
    for (int step = 0; step < 4 && !given_up(); ++step) std::this_thread::sleep_for(50ms);
  }
  return false;
}

void force_process_tree_exit(int code) {
  // Logging is shut down before the streams are flushed, since std::_Exit skips both atexit
  // handlers and stream flushing.
  core::shutdown_logging();
  std::fflush(stdout);
  std::fflush(stderr);
  core::platform::terminate_own_process_group();
  std::_Exit(code);
}

ApplicationHost::ApplicationHost(HostOptions options)
    : options_(std::move(options)), engine_config_(engine::engine_config_from(options_.settings)) {}

ApplicationHost::~ApplicationHost() {
  // A host left without stop() must not end the process through a joinable thread.
  if (server_thread_.joinable()) {
    if (app_) app_->stop();
    // Destroying a joinable std::thread would call std::terminate.
    server_thread_.detach();
  }
}

bool ApplicationHost::acquire_instance() {
  lock_ = core::platform::try_single_instance_lock(options_.settings.APP_DATA_DIR);
  return lock_ != nullptr;
}

void ApplicationHost::start() {
  {
    std::lock_guard<std::mutex> lock(phase_mutex_);
    // kFailed also differs from kNotStarted, so a host whose start failed cannot be started again.
    if (phase_ != Phase::kNotStarted) throw std::logic_error("the service has been started before");
    phase_ = Phase::kStarting;
  }
  const auto log = core::get_logger(options_.logger);
  try {
    run_start_steps(*log);
  } catch (const std::exception& e) {
    // Read before undo_start. A ServiceNotReady was already logged by not_ready, so it is not
    // logged twice.
    const bool interrupted = interrupted_.load();
    if (interrupted)
      log->info("start-up interrupted by a stop request");
    else if (!dynamic_cast<const ServiceNotReady*>(&e))
      log->error("start-up failed: {}", e.what());
    undo_start(*log);
    {
      std::lock_guard<std::mutex> lock(phase_mutex_);
      phase_ = Phase::kFailed;
    }
    // An interruption turns any start-up error, store errors included, into StartInterrupted;
    // otherwise the original exception is rethrown.
    if (interrupted) throw StartInterrupted();
    throw;
  }
}

void ApplicationHost::run_start_steps(spdlog::logger& log) {
  const auto& settings = options_.settings;
  throw_if_interrupted();
  core::setup_logging(core::LogLevel::kInfo, settings.APP_LOG_FILE, options_.console_log);
  if (!options_.starting_message.empty()) log.info("{}", options_.starting_message);
  store::init_db(settings.DATABASE_PATH, settings.DATABASE_URL.starts_with("sqlite:"));
  throw_if_interrupted();
  // The queue opens only here, so that a copy refused by the lock, or a failed store, never touches it.
  queue_ = std::make_unique<engine::TaskQueue>(engine_config_.queue_path, "corvane");
  tasks_ = std::make_unique<engine::TaskLifecycle>(engine_config_, *queue_);
  // Runs before the consumer starts, so no worker picks up a task still marked active from a
  // previous run.
  const int recovered = tasks_->reconcile_startup_tasks(engine::kStartupSummary);
  if (recovered > 0) log.info("recovered interrupted tasks count={}", recovered);
  throw_if_interrupted();
  if (options_.http_server) start_server(log);

  // The last step: from here on a stop request is the stop sequence's. The consumer starts only
  // now, so that a start-up that fails before has run no task.
  std::lock_guard<std::mutex> lock(phase_mutex_);
  throw_if_interrupted();
  if (options_.queue_consumer) tasks_->start_checker_consumer();
  // The sequence's controls capture this, so the host must outlive it.
  stop_ = std::make_unique<StopSequence>(controls(), options_.stop_budget, options_.logger);
  phase_ = Phase::kRunning;
}

void ApplicationHost::start_server(spdlog::logger& log) {
  const auto& settings = options_.settings;
  // Shared, so the server thread keeps its own reference while it runs.
  app_ = std::make_shared<api::HttpApp>();
  // The app's routes hold the upload registry, so it lives as long as any of them can run.
  const auto uploads = std::make_shared<api::UploadRegistry>(api::upload_config_from(settings));
  api::mount_web_application(*app_, api::ApiContext{*tasks_, settings.USE_CRYPTO_FLOW_DEFAULT, uploads},
                             settings.FRONTEND_DIST_DIR);
  const bool bound = app_->bind(options_.port);
  // With port 0 the bound port is the one chosen; when binding fails, the requested port names the
  // error.
  url_ = std::string("http://") + api::kHost + ":" + std::to_string(bound ? app_->port() : options_.port);
  if (!bound) {
    log.error("cannot bind {}:{}", api::kHost, options_.port);
    // Throws before any thread exists, so started_ holds nothing to undo.
    not_ready(log);
  }
  // The thread fulfils the promise when listen returns or a std::exception ends it, which makes
  // server_finished_ ready.
  auto finished = std::make_shared<std::promise<void>>();
  server_finished_ = finished->get_future().share();
  // Captures copies only and never this, so a detached thread touches no host member.
  server_thread_ = std::thread([app = app_, uploads, finished, logger = options_.logger, dist = settings.FRONTEND_DIST_DIR] {
    try {
      api::run_startup_hook(dist, *uploads);
      app->listen();
    } catch (const std::exception& e) {
      core::get_logger(logger)->error("web server failed: {}", e.what());
    }
    finished->set_value();
  });
  // Registered as soon as the thread exists, so a failed readiness wait stops it again.
  started_.push_back({"web server", [this] { stop_server_now(); }});
  // The answer must come from our own server: it is listening by then, and still running.
  if (!wait_http_ready(api::kHost, app_->port(), options_.ready_budget, server_finished_, &interrupted_) ||
      !app_->server().is_running()) {
    // An interruption takes precedence over not-ready.
    throw_if_interrupted();
    not_ready(log);
  }
}

void ApplicationHost::stop_server_now() {
  if (!server_thread_.joinable()) return;
  // A stop that comes before the server listens finds nothing to stop; it is repeated until the
  // thread has ended or the budget is spent (the thread is then abandoned).
  const auto deadline = Clock::now() + options_.stop_budget;
  // With the default 3000ms budget this makes up to about 60 rounds of stop followed by a 50ms
  // wait.
  while (server_finished_.wait_for(0s) != std::future_status::ready && Clock::now() < deadline) {
    app_->stop();
    server_finished_.wait_for(50ms);
  }
  if (server_finished_.wait_for(0s) == std::future_status::ready)
    server_thread_.join();
  else
    server_thread_.detach();
}

void ApplicationHost::throw_if_interrupted() const {
  if (interrupted_.load()) throw StartInterrupted();
}

void ApplicationHost::undo_start(spdlog::logger& log) {
  while (!started_.empty()) {
    // Each part is moved out and popped before it runs, so one that throws is logged, never
    // retried, and does not stop the rest.
    const StartedPart part = std::move(started_.back());
    started_.pop_back();
    try {
      part.stop();
      log.info("start-up undone: {} stopped", part.name);
    } catch (const std::exception& e) {
      log.error("start-up undone: {} could not be stopped: {}", part.name, e.what());
    }
  }
}

void ApplicationHost::not_ready(spdlog::logger& log) const {
  const ServiceNotReady error(url_);
  log.error("web startup failed: {}", error.what());
  throw error;
}

int ApplicationHost::active_task_count() const {
  // A session of its own per call, which is what lets any thread call this.
  store::Session session(engine_config_.database_path);
  return static_cast<int>(session.count_active_tasks());
}

bool ApplicationHost::interrupt_start() {
  std::lock_guard<std::mutex> lock(phase_mutex_);
  // Once running, the flag is left alone and the stop belongs to the stop sequence.
  if (phase_ == Phase::kRunning) return false;
  interrupted_ = true;
  return true;
}

ServiceControls ApplicationHost::controls() {
  ServiceControls controls;
  // Only the parts this host runs get stop and wait functions; the others stay empty.
  controls.request_shutdown = [this] { return tasks_->request_application_shutdown(engine::kShutdownSummary); };
  if (options_.queue_consumer) {
    controls.stop_consumer = [this] { queue_->stop_consumer(); };
    controls.wait_consumer = [this](std::chrono::milliseconds left) { return queue_->wait_consumer(left); };
  }
  if (options_.http_server) {
    controls.stop_server = [this] {
      if (app_) app_->stop();
    };
    controls.wait_server = [this](std::chrono::milliseconds left) {
      if (!server_thread_.joinable()) return true;
      // Joins when the thread ends within `left`; otherwise the thread is detached and false is
      // answered.
      if (server_finished_.wait_for(left) == std::future_status::ready) {
        server_thread_.join();
        return true;
      }
      server_thread_.detach();
      return false;
    };
  }
  controls.finalize_interrupted = [this] { return tasks_->finalize_interrupted_tasks(engine::kShutdownSummary); };
  controls.release_instance = [this] { lock_.reset(); };
  return controls;
}

void ApplicationHost::request_stop() {
  StopSequence* sequence = nullptr;
  {
    std::lock_guard<std::mutex> lock(phase_mutex_);
    // The pointer is read under the lock and used outside it, so the stop work never holds
    // phase_mutex_; before running it is null and nothing happens.
    sequence = stop_.get();
  }
  if (sequence) sequence->request_stop();
}

StopReport ApplicationHost::stop() {
  StopSequence* sequence = nullptr;
  {
    std::lock_guard<std::mutex> lock(phase_mutex_);
    sequence = stop_.get();
  }
  // Without a sequence, whether start was never called or failed, only the lock is released and an
  // empty report is answered.
  if (!sequence) {
    lock_.reset();
    return {};
  }
  return sequence->finish();
}

}  // namespace corvane::host

namespace corvane::host {

int serve_until_stopped(HostOptions options) {
  // Every thread the host starts inherits the blocked mask; the requests reach the watcher.
  core::platform::block_stop_signals();
  ApplicationHost service(options);
  // Logs only while interrupt_start accepts the request; once the service runs it answers false
  // and nothing is logged here.
  StopSignalWatcher signals([&service, logger = options.logger](int number) {
    if (service.interrupt_start()) core::get_logger(logger)->info("signal {} received during start-up", number);
  });
  try {
    if (!service.acquire_instance()) {
      std::fprintf(stderr, "%s\n", kAlreadyRunning);
      // Status 2 marks a second copy; any other lock failure gives status 1.
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  try {
    service.start();
  } catch (const StartInterrupted&) {
    // The process ends here with status 0, so start never returns normally to the code below after
    // an interruption.
    force_process_tree_exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    force_process_tree_exit(1);
  }
  std::printf("Corvane is serving at %s\n", service.url().c_str());
  std::fflush(stdout);
  // Blocks until a stop signal arrives, and answers its number.
  const int signal_number = signals.wait();
  core::get_logger(options.logger)->info("signal {} received, shutting down worker and web server", signal_number);
  service.stop();
  // Status 0 whatever the stop report says; the process ends here.
  force_process_tree_exit(0);
}

}  // namespace corvane::host
