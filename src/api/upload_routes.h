// The six browser-upload routes below "/api/v1/checkers/browser-upload-sessions": create a
// session, delete it, empty one of its areas, upload the manifest, upload one dataset file, and
// answer the uploaded dataset's folder. They answer a BrowserUploadError with its status and text;
// the handlers run on any request thread and share the registry they were given.
#pragma once

#include <memory>

#include "api/http_app.h"
#include "api/upload_sessions.h"
#include "core/crypto_bridge.h"

namespace corvane::api {

// Adds the routes to `app`, serving the sessions of `uploads`. An uploaded manifest must load as an
// encrypted one under `sm4`.
void register_upload_routes(HttpApp& app, std::shared_ptr<UploadRegistry> uploads, const core::Sm4Key& sm4);

}  // namespace corvane::api
