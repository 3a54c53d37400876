/*
 * Checks the OpenAPI document against the mounted application. The first test requires the
 * documented method and route pattern pairs to equal the registered ones under "/api/" and "/". It
 * also requires a 200 answer on every operation, every path parameter named in its template, and
 * every $ref resolving to a component schema. The second test serves a UI folder and asserts that
 * "/openapi.json" and "/docs" answer ahead of its fallback, with the expected types and bodies.
 */
#include "api/api_description.h"

#include <set>

#include <gtest/gtest.h>

#include "api/upload_config.h"
#include "api/web_shell.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "support/api_server.h"
#include "support/test_support.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;

// A documented path template as the route pattern it is registered with.
std::string pattern_of(const std::string& path) {
  // Each "{name}" becomes the capture group "([^/]+)". The index jumps to the closing brace, and
  // the loop's increment steps past it. Example: ".../tasks/{task_id}/status" becomes
  // ".../tasks/([^/]+)/status".
  std::string pattern;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '{') {
      i = path.find('}', i);
      pattern += "([^/]+)";
    } else {
      pattern += path[i];
    }
  }
  return pattern;
}

// Every "$ref" below `value`.
void collect_refs(const core::Json& value, std::set<std::string>& refs) {
  // Walks objects and arrays depth first, since other values hold no references.
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "$ref") refs.insert(member.get<std::string>());
      collect_refs(member, refs);
    }
  } else if (value.is_array()) {
    for (const auto& member : value) collect_refs(member, refs);
  }
}

TEST(ApiDescription, DocumentsExactlyTheRegisteredRoutes) {
  testing::TestSettings settings;
  engine::TaskQueue queue(settings->QUEUE_DB_PATH);
  engine::TaskLifecycle tasks(settings.engine(), queue);
  HttpApp app;
  mount_web_application(
      app, ApiContext{tasks, false, std::make_shared<UploadRegistry>(upload_config_from(*settings))},
      settings.data_dir() / "no-ui");
  std::set<std::pair<std::string, std::string>> registered;
  for (const auto& route : app.routes())
    if (route.pattern.rfind("/api/", 0) == 0 || route.pattern == "/")
      registered.insert({route.method, route.pattern});
  // The lower bound keeps the set comparison below from passing when route collection yields
  // nothing.
  EXPECT_GE(registered.size(), 16u);

  const auto& doc = api_description();
  EXPECT_EQ(doc["openapi"], "3.0.3");
  std::set<std::pair<std::string, std::string>> documented;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, operation] : item.items()) {
      // Methods are lowercase in the document and uppercase in the routes, hence ascii_upper.
      documented.insert({core::ascii_upper(method), pattern_of(path)});
      EXPECT_TRUE(operation["responses"].contains("200")) << method << " " << path;
      for (const auto& param : operation.value("parameters", core::Json::array())) {
        if (param["in"] == "path") {
          // Appended in place: GCC 12 at -O3 takes the insert behind "{" + text for an overlap.
          std::string placeholder = "{";
          placeholder.append(param["name"].get<std::string>()).append("}");
          EXPECT_NE(path.find(placeholder), std::string::npos) << path;
        }
      }
    }
  }
  // Set equality fails both for an undocumented route and for a documented route that is not
  // registered.
  EXPECT_EQ(documented, registered);

  std::set<std::string> refs;
  collect_refs(doc, refs);
  for (const auto& ref : refs) {
    // The schema name is the part after the last slash of "#/components/schemas/Name".
    const auto name = ref.substr(ref.rfind('/') + 1);
    EXPECT_TRUE(doc["components"]["schemas"].contains(name)) << ref;
  }
}

TEST(ApiDescription, ServedBeforeTheUiFallback) {
  testing::TempDir ui;
  testing::write_file(ui / "index.html", "<html>ui</html>");
  testing::ApiServer server({}, {}, ui.path());
  const auto json = server.get(kOpenApiPath);
  const auto page = server.get(kDocsPath);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");
  // The served body must parse to the same value as the in-memory document.
  EXPECT_EQ(core::Json::parse(json->body), api_description());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type").rfind("text/html", 0), 0u);
  EXPECT_NE(page->body.find("fetch(\"/openapi.json\")"), std::string::npos);
  EXPECT_EQ(page->body.find("http"), std::string::npos) << "the page must load nothing from elsewhere";
}

}  // namespace
}  // namespace corvane::api
