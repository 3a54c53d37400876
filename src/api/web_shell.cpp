#include "api/web_shell.h"

#include <system_error>

#include "api/api_description.h"
#include "api/upload_sessions.h"
#include "core/file_util.h"
#include "core/logging.h"
#include "store/task_store.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;

bool send_index(const fs::path& index, httplib::Response& res) {
  std::string page;
  try {
    page = core::read_whole_file(index);
  } catch (const std::system_error&) {
    return false;
  }
  res.status = 200;
  res.set_content(page, "text/html; charset=utf-8");
  return true;
}

}  // namespace

void mount_web_application(HttpApp& app, const fs::path& frontend_dist, EnqueueFunction enqueue) {
  register_checker_routes(app, std::move(enqueue));
  register_upload_routes(app);
  register_api_description_routes(app);
  const fs::path index = frontend_dist / "index.html";
  const fs::path assets = frontend_dist / "assets";

  std::error_code ec;
  if (fs::is_directory(assets, ec)) {
    app.mount_static("/assets", assets);
    // The static handler serves what exists; a missing file below "/assets" is its 404, not the UI.
    app.get("/assets/.*", [](const httplib::Request&, httplib::Response&) { throw HttpError(404, "Not Found"); });
  }

  app.get("/", [index](const httplib::Request&, httplib::Response& res) {
    std::error_code exists_ec;
    if (fs::is_regular_file(index, exists_ec) && send_index(index, res)) return;
    Json body = Json::object();
    body["name"] = "corvane";
    body["status"] = "ok";
    body["docs"] = "/docs";
    send_json(res, 200, body);
  });

  app.get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  app.get("/(.*)", [index](const httplib::Request& req, httplib::Response& res) {
    const std::string full_path = req.matches[1];
    if (full_path.rfind("api/", 0) == 0) throw HttpError(404, "not found");
    std::error_code exists_ec;
    if (fs::is_regular_file(index, exists_ec) && send_index(index, res)) return;
    throw HttpError(404, "ui not built");
  });
}

void run_startup_hook(const fs::path& frontend_dist) {
  core::setup_logging();
  store::init_db();
  cleanup_expired_sessions();
  remove_stray_part_files();
  core::get_logger("corvane.api.web_shell")
      ->info("web service started, frontend_dist={}", frontend_dist.string());
}

}  // namespace corvane::api
