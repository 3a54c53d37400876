#include "api/http_app.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/logging.h"
#include "core/text_util.h"
#include "store/sqlite_db.h"

namespace corvane::api {
namespace {

Json issues_json(const std::vector<ValidationIssue>& issues) {
  Json list = Json::array();
  for (const auto& issue : issues) {
    Json entry = Json::object();
    entry["loc"] = issue.loc;
    entry["msg"] = issue.msg;
    list.push_back(std::move(entry));
  }
  return list;
}

Json detail(const std::string& text) {
  Json body = Json::object();
  body["detail"] = text;
  return body;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    default:
      return status >= 500 ? "Internal Server Error" : "Error";
  }
}

}  // namespace

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(core::dump_json(body), "application/json");
}

std::int64_t QueryReader::integer(const std::string& name, std::int64_t fallback, std::int64_t min,
                                  std::int64_t max) {
  if (!req_.has_param(name)) return fallback;
  const auto text = req_.get_param_value(name);
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end) {
    issues_.push_back({{"query", name}, "value is not a valid integer"});
    return fallback;
  }
  if (value < min) {
    issues_.push_back(
        {{"query", name}, "ensure this value is greater than or equal to " + std::to_string(min)});
    return fallback;
  }
  if (value > max) {
    issues_.push_back({{"query", name}, "ensure this value is less than or equal to " + std::to_string(max)});
    return fallback;
  }
  return value;
}

std::optional<bool> QueryReader::boolean(const std::string& name) {
  if (!req_.has_param(name)) return std::nullopt;
  const auto text = core::ascii_lower(req_.get_param_value(name));
  if (text == "true" || text == "1" || text == "yes" || text == "on") return true;
  if (text == "false" || text == "0" || text == "no" || text == "off") return false;
  issues_.push_back({{"query", name}, "value could not be parsed to a boolean"});
  return std::nullopt;
}

std::string QueryReader::text(const std::string& name) {
  if (!req_.has_param(name)) {
    issues_.push_back({{"query", name}, "field required"});
    return {};
  }
  return req_.get_param_value(name);
}

void QueryReader::finish() const {
  if (!issues_.empty()) throw ValidationError(issues_);
}

HttpApp::HttpApp() : server_(kRequestThreads) {
  server_.set_head_check([this](const RequestHead& head) { return check_head(head); });
  // An answer goes out as headers and body in two writes; with Nagle's algorithm the body would
  // wait for the client's delayed acknowledgement of the headers (tens of milliseconds).
  server_.set_tcp_nodelay(true);
  server_.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return guard(req, res); });
  // Runs on every answer the library writes: routes, static files, refusals and error answers.
  server_.set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { add_security_headers(req, res); });
  // Unknown routes and other bodiless failures still answer a JSON `detail`; an API path asked
  // with a method none of its routes has is 405 with `Allow`, not 404.
  server_.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404) {
      // The UI's catch-all answers every GET, so a route of another method may still fit the path.
      const std::vector<std::string> methods = allowed_methods(req.path);
      const std::string method = req.method == "HEAD" ? "GET" : req.method;
      if (!methods.empty() && std::find(methods.begin(), methods.end(), method) == methods.end()) {
        std::string allow;
        for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
        res.status = 405;
        res.set_header("Allow", allow);
        res.body.clear();
      }
    }
    if (res.body.empty()) send_json(res, res.status, detail(reason_phrase(res.status)));
  });
}

HttpApp::~HttpApp() { stop(); }

namespace {

// Answers that the connection ends with this answer, and ends it.
void close_connection_after(httplib::Response& res) {
  res.set_header("Connection", "close");
  if (ConnectionStream* connection = current_connection_stream()) connection->close_after_answer();
}

// Whether the request carries any of the Sec-Fetch-* headers with which every current browser
// describes the page and the kind of request behind it (and which no page can set).
bool has_fetch_metadata(const httplib::Request& req) {
  return std::any_of(req.headers.begin(), req.headers.end(), [](const auto& field) {
    return core::ascii_lower(field.first).starts_with("sec-fetch-");
  });
}

}  // namespace

std::optional<std::string> HttpApp::refusal(const httplib::Request& req) const {
  const auto host = core::ascii_lower(req.get_header_value("Host"));
  const auto port = std::to_string(port_);
  if (host != std::string(kHost) + ":" + port && host != "localhost:" + port) return "host not allowed";
  const bool has_origin = req.has_header("Origin");
  if (has_origin) {
    const auto origin = core::ascii_lower(req.get_header_value("Origin"));
    if (origin != std::string("http://") + kHost + ":" + port && origin != "http://localhost:" + port)
      return "origin not allowed";
  }
  if (!req.path.starts_with("/api/")) return std::nullopt;
  const auto site = core::ascii_lower(req.get_header_value("Sec-Fetch-Site"));
  if (site == "cross-site" || site == "same-site") return "origin not allowed";
  if (!opens_named_paths(req)) return std::nullopt;
  // Our own page, or a client that is no browser.
  if (site == "same-origin" || has_origin || !has_fetch_metadata(req)) return std::nullopt;
  return "origin not allowed";
}

bool HttpApp::opens_named_paths(const httplib::Request& req) const {
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (route_callers_[i] == Callers::OWN_PAGE && routes_[i].method == method &&
        std::regex_match(req.path, route_patterns_[i]))
      return true;
  }
  return false;
}

void HttpApp::add_security_headers(const httplib::Request& req, httplib::Response& res) const {
  if (!res.has_header("X-Content-Type-Options"))
    res.set_header("X-Content-Type-Options", kContentTypeOptions);
  if (!res.has_header("X-Frame-Options")) res.set_header("X-Frame-Options", kFrameOptions);
  if (res.has_header("Content-Security-Policy")) return;
  const auto page =
      req.method == "GET" || req.method == "HEAD" ? page_policies_.find(req.path) : page_policies_.end();
  res.set_header("Content-Security-Policy",
                 page == page_policies_.end() ? kContentSecurityPolicy : page->second);
}

httplib::Server::HandlerResponse HttpApp::guard(const httplib::Request& req, httplib::Response& res) const {
  const auto refused = refusal(req);
  if (!refused) return httplib::Server::HandlerResponse::Unhandled;
  send_json(res, 403, detail(*refused));
  // The refused request's body is never read; were the connection kept, its bytes would be taken
  // for a next request, one that a foreign page wrote and that carries no Origin.
  close_connection_after(res);
  return httplib::Server::HandlerResponse::Handled;
}

httplib::Server::Handler HttpApp::wrap(RouteHandler handler) const {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    try {
      handler(req, res);
    } catch (const HttpError& e) {
      send_json(res, e.status(), detail(e.what()));
    } catch (const ValidationError& e) {
      Json body = Json::object();
      body["detail"] = issues_json(e.issues());
      send_json(res, 422, body);
    } catch (const store::DatabaseError& e) {
      if (!e.is_locked()) {
        core::get_logger("corvane.api")->error("unhandled error on {} {}: {}", req.method, req.path, e.what());
        send_json(res, 500, detail("Internal Server Error"));
        return;
      }
      // Another connection (a running check, another program) held the store past the lock wait.
      core::get_logger("corvane.api")->warn("task store busy on {} {}: {}", req.method, req.path, e.what());
      res.set_header("Retry-After", "1");
      send_json(res, 503, detail("task store is busy (database is locked); try again"));
    } catch (const std::exception& e) {
      core::get_logger("corvane.api")->error("unhandled error on {} {}: {}", req.method, req.path, e.what());
      send_json(res, 500, detail("Internal Server Error"));
    }
  };
}

void HttpApp::add_route(const char* method, const std::string& pattern, Callers callers) {
  routes_.push_back({method, pattern});
  route_patterns_.emplace_back(pattern);
  route_callers_.push_back(callers);
}

HeadVerdict HttpApp::check_head(const RequestHead& head) const {
  const StreamedRoute* streamed = nullptr;
  if (head.has_body()) {
    const std::string path(head.path());
    for (const auto& route : streamed_routes_) {
      if (route.method == head.method && std::regex_match(path, route.pattern)) {
        streamed = &route;
        break;
      }
    }
  }
  if (streamed && streamed->upload) return {std::nullopt, true};
  if (head.content_length && *head.content_length > kMaxBodyBytes)
    return {HeadRefusal{413, "request body too large: at most " + std::to_string(kMaxBodyBytes) + " bytes"}};
  // Elsewhere the library would take in a chunked body whole, whatever its size.
  if (head.chunked && !streamed) return {HeadRefusal{411, "Content-Length required"}};
  return {};
}

std::vector<std::string> HttpApp::allowed_methods(const std::string& path) const {
  std::vector<std::string> methods;
  if (!path.starts_with(kApiPrefix)) return methods;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const std::string& method = routes_[i].method;
    if (!routes_[i].pattern.starts_with(kApiPrefix)) continue;
    if (std::find(methods.begin(), methods.end(), method) != methods.end()) continue;
    if (std::regex_match(path, route_patterns_[i])) methods.push_back(method);
  }
  return methods;
}

void HttpApp::get(const std::string& pattern, RouteHandler handler, Callers callers) {
  server_.Get(pattern, wrap(std::move(handler)));
  add_route("GET", pattern, callers);
}

void HttpApp::post(const std::string& pattern, RouteHandler handler, Callers callers) {
  // The body is read through BodyStream, so that a request with neither Content-Length nor chunked
  // framing has an empty body, as HTTP/1.1 defines it, and reaches the handler (to be refused
  // there like any other bad body) instead of waiting for the client to close the connection.
  post_streamed(
      pattern,
      [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res, BodyStream& body) {
        std::string text;
        if (!body.read([&text](const char* data, std::size_t size) { text.append(data, size); }))
          throw HttpError(400, "request body ended early");
        // The server owns the request and hands it to its handlers as const; the body is what it
        // would have read itself.
        const_cast<httplib::Request&>(req).body = std::move(text);
        handler(req, res);
      },
      callers);
}

void HttpApp::del(const std::string& pattern, RouteHandler handler, Callers callers) {
  server_.Delete(pattern, wrap(std::move(handler)));
  add_route("DELETE", pattern, callers);
}

namespace {

// The request's Content-Length, when it is a plain decimal number.
std::optional<std::uint64_t> content_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Largest piece of a body read from the connection at once.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

bool is_chunked(const httplib::Request& req) {
  return core::ascii_lower(req.get_header_value("Transfer-Encoding")) == "chunked";
}

// A request with neither Content-Length nor chunked framing has no body.
bool has_body(const httplib::Request& req) { return req.has_header("Content-Length") || is_chunked(req); }

// The length of a body framed by Content-Length alone.
std::optional<std::uint64_t> plain_length(const httplib::Request& req) {
  if (is_chunked(req)) return std::nullopt;
  return content_length(req);
}

// Reads exactly `length` bytes from `stream`, handing each piece to `sink`; false when the
// connection ended or timed out first, or `sink` answered false.
bool read_exactly(httplib::Stream& stream, std::uint64_t length,
                  const std::function<bool(const char*, std::size_t)>& sink) {
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kPieceBytes)));
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const auto got = stream.read(buffer.data(), want);
    if (got <= 0) return false;
    const auto n = static_cast<std::size_t>(got);
    if (!sink(buffer.data(), n)) return false;
    length -= n;
  }
  return true;
}

}  // namespace

bool BodyStream::read(const std::function<void(const char* data, std::size_t size)>& piece) {
  if (read_) return complete_;
  read_ = true;
  if (!has_body(req_)) {
    complete_ = true;
    return true;
  }
  std::exception_ptr failure;
  std::uint64_t total = 0;
  const auto deliver = [&](const char* data, std::size_t size) {
    total += size;
    if (total > max_bytes_) {
      // Not read further: the connection ends with the answer.
      if (!failure)
        failure = std::make_exception_ptr(
            HttpError(413, "request body too large: at most " + std::to_string(max_bytes_) + " bytes"));
      return false;
    }
    if (failure) return true;  // the answer is decided; the rest is read only to be thrown away
    try {
      piece(data, size);
    } catch (...) {
      failure = std::current_exception();
    }
    return true;
  };
  ConnectionStream* connection = current_connection_stream();
  if (const auto length = plain_length(req_); connection && length) {
    // A body of known length is read straight from the connection in large pieces.
    complete_ = read_exactly(*connection, *length, deliver);
  } else {
    complete_ = reader_(deliver);
  }
  if (failure) std::rethrow_exception(failure);
  return complete_;
}

bool BodyStream::read_into(core::platform::ReceivingFile& file,
                           const std::function<void(std::size_t size)>& accept) {
  ConnectionStream* connection = current_connection_stream();
  const auto length = plain_length(req_);
  if (read_ || !connection || !length) {
    return read([&](const char* data, std::size_t size) {
      accept(size);
      file.append(data, size);
    });
  }
  read_ = true;
  std::uint64_t left = *length;
  try {
    // Bytes that arrived with the request's head are in the connection's buffer; the view stays
    // valid until the connection is read again.
    const auto head = connection->buffered_bytes().substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                                 left, std::numeric_limits<std::size_t>::max())));
    connection->consume(head.size());
    left -= head.size();
    if (!head.empty()) {
      accept(head.size());
      file.append(head.data(), head.size());
    }
    // The rest moves from the socket into the file.
    while (left > 0) {
      if (!connection->is_readable()) return false;
      const auto got = file.receive(static_cast<std::intptr_t>(connection->socket()),
                                    static_cast<std::size_t>(std::min<std::uint64_t>(left, kPieceBytes)));
      if (got <= 0) return false;
      connection->count_received(static_cast<std::size_t>(got));
      left -= static_cast<std::uint64_t>(got);
      accept(static_cast<std::size_t>(got));
      file.store();
    }
  } catch (...) {
    file.discard();
    complete_ = read_exactly(*connection, left, [](const char*, std::size_t) { return true; });
    throw;
  }
  complete_ = true;
  return true;
}

bool BodyStream::discard() {
  if (read_) return complete_;
  try {
    return read([](const char*, std::size_t) {});
  } catch (const HttpError&) {  // too long: the answer stands and the connection ends
    return false;
  }
}

httplib::Server::HandlerWithContentReader HttpApp::wrap_streamed(StreamedRouteHandler handler,
                                                                 std::uint64_t max_body_bytes) const {
  return [this, handler = std::move(handler), max_body_bytes](const httplib::Request& req, httplib::Response& res,
                                                              const httplib::ContentReader& reader) {
    BodyStream body(req, reader, max_body_bytes);
    wrap([&](const httplib::Request& request, httplib::Response& response) {
      handler(request, response, body);
    })(req, res);
    // The reader sets a status of its own when the body breaks off; the answer keeps the handler's.
    // Such a connection cannot carry a further request.
    const int status = res.status;
    if (!body.discard()) close_connection_after(res);
    res.status = status;
  };
}

void HttpApp::put_streamed(const std::string& pattern, StreamedRouteHandler handler) {
  // Streamed bodies carry their own limits; the server's whole-body cap must not cut them short.
  server_.set_payload_max_length(std::numeric_limits<std::size_t>::max());
  server_.Put(pattern, wrap_streamed(std::move(handler), std::numeric_limits<std::uint64_t>::max()));
  add_route("PUT", pattern, Callers::ANY);
  streamed_routes_.push_back({"PUT", std::regex(pattern), true});
}

void HttpApp::post_streamed(const std::string& pattern, StreamedRouteHandler handler, Callers callers) {
  server_.set_payload_max_length(std::numeric_limits<std::size_t>::max());
  server_.Post(pattern, wrap_streamed(std::move(handler), kMaxBodyBytes));
  add_route("POST", pattern, callers);
  streamed_routes_.push_back({"POST", std::regex(pattern), false});
}

bool HttpApp::mount_static(const std::string& prefix, const std::filesystem::path& dir) {
  return server_.set_mount_point(prefix, dir.string());
}

void HttpApp::set_content_security_policy(const std::string& path, std::string policy) {
  page_policies_[path] = std::move(policy);
}

bool HttpApp::bind(int port) {
  if (port == 0) {
    port_ = server_.bind_to_any_port(kHost);
    return port_ > 0;
  }
  if (!server_.bind_to_port(kHost, port)) return false;
  port_ = port;
  return true;
}

std::string HttpApp::url() const { return std::string("http://") + kHost + ":" + std::to_string(port_); }

bool HttpApp::listen() { return server_.listen_after_bind(); }

void HttpApp::stop() { server_.stop(); }

}  // namespace corvane::api
