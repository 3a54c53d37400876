// The whole web application served on a free loopback port over a fresh data folder, for the
// tests that talk real HTTP to it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <httplib.h>

#include "api/http_app.h"
#include "api/upload_config.h"
#include "api/upload_sessions.h"
#include "api/web_shell.h"
#include "core/cancellation.h"
#include "core/settings.h"
#include "engine/task_lifecycle.h"
#include "store/task_store.h"
#include "support/test_support.h"

namespace corvane::testing {

// Settings overridden by `overrides`, tables created, a task queue of its own, the routes of the
// web application (the UI from `frontend`, none when empty) with `enqueue` as the task queue (the
// server's own when empty) and an upload registry of its own over the settings' upload folder;
// listening until scope end. Its engine's cancellation state is its own (cancellations()).
class ApiServer {
 public:
  explicit ApiServer(const std::map<std::string, std::string>& overrides = {}, api::EnqueueFunction enqueue = {},
                     const std::filesystem::path& frontend = {})
      : settings_(overrides),
        queue_(settings_->QUEUE_DB_PATH, "corvane"),
        tasks_(settings_.engine(), queue_),
        uploads_(std::make_shared<api::UploadRegistry>(api::upload_config_from(*settings_))) {
    store::init_db(settings_->DATABASE_PATH);
    api::mount_web_application(app_, api::ApiContext{tasks_, settings_->USE_CRYPTO_FLOW_DEFAULT, uploads_},
                               frontend.empty() ? settings_.data_dir() / "no-ui" : frontend, std::move(enqueue));
    if (!app_.bind(0)) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { app_.listen(); });
    while (!app_.server().is_running()) std::this_thread::yield();
  }
  ~ApiServer() {
    app_.stop();
    thread_.join();
    queue_.stop_consumer();
    queue_.wait_consumer(std::chrono::seconds(10));
  }
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  httplib::Client client() const { return httplib::Client(api::kHost, app_.port()); }
  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) const {
    return client().Get(path, headers);
  }
  httplib::Result post(const std::string& path, const std::string& body) const {
    return client().Post(path, body, "application/json");
  }
  int port() const { return app_.port(); }
  const std::filesystem::path& dir() const { return settings_.data_dir(); }
  const TestSettings& settings() const { return settings_; }
  const std::filesystem::path& db() const { return settings_->DATABASE_PATH; }
  engine::TaskLifecycle& tasks() { return tasks_; }
  core::Cancellations& cancellations() const { return settings_.cancellations(); }
  api::UploadRegistry& uploads() const { return *uploads_; }

 private:
  TestSettings settings_;
  engine::TaskQueue queue_;
  engine::TaskLifecycle tasks_;
  std::shared_ptr<api::UploadRegistry> uploads_;
  api::HttpApp app_;
  std::thread thread_;
};

}  // namespace corvane::testing
