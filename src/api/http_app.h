// The program's HTTP application: a cpp-httplib server (BufferedServer, whose connections read
// through a large buffer) bound to 127.0.0.1, the checker API under "/api/v1/checkers", the web
// shell's routes, and the rules every answer follows (JSON bodies with `detail` for failures, 422
// lists for invalid input), and the headers every answer carries (buffered_server.h).
//
// Only requests addressed to the bound loopback origin are answered, so that pages of other sites
// cannot drive the service; a refusal is 403 before any route runs (no file is looked at):
// - the Host must be "127.0.0.1:PORT" or "localhost:PORT" ("host not allowed");
// - a request carrying another Origin is refused ("origin not allowed");
// - below "/api/", a request a browser marks as caused by a page of another site, Sec-Fetch-Site
//   "cross-site" or "same-site", is refused the same way: a browser sends no Origin with the GET
//   of an <img> or <script>, but always its Sec-Fetch-Site, which no page can set or drop;
// - a route that opens a file or folder the request names (Callers::OWN_PAGE) answers only a
//   request that shows it comes from this application's own page (Sec-Fetch-Site "same-origin",
//   or our own Origin) or from a client that is no browser (no Sec-Fetch-* header at all: curl,
//   the command line, scripts). A browser's typed address or bookmark ("none") is refused there:
//   no page can cause one, and the UI never needs one.
// bind() and listen() are called once, listen() on its own thread; stop() may be called from any
// thread. Handlers run concurrently on the server's request threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>

#include "api/buffered_server.h"
#include "core/app_constants.h"
#include "core/json_writer.h"
#include "core/platform/receiving_file.h"

namespace corvane::api {

using core::Json;

inline constexpr const char* kHost = "127.0.0.1";
using core::kDefaultPort;
inline constexpr const char* kApiPrefix = "/api/v1";
// Request threads of the server: each serves one request whose head has arrived (connections
// waiting between requests hold none).
inline constexpr std::size_t kRequestThreads = 64;
// Largest request body on every route but the uploads, which stream under their own limits.
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{1} << 20;

// A failure a handler answers with `status` and {"detail": text}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// One failing input of a request: where it is ("body", "query" or "path", then the field) and why.
struct ValidationIssue {
  std::vector<std::string> loc;
  std::string msg;
};

// Request validation failed before the handler's work: answered 422 with the list of issues.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<ValidationIssue> issues)
      : std::runtime_error("request validation failed"), issues_(std::move(issues)) {}
  const std::vector<ValidationIssue>& issues() const { return issues_; }

 private:
  std::vector<ValidationIssue> issues_;
};

// Writes `body` as the compact JSON answer with `status`.
void send_json(httplib::Response& res, int status, const Json& body);

// Query readers that collect validation issues instead of throwing at the first one.
class QueryReader {
 public:
  explicit QueryReader(const httplib::Request& req) : req_(req) {}
  // An integer within [min, max]; `fallback` when the parameter is absent.
  std::int64_t integer(const std::string& name, std::int64_t fallback, std::int64_t min, std::int64_t max);
  // A boolean (true/false, 1/0, yes/no, on/off in any case); nullopt when absent.
  std::optional<bool> boolean(const std::string& name);
  // A required text.
  std::string text(const std::string& name);
  // Throws ValidationError when any reader above failed.
  void finish() const;

 private:
  const httplib::Request& req_;
  std::vector<ValidationIssue> issues_;
};

// Who may call a route: every request the guard lets through (ANY), or, for a route that opens a
// file or folder its request names, only this application's page and clients that are no browser.
enum class Callers { ANY, OWN_PAGE };

// A route handler: answers through `res` or throws HttpError / ValidationError.
using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The body of a streamed request, handed over in pieces as they arrive and never held whole in
// memory. Used by one handler on one request thread.
class BodyStream {
 public:
  // A body longer than `max_bytes` is refused with 413 once that many bytes have arrived.
  BodyStream(const httplib::Request& req, const httplib::ContentReader& reader,
             std::uint64_t max_bytes = kMaxBodyBytes)
      : req_(req), reader_(reader), max_bytes_(max_bytes) {}
  // Hands every piece to `piece` in order; true when the body arrived whole, false when it ended
  // early (connection closed or timed out). A request with neither Content-Length nor chunked
  // framing has an empty body. Reads at most once. When `piece` throws, the rest of
  // the body is still read and thrown away, so that a client still sending receives the answer,
  // and then the exception is rethrown.
  bool read(const std::function<void(const char* data, std::size_t size)>& piece);
  // Reads the body into `file`, handing each piece's size to `accept` before the piece is stored
  // (it may throw to refuse the body: the rest is then read and thrown away, as with read()).
  // A body of known length is moved from the connection into the file without passing through
  // this program's memory where the system allows. Same answer as read(); an error storing a
  // piece is thrown like one from `accept`.
  bool read_into(core::platform::ReceivingFile& file, const std::function<void(std::size_t size)>& accept);
  // Reads and throws away whatever was not read; false when the body ended early or was too long.
  bool discard();

 private:
  const httplib::Request& req_;
  const httplib::ContentReader& reader_;
  std::uint64_t max_bytes_;
  bool read_ = false;
  bool complete_ = false;
};

// A route handler for a streamed body (PUT/POST with any content type).
using StreamedRouteHandler =
    std::function<void(const httplib::Request&, httplib::Response&, BodyStream& body)>;

// A registered route, for the API description: method and the pattern as given.
struct RouteEntry {
  std::string method;
  std::string pattern;
};

class HttpApp {
 public:
  HttpApp();
  ~HttpApp();
  HttpApp(const HttpApp&) = delete;
  HttpApp& operator=(const HttpApp&) = delete;

  // Routes, matched in the order added (cpp-httplib regex patterns, anchored at both ends).
  // A handler's HttpError and ValidationError become their answers; any other exception 500.
  // A request under "/api/" whose path a route matches but whose method none does is answered
  // 405 with an `Allow` header listing the path's methods.
  void get(const std::string& pattern, RouteHandler handler, Callers callers = Callers::ANY);
  // A post route's whole body is in req.body; a request without any body framing has an empty one.
  void post(const std::string& pattern, RouteHandler handler, Callers callers = Callers::ANY);
  void del(const std::string& pattern, RouteHandler handler, Callers callers = Callers::ANY);
  // Routes whose body the handler reads in pieces; failures are answered as above, and the part
  // of the body the handler left unread is read and thrown away after its answer. A put_streamed
  // route is an upload: its body is not held to kMaxBodyBytes (the handler sets its own limits);
  // every other route's body is, refused from its Content-Length before any of it is read.
  void put_streamed(const std::string& pattern, StreamedRouteHandler handler);
  void post_streamed(const std::string& pattern, StreamedRouteHandler handler,
                     Callers callers = Callers::ANY);
  // Every route added through the calls above, in the order added.
  const std::vector<RouteEntry>& routes() const { return routes_; }
  // Serves files below `dir` under `prefix` (e.g. "/assets").
  bool mount_static(const std::string& prefix, const std::filesystem::path& dir);
  // The answers to GET `path` carry `policy` as their Content-Security-Policy instead of
  // kContentSecurityPolicy (for a page whose inline script or style it allows by hash).
  void set_content_security_policy(const std::string& path, std::string policy);

  // Binds kHost:`port`; port 0 picks a free port. Returns false when the port cannot be bound.
  bool bind(int port);
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", no trailing slash.
  std::string url() const;
  // Answers requests until stop(); call after bind().
  bool listen();
  void stop();

  httplib::Server& server() { return server_; }

 private:
  httplib::Server::Handler wrap(RouteHandler handler) const;
  httplib::Server::HandlerWithContentReader wrap_streamed(StreamedRouteHandler handler,
                                                          std::uint64_t max_body_bytes) const;
  httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) const;
  // Why the guard refuses `req` (the `detail` of its 403), or nothing.
  std::optional<std::string> refusal(const httplib::Request& req) const;
  // Whether `req` is for a route added with Callers::OWN_PAGE.
  bool opens_named_paths(const httplib::Request& req) const;
  void add_security_headers(const httplib::Request& req, httplib::Response& res) const;
  void add_route(const char* method, const std::string& pattern, Callers callers);
  // The body limit and framing rules of the routes, judged on a request's head.
  HeadVerdict check_head(const RequestHead& head) const;
  // The methods of the API routes matching `path`, in the order added; empty when none matches
  // or the path is not under the API prefix.
  std::vector<std::string> allowed_methods(const std::string& path) const;

  BufferedServer server_;
  int port_ = 0;
  // All below are filled before listen() and only read afterwards.
  std::vector<RouteEntry> routes_;
  std::vector<std::regex> route_patterns_;            // routes_[i]'s pattern, compiled
  std::vector<Callers> route_callers_;                // routes_[i]'s callers
  std::map<std::string, std::string> page_policies_;  // Content-Security-Policy by GET path
  // The routes whose bodies are read in pieces (uploads: put_streamed, free of kMaxBodyBytes).
  struct StreamedRoute {
    std::string method;
    std::regex pattern;
    bool upload = false;
  };
  std::vector<StreamedRoute> streamed_routes_;
};

}  // namespace corvane::api
