// The web application: the checker API under "/api/v1", the single-page UI's static files under
// "/assets", its entry page at "/" (or a JSON status object when the UI is not built), an empty
// favicon answer, and the entry page for every other browser path so that the UI's own routes
// survive a reload; unknown paths below "api/" stay 404. Routes are fixed once mounted. The API
// description's page at "/docs" runs its own inline script and style, which its answer's
// Content-Security-Policy allows by their hashes (and nothing else inline).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api/checker_api.h"
#include "api/http_app.h"
#include "api/upload_sessions.h"

namespace corvane::api {

inline constexpr const char* kAppTitle = "Corvane";

// Mounts every route on `app`, handing them `context` (the browser uploads are the sessions of
// `context.uploads`, which must be set). `frontend_dist` is the UI's build folder
// (FRONTEND_DIST_DIR); its "index.html" and "assets" are looked up as stated per route.
void mount_web_application(HttpApp& app, const ApiContext& context, const std::filesystem::path& frontend_dist,
                           EnqueueFunction enqueue = {});

// kContentSecurityPolicy with the inline <script> and <style> elements of `page` allowed, each by
// the SHA-256 hash of its text: any other inline script or style stays refused.
std::string content_security_policy_for(std::string_view page);

// What runs once before the server answers, after its host has set up logging and the task store's
// tables: the sweep of expired browser upload sessions of `uploads`, then the log line "web service
// started, frontend_dist=...". Errors propagate (the server must not start).
void run_startup_hook(const std::filesystem::path& frontend_dist, UploadRegistry& uploads);

}  // namespace corvane::api
