/*
 * Mounts the checker's HTTP routes and the built single-page UI on one app, and computes a
 * Content-Security-Policy that admits a page's own inline scripts and styles by hash.
 * mount_web_application registers the API routes first, then the static assets, the entry page and
 * finally a catch-all that answers browser paths with that same entry page. The entry page is read
 * from disk on every request, so a rebuilt UI is served without remounting. inline_hashes finds
 * each inline script or style body, hashes it with SHA-256 and encodes the digest in base64, the
 * form CSP hash sources use.
 */
#include "api/web_shell.h"

#include <cctype>
#include <cstdint>
#include <system_error>

#include "api/api_description.h"
#include "api/findings_api.h"
#include "api/task_actions_api.h"
#include "api/upload_routes.h"
#include "core/file_util.h"
#include "core/logging.h"
#include "core/sha256.h"
#include "core/text_util.h"
#include "store/task_store.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;

bool send_index(const fs::path& index, httplib::Response& res) {
  std::string page;
  // A read failure returns false instead of throwing, so the caller can fall back to its own
  // answer (a JSON status or a 404).
  try {
    page = core::read_whole_file(index);
  } catch (const std::system_error&) {
    return false;
  }
  res.status = 200;
  res.set_content(page, "text/html; charset=utf-8");
  return true;
}

// Padded base64 over groups of three bytes: a 32-byte digest gives ten full groups and a final
// group of two, so 44 characters ending in one '='.
std::string base64(const core::Sha256Digest& digest) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < digest.size(); i += 3) {
    const std::size_t left = digest.size() - i;
    std::uint32_t group = std::uint32_t{digest[i]} << 16;
    if (left > 1) group |= std::uint32_t{digest[i + 1]} << 8;
    if (left > 2) group |= digest[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// Whether the attributes of an opening tag (lower case) have a `src`.
bool has_src(std::string_view attributes) {
  // A "src" counts only at a word start (after whitespace, so "data-src" does not) and when
  // followed, after optional whitespace, by '=' or by the end of the attributes.
  for (std::size_t at = attributes.find("src"); at != std::string_view::npos;
       at = attributes.find("src", at + 1)) {
    if (at == 0 || !std::isspace(static_cast<unsigned char>(attributes[at - 1]))) continue;
    const std::size_t next = attributes.find_first_not_of(" \t\r\n", at + 3);
    if (next == std::string_view::npos || attributes[next] == '=') return true;
  }
  return false;
}

// The hash sources of the inline elements `tag` ("script" or "style") of `page`: their text from
// the end of the opening tag to the closing tag, as a browser hashes it. A script with a `src`
// is not inline.
std::string inline_hashes(std::string_view page, std::string_view tag) {
  // Tags are searched in a lower-case copy so "<SCRIPT" matches too, while the hashed text is cut
  // from `page` itself at the same positions, keeping its original case.
  const std::string lower = core::ascii_lower(page);
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag);
  std::string sources;
  for (std::size_t at = lower.find(open); at != std::string::npos; at = lower.find(open, at + 1)) {
    const std::size_t after = at + open.size();
    // Requires '>' or whitespace right after the tag name, so "<scripts" is not taken for a script
    // element.
    if (after >= lower.size() ||
        (lower[after] != '>' && !std::isspace(static_cast<unsigned char>(lower[after]))))
      continue;
    const std::size_t tag_end = lower.find('>', after);
    // An unterminated opening tag or a missing closing tag ends the scan: that element and
    // everything after it get no hash.
    if (tag_end == std::string::npos) break;
    const std::string_view attributes = std::string_view(lower).substr(after, tag_end - after);
    const std::size_t text_end = lower.find(close, tag_end);
    if (text_end == std::string::npos) break;
    if (!has_src(attributes))
      sources += " 'sha256-" + base64(core::sha256(page.substr(tag_end + 1, text_end - tag_end - 1))) + "'";
    // Resuming at the closing tag keeps a "<script" written inside a script's text from being
    // taken as a new element.
    at = text_end;
  }
  return sources;
}

}  // namespace

std::string content_security_policy_for(std::string_view page) {
  // Directives are appended only when the page has inline elements; a page without any gets
  // kContentSecurityPolicy unchanged.
  std::string policy = kContentSecurityPolicy;
  if (const auto scripts = inline_hashes(page, "script"); !scripts.empty())
    policy += "; script-src 'self'" + scripts;
  if (const auto styles = inline_hashes(page, "style"); !styles.empty())
    policy += "; style-src 'self'" + styles;
  return policy;
}

void mount_web_application(HttpApp& app, const ApiContext& context, const fs::path& frontend_dist,
                           EnqueueFunction enqueue) {
  // enqueue is copied here and moved only into the last route set that takes it, so both receive a
  // usable function.
  register_checker_routes(app, context, enqueue);
  register_finding_routes(app, context.tasks.config().database_path);
  register_task_action_routes(app, context, std::move(enqueue));
  register_upload_routes(app, context.uploads, context.tasks.config().sm4);
  register_api_description_routes(app);
  app.set_content_security_policy(kDocsPath, content_security_policy_for(api_docs_page()));
  const fs::path index = frontend_dist / "index.html";
  const fs::path assets = frontend_dist / "assets";

  std::error_code ec;
  // A failed check counts as no directory: then neither the static mount nor its 404 route is
  // registered.
  if (fs::is_directory(assets, ec)) {
    app.mount_static("/assets", assets);
    // The static handler serves what exists; a missing file below "/assets" is its 404, not the UI.
    app.get("/assets/.*", [](const httplib::Request&, httplib::Response&) { throw HttpError(404, "Not Found"); });
  }

  app.get("/", [index](const httplib::Request&, httplib::Response& res) {
    std::error_code exists_ec;
    // A missing or unreadable index.html falls back to a JSON status object pointing at the docs,
    // still with status 200.
    if (fs::is_regular_file(index, exists_ec) && send_index(index, res)) return;
    Json body = Json::object();
    body["name"] = "corvane";
    body["status"] = "ok";
    body["docs"] = "/docs";
    send_json(res, 200, body);
  });

  // Answers the browser's automatic favicon request with 204 and no body instead of the entry
  // page.
  app.get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  app.get("/(.*)", [index](const httplib::Request& req, httplib::Response& res) {
    // The capture is the path without its leading slash, e.g. "/tasks/7" gives "tasks/7".
    const std::string full_path = req.matches[1];
    // Unknown paths under /api/ stay a 404 error instead of returning the HTML page to API
    // clients.
    if (full_path.rfind("api/", 0) == 0) throw HttpError(404, "not found");
    std::error_code exists_ec;
    if (fs::is_regular_file(index, exists_ec) && send_index(index, res)) return;
    // Any other path gets the entry page so the UI's own routes survive a reload; without a built
    // UI it is a 404.
    throw HttpError(404, "ui not built");
  });
}

void run_startup_hook(const fs::path& frontend_dist, UploadRegistry& uploads) {
  // Expired sessions are swept before stray part files are removed, both before the start is
  // logged; an exception from either stops the start.
  uploads.cleanup_expired_sessions();
  uploads.remove_stray_part_files();
  core::get_logger("corvane.api.web_shell")
      ->info("web service started, frontend_dist={}", frontend_dist.string());
}

}  // namespace corvane::api
