// The local service as pages of other sites meet it. A browser lets any page send requests to
// 127.0.0.1: an <img> or <script> GET (no Origin), a form POST and a cross-origin fetch (with the
// page's Origin), each with the Sec-Fetch-* headers the browser sets and no page can change. Sent
// here as those browsers send them: every API request that a page of another site caused is
// refused with 403, and a request that names a file (the manifest preview, task creation) is
// refused before the file is even opened unless it comes from our own page or from a client that
// is no browser; those still work. Every answer carries the headers that stop content sniffing
// and framing.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/api_description.h"
#include "api/web_shell.h"
#include "core/settings.h"
#include "store/task_store.h"
#include "support/api_server.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ApiServer;
using testing::write_file;

const std::string kApi = "/api/v1/checkers";

// The headers a browser sends with a request, by what caused it.
struct Shape {
  std::string name;
  httplib::Headers headers;
};

httplib::Headers fetch_metadata(const std::string& site, const std::string& mode, const std::string& dest,
                                const std::string& origin = "") {
  httplib::Headers headers{{"Sec-Fetch-Site", site}, {"Sec-Fetch-Mode", mode}, {"Sec-Fetch-Dest", dest}};
  if (!origin.empty()) headers.emplace("Origin", origin);
  return headers;
}

// Requests that pages of other sites (or a typed address) cause.
std::vector<Shape> foreign_shapes() {
  const std::string evil = "http://evil.example";
  // Another port of the same machine is the same site as the service, not the same origin.
  const std::string sibling = "http://127.0.0.1:5173";
  return {
      {"<img> on another site", fetch_metadata("cross-site", "no-cors", "image")},
      {"<script> on another site", fetch_metadata("cross-site", "no-cors", "script")},
      {"<img> on another local port", fetch_metadata("same-site", "no-cors", "image")},
      {"cross-origin fetch", fetch_metadata("cross-site", "cors", "empty", evil)},
      {"form sent from another site", fetch_metadata("cross-site", "navigate", "iframe", evil)},
      {"fetch from another local port", fetch_metadata("same-site", "cors", "empty", sibling)},
  };
}

// Watches a file for being opened or read.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& file) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS) < 0)
      throw std::runtime_error("inotify watch failed");
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  // Whether the file was opened or read since the last call.
  bool touched() {
    bool any = false;
    alignas(inotify_event) char buffer[4096];
    while (::read(fd_, buffer, sizeof buffer) > 0) any = true;
    return any;
  }

 private:
  int fd_;
};

std::string query_path(const fs::path& path) { return httplib::detail::encode_query_param(path.string()); }

std::string create_body(const fs::path& config, const fs::path& dataset) {
  core::Json body = core::Json::object();
  body["config_path"] = config.string();
  body["dataset_path"] = dataset.string();
  return body.dump();
}

httplib::Headers with(httplib::Headers headers, const httplib::Headers& more) {
  headers.insert(more.begin(), more.end());
  return headers;
}

std::int64_t task_count(const std::filesystem::path& db) {
  store::Session session(db);
  return session.count_tasks();
}

TEST(ForeignPage, RequestsNamingFilesAreRefusedBeforeTheFileIsOpened) {
  ApiServer server({}, [](const std::string&, const std::string&, const std::string&) { return "queued"; });
  const auto manifest = server.dir() / "m.json";
  write_file(manifest, testing::manifest_json());
  const auto dataset = server.dir() / "ds";
  write_file(dataset / "a.txt", "abc");
  // A FIFO blocks whoever opens it until a writer comes; a big file takes long to read.
  const auto fifo = server.dir() / "pipe.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto missing = server.dir() / "missing.json";
  OpenWatch watch(manifest);
  auto client = server.client();
  const std::string our_origin = "http://127.0.0.1:" + std::to_string(server.port());

  auto shapes = foreign_shapes();
  // A typed address or bookmark, and a request with only part of the browser's headers, cannot
  // show that our page sent them.
  shapes.push_back(
      {"typed address", with(fetch_metadata("none", "navigate", "document"), {{"Sec-Fetch-User", "?1"}})});
  shapes.push_back({"partial fetch metadata", {{"Sec-Fetch-Mode", "cors"}}});
  for (const auto& shape : shapes) {
    for (const auto& file : {manifest, fifo, missing}) {
      const auto res = client.Get(kApi + "/config-preview?path=" + query_path(file), shape.headers);
      ASSERT_TRUE(res) << shape.name;
      EXPECT_EQ(res->status, 403) << shape.name << " " << file;
      EXPECT_EQ(res->body, R"({"detail": "origin not allowed"})") << shape.name << " " << file;
    }
    const auto res =
        client.Post(kApi + "/tasks", shape.headers, create_body(manifest, dataset), "text/plain");
    ASSERT_TRUE(res) << shape.name;
    EXPECT_EQ(res->status, 403) << shape.name;
    EXPECT_EQ(res->body, R"({"detail": "origin not allowed"})") << shape.name;
  }
  EXPECT_FALSE(watch.touched()) << "a refused request opened the manifest";
  EXPECT_EQ(task_count(server.db()), 0);

  // Our own page (Sec-Fetch-Site same-origin; its POST also carries our Origin), a browser that
  // sends only our Origin, and clients that are no browser are served.
  const std::vector<Shape> allowed = {
      {"our page", fetch_metadata("same-origin", "cors", "empty")},
      {"our page, POST", fetch_metadata("same-origin", "cors", "empty", our_origin)},
      {"our Origin only", {{"Origin", our_origin}}},
      {"no browser", {}},
  };
  for (const auto& shape : allowed) {
    const auto preview = client.Get(kApi + "/config-preview?path=" + query_path(manifest), shape.headers);
    ASSERT_TRUE(preview) << shape.name;
    EXPECT_EQ(preview->status, 200) << shape.name << " " << preview->body;
    EXPECT_TRUE(watch.touched()) << shape.name;
    const auto created =
        client.Post(kApi + "/tasks", shape.headers, create_body(manifest, dataset), "application/json");
    ASSERT_TRUE(created) << shape.name;
    EXPECT_EQ(created->status, 200) << shape.name << " " << created->body;
  }
  EXPECT_EQ(task_count(server.db()), static_cast<std::int64_t>(allowed.size()));
}

TEST(ForeignPage, EveryApiRouteRefusesPagesOfOtherSites) {
  ApiServer server;
  const auto uploads = fs::path(server.settings()->BROWSER_UPLOAD_DIR);
  const auto upload_entries = [&] {
    std::error_code ec;
    return std::distance(fs::directory_iterator(uploads, ec), fs::directory_iterator());
  };
  const auto before = upload_entries();
  auto client = server.client();
  for (const auto& shape : foreign_shapes()) {
    const auto& h = shape.headers;
    const std::vector<std::pair<std::string, std::function<httplib::Result()>>> requests = {
        {"task list", [&] { return client.Get(kApi + "/tasks", h); }},
        {"runtime options", [&] { return client.Get(kApi + "/runtime-options", h); }},
        {"task status", [&] { return client.Get(kApi + "/tasks/some-id/status", h); }},
        {"report download", [&] { return client.Get(kApi + "/tasks/some-id/report/download", h); }},
        {"new upload session",
         [&] { return client.Post(kApi + "/browser-upload-sessions", h, "", "text/plain"); }},
        {"manifest upload",
         [&] {
           return client.Put(kApi + "/browser-upload-sessions/s1/config?filename=m.json", h, "{}",
                             "text/plain");
         }},
        {"session removal", [&] { return client.Delete(kApi + "/browser-upload-sessions/s1", h); }},
        {"unknown API path", [&] { return client.Get("/api/v1/unknown", h); }},
    };
    for (const auto& [name, request] : requests) {
      const auto res = request();
      ASSERT_TRUE(res) << shape.name << ": " << name;
      EXPECT_EQ(res->status, 403) << shape.name << ": " << name;
      EXPECT_EQ(res->body, R"({"detail": "origin not allowed"})") << shape.name << ": " << name;
    }
  }
  EXPECT_EQ(upload_entries(), before) << "a refused request made an upload session";

  // Reading routes answer a typed address; a link from another site still opens the UI.
  const auto typed = with(fetch_metadata("none", "navigate", "document"), {{"Sec-Fetch-User", "?1"}});
  EXPECT_EQ(client.Get(kApi + "/tasks", typed)->status, 200);
  EXPECT_EQ(client.Get(kApi + "/runtime-options", typed)->status, 200);
  const auto link = with(fetch_metadata("cross-site", "navigate", "document"), {{"Sec-Fetch-User", "?1"}});
  EXPECT_EQ(client.Get("/", link)->status, 200);
  EXPECT_EQ(client.Get("/docs", link)->status, 200);
}

// The Content-Security-Policy of an answer split into its directives ("name" -> "sources").
std::map<std::string, std::string> directives(const std::string& policy) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    auto part = policy.substr(start, end - start);
    part.erase(0, part.find_first_not_of(' '));
    const auto space = part.find(' ');
    if (!part.empty()) out[part.substr(0, space)] = space == std::string::npos ? "" : part.substr(space + 1);
    start = end + 1;
  }
  return out;
}

TEST(ForeignPage, EveryAnswerForbidsSniffingAndFraming) {
  testing::TempDir ui;
  write_file(ui / "index.html", R"(<html><script type="module" src="/assets/app.js"></script></html>)");
  write_file(ui.path() / "assets" / "app.js", "console.log(1)");
  ApiServer server({}, {}, ui.path());
  const auto port = std::to_string(server.port());
  struct Case {
    std::string method;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/", {}, 200},
      {"GET", "/tasks/123", {}, 200},
      {"GET", "/assets/app.js", {}, 200},
      {"GET", "/assets/missing.js", {}, 404},
      {"GET", "/docs", {}, 200},
      {"GET", "/openapi.json", {}, 200},
      {"GET", "/favicon.ico", {}, 204},
      {"GET", kApi + "/runtime-options", {}, 200},
      {"GET", kApi + "/tasks/nope", {}, 404},
      {"GET", kApi + "/tasks?limit=0", {}, 422},
      {"GET", "/api/v1/unknown", {}, 404},
      {"DELETE", kApi + "/tasks", {}, 405},
      {"GET", kApi + "/tasks", {{"Origin", "http://evil.example"}}, 403},
      {"GET", kApi + "/tasks", {{"Host", "evil.example:" + port}}, 403},
  };
  auto client = server.client();
  for (const auto& c : cases) {
    const auto res = c.method == "GET" ? client.Get(c.path, c.headers) : client.Delete(c.path, c.headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->get_header_value_count("X-Content-Type-Options"), 1u) << c.path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY") << c.path;
    const auto policy = res->get_header_value("Content-Security-Policy");
    const auto parts = directives(policy);
    EXPECT_EQ(parts.count("frame-ancestors") ? parts.at("frame-ancestors") : "", "'none'") << c.path;
    EXPECT_EQ(parts.count("default-src") ? parts.at("default-src") : "", "'self'") << c.path;
    EXPECT_EQ(parts.count("object-src") ? parts.at("object-src") : "", "'none'") << c.path;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << c.path << ": " << policy;
    EXPECT_EQ(policy.find("*"), std::string::npos) << c.path << ": " << policy;
    // Only the docs page has inline code of its own, allowed by hash.
    const bool docs = c.path == "/docs";
    EXPECT_EQ(parts.count("script-src") == 1, docs) << c.path << ": " << policy;
    EXPECT_EQ(parts.count("style-src") == 1, docs) << c.path << ": " << policy;
  }
  const auto docs = client.Get("/docs");
  EXPECT_EQ(docs->get_header_value("Content-Security-Policy"),
            api::content_security_policy_for(api::api_docs_page()));

  // A head the server refuses itself (never reaching the routes) carries them too.
  const auto answer = testing::raw_exchange(
      server.port(), "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: +5\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_NE(answer.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("frame-ancestors 'none'"), std::string::npos) << answer;
}

}  // namespace
}  // namespace corvane
