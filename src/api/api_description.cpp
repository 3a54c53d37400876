/*
 * Builds the OpenAPI document from the operation table in openapi::operations() and serves it
 * together with the docs page. For each operation, build_description copies the parameters,
 * request body and 200 answer. It then merges the server-wide refusals from common_failures with
 * the operation's own failures, groups them by status in failures_by_status, and turns each group
 * into one answer with failure_answer. A 422 answer is added wherever input is validated.
 * api_description builds the document once into a function-local static, and the two routes serve
 * that value and the static page.
 */
#include "api/api_description.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "api/api_operations.h"
#include "api/api_schemas.h"
#include "corvane/build_config.h"

namespace corvane::api {
namespace {

using openapi::BodyKind;
using openapi::Failure;
using openapi::json_answer;
using openapi::kCheckers;
using openapi::kInternal;
using openapi::Operation;
using openapi::ref;

// The detail text of every 413 for an oversized body. It is built from kMaxBodyBytes so the
// documented limit follows the constant.
const std::string kBodyLimit = "request body too large: at most " + std::to_string(kMaxBodyBytes) + " bytes";
const std::string kStoreBusy = "task store is busy (database is locked); try again";

// The refusals every route meets before or around its handler: the request-head rules and body
// framing of the server, the Host/Origin guard, the method check of the API paths, and the answer
// to an unexpected failure.
std::vector<Failure> common_failures(const Operation& op) {
  // Only operations whose path starts with kApiPrefix also get the 405 answer below.
  const bool api = op.path.rfind(kApiPrefix, 0) == 0;
  std::vector<Failure> failures = {
      {400, "the request head breaks the server's framing rules (the connection is closed)",
       {"malformed request line", "folded header field", "malformed header field", "repeated Host header",
        "repeated Origin header", "repeated Sec-Fetch-Site header", "repeated Content-Length header", "repeated Transfer-Encoding header",
        "both Content-Length and Transfer-Encoding", "invalid Content-Length", "unsupported Transfer-Encoding",
        "Transfer-Encoding in an HTTP/1.0 request", "Bad Request"}},
      {403,
       "the request is not addressed to this service (Host other than 127.0.0.1:PORT or localhost:PORT) or comes "
       "from another site (an Origin of another site, or Sec-Fetch-Site cross-site or same-site)",
       {"host not allowed", "origin not allowed"}},
      {414, "the request target is longer than 8192 bytes", {"request target too long"}},
      {431, "the request head is larger than 32 KiB or has more than 100 header fields",
       {"request header fields too large", "too many header fields"}},
      {416,
       "a Range header that does not parse, or asks for bytes beyond the answer (then the body is empty)",
       {"Range Not Satisfiable"}},
      {500, "an unexpected failure (details go to the log)", {kInternal}},
  };
  if (api)
    failures.push_back({405, "the path asked with a method it does not have; the Allow header lists its methods",
                        {"Method Not Allowed"}});
  // The body refusals depend on the body kind. A route without a body refuses chunked framing
  // (411) and a Content-Length over the limit (413). JSON and ignored bodies get only the 413.
  // Upload routes get nothing here, because their own failure lists carry their 413 limits.
  switch (op.body) {
    case BodyKind::kNone:
      failures.push_back({411, "a body framed in chunks (this route takes no body)", {"Content-Length required"}});
      failures.push_back({413, "a Content-Length above " + std::to_string(kMaxBodyBytes) + " bytes", {kBodyLimit}});
      break;
    case BodyKind::kJson:
    case BodyKind::kIgnored:
      failures.push_back({413, "a body longer than " + std::to_string(kMaxBodyBytes) + " bytes", {kBodyLimit}});
      break;
    case BodyKind::kUpload:
      break;
  }
  // The early-end 400 is documented only for JSON bodies; the dataset upload lists its early end
  // under its own 500.
  if (op.body == BodyKind::kJson)
    failures.push_back({400, "the body ended before its announced length", {"request body ended early"}});
  if (op.uses_store)
    failures.push_back({503, "the task store stayed locked by another writer (answered with Retry-After)", {kStoreBusy}});
  return failures;
}

// Every failure of `op`, common and its own, merged by status in ascending order.
std::map<int, std::vector<const Failure*>> failures_by_status(const Operation& op,
                                                              const std::vector<Failure>& common) {
  // std::map keeps statuses ascending, and within a status the common failures come before the
  // operation's own. The map holds pointers into common and op.failures, so both must outlive it.
  std::map<int, std::vector<const Failure*>> by_status;
  for (const auto& failure : common) by_status[failure.status].push_back(&failure);
  for (const auto& failure : op.failures) by_status[failure.status].push_back(&failure);
  return by_status;
}

// Joins the when clauses of every failure sharing a status with "; or " and collects their detail
// texts without duplicates, in first-seen order. Example: the dataset upload's own 500 and the
// common 500 both list kInternal, so that text appears once.
Json failure_answer(int status, const std::vector<const Failure*>& failures) {
  std::string description;
  Json texts = Json::array();
  for (const auto* failure : failures) {
    if (!description.empty()) description += "; or ";
    description += failure->when;
    for (const auto& text : failure->texts) {
      if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
    }
  }
  // Example: with texts a and b the description ends in '. detail: "a" | "b"'.
  if (!texts.empty()) {
    description += ". detail: ";
    for (std::size_t i = 0; i < texts.size(); ++i)
      description += (i == 0 ? "\"" : " | \"") + texts[i].get<std::string>() + "\"";
  }
  // The empty description is a placeholder replaced on the next line; only the HTTPError body
  // schema is kept from this call.
  Json answer = json_answer("", ref("HTTPError"));
  answer["description"] = description;
  // The `detail` texts this status carries here; "{...}" marks a part that varies.
  answer["x-detail-texts"] = std::move(texts);
  if (status == 405) answer["headers"]["Allow"] = Json::parse(R"({"description": "the path's methods", "schema": {"type": "string"}})");
  if (status == 503)
    answer["headers"]["Retry-After"] =
        Json::parse(R"({"description": "seconds to wait, when the task store was busy", "schema": {"type": "integer"}})");
  return answer;
}

Json build_description() {
  Json doc = Json::object();
  doc["openapi"] = "3.0.3";
  doc["info"]["title"] = "Corvane";
  doc["info"]["version"] = build::kVersion;
  doc["info"]["description"] =
      "Checks dataset folders against their platform manifest. Failures answer {\"detail\": text}; invalid "
      "input answers 422 with one entry per failing input. Each answer lists, in x-detail-texts, the detail "
      "texts it carries (\"{...}\" marks a part that varies).";
  Json tag = Json::object();
  tag["name"] = "checkers";
  tag["description"] = "check tasks, their results and reports, manifests, browser uploads";
  doc["tags"] = Json::array({tag});
  Json paths = Json::object();
  for (const auto& op : openapi::operations()) {
    Json entry = Json::object();
    if (op.path.rfind(kCheckers, 0) == 0) entry["tags"] = Json::array({"checkers"});
    entry["summary"] = op.summary;
    if (*op.description != '\0') entry["description"] = op.description;
    entry["operationId"] = op.operation_id;
    // Query values, bodies and fixed path segments are checked before the handler runs.
    bool validates = !op.request_body.is_null();
    for (const auto& param : op.params)
      validates = validates || std::string(param.in) == "query" || param.schema.contains("enum");
    if (!op.params.empty()) {
      Json params = Json::array();
      for (const auto& param : op.params) {
        Json p = Json::object();
        p["name"] = param.name;
        p["in"] = param.in;
        p["required"] = param.required;
        p["description"] = param.description;
        p["schema"] = param.schema;
        params.push_back(std::move(p));
      }
      entry["parameters"] = std::move(params);
    }
    if (!op.request_body.is_null()) entry["requestBody"] = op.request_body;
    Json responses = Json::object();
    responses["200"] = op.ok;
    // Kept in a named local until the answers are built, because failures_by_status stores
    // pointers into it.
    const auto common = common_failures(op);
    std::map<int, Json> answers;
    for (const auto& [status, failures] : failures_by_status(op, common)) answers[status] = failure_answer(status, failures);
    // The generic validation answer replaces any 422 the operation listed itself, such as
    // recheck_task's.
    if (validates || answers.count(422) != 0) {
      answers[422] = json_answer("a query value, path segment or body field is missing or invalid",
                                 ref("HTTPValidationError"));
    }
    for (const auto& [status, answer] : answers) responses[std::to_string(status)] = answer;
    entry["responses"] = std::move(responses);
    // Operations sharing a path, such as listing and creating tasks, land under one path item
    // keyed by method.
    paths[op.path][op.method] = std::move(entry);
  }
  doc["paths"] = std::move(paths);
  doc["components"]["schemas"] = openapi::component_schemas();
  return doc;
}

}  // namespace

const Json& api_description() {
  // Built only on the first call. C++ runs this initialisation once even when first calls race,
  // and later calls return the same object.
  static const Json doc = build_description();
  return doc;
}

void register_api_description_routes(HttpApp& app) {
  app.get(kOpenApiPath,
          [](const httplib::Request&, httplib::Response& res) { send_json(res, 200, api_description()); });
  app.get(kDocsPath, [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(api_docs_page(), "text/html; charset=utf-8");
  });
}

}  // namespace corvane::api
