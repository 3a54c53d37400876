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

// Settings overridden by `overrides`, tables created, the routes of the web application (the UI
// from `frontend`, none when empty) with `enqueue` as the task queue and an upload registry of its
// own over the settings' upload folder; listening until scope end.
// The task queue and the cancellation state are reset around it.
class ApiServer {
 public:
  explicit ApiServer(const std::map<std::string, std::string>& overrides = {}, api::EnqueueFunction enqueue = {},
                     const std::filesystem::path& frontend = {})
      : settings_(overrides), uploads_(std::make_shared<api::UploadRegistry>(api::upload_config_from(core::settings()))) {
    engine::close_checker_queue();
    core::reset_cancellation_state();
    store::init_db();
    api::mount_web_application(app_, frontend.empty() ? settings_.data_dir() / "no-ui" : frontend, uploads_,
                               std::move(enqueue));
    if (!app_.bind(0)) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { app_.listen(); });
    while (!app_.server().is_running()) std::this_thread::yield();
  }
  ~ApiServer() {
    app_.stop();
    thread_.join();
    engine::close_checker_queue();
    core::reset_cancellation_state();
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
  api::UploadRegistry& uploads() const { return *uploads_; }

 private:
  TestSettings settings_;
  std::shared_ptr<api::UploadRegistry> uploads_;
  api::HttpApp app_;
  std::thread thread_;
};

}  // namespace corvane::testing
