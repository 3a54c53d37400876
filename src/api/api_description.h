// The API description: an OpenAPI 3.0 document of every route the program answers below
// "/api/v1" (the checker API and the browser uploads) and of the root status answer, served at
// "/openapi.json", and the page at "/docs" that renders it for reading. The page is one
// self-contained HTML file whose inline script fetches "/openapi.json"; it loads nothing from
// elsewhere. The document is a fixed value built once; every call is thread-safe.
#pragma once

#include <string>

#include "api/http_app.h"

namespace corvane::api {

inline constexpr const char* kDocsPath = "/docs";
inline constexpr const char* kOpenApiPath = "/openapi.json";

// The OpenAPI 3.0 document.
const Json& api_description();

// The "/docs" page.
const std::string& api_docs_page();

// Adds GET "/openapi.json" and GET "/docs"; call before any catch-all GET route.
void register_api_description_routes(HttpApp& app);

}  // namespace corvane::api
