// The API description's table of operations: for every route below "/api/v1" and for the root,
// its method, path, parameters, body, 200 answer and the failures it documents beyond the ones
// every route meets; and the small builders of schema references and answers the table and the
// document's assembly share. Builds fresh values per call; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "api/http_app.h"

namespace corvane::api::openapi {

inline const std::string kCheckers = std::string(kApiPrefix) + "/checkers";
// The `detail` of the answer to an unexpected failure.
inline const std::string kInternal = "Internal Server Error";

// {"$ref": "#/components/schemas/NAME"}.
Json ref(const std::string& name);
// {MEDIA_TYPE: {"schema": SCHEMA}}.
Json content(const char* media_type, Json schema);
// An answer with a JSON body of `schema`.
Json json_answer(const char* description, Json schema);

struct Param {
  const char* name;
  const char* in;  // "path" or "query"
  Json schema;
  bool required;
  const char* description;
};

// One documented failure: its status, when it happens, and the `detail` texts it carries ("{...}"
// marks a part that varies; none for a 422, whose `detail` is a list).
struct Failure {
  int status;
  std::string when;
  std::vector<std::string> texts;
};

// How a route takes its body, which decides the request-head refusals it can meet.
enum class BodyKind {
  kNone,    // GET and DELETE: a body is refused by its framing (chunked) or length
  kJson,    // a POST whose JSON body is read whole, at most kMaxBodyBytes
  kIgnored, // a POST whose body, at most kMaxBodyBytes, is read and thrown away
  kUpload,  // a PUT whose body streams into a file under the route's own limits
};

struct Operation {
  const char* method;  // lower-case
  std::string path;    // OpenAPI template: "{name}" for each path parameter
  const char* operation_id;
  const char* summary;
  const char* description;
  std::vector<Param> params;
  Json request_body;  // null: none
  Json ok;            // the 200 answer
  BodyKind body;
  bool uses_store;    // opens a task-store session
  std::vector<Failure> failures;  // the route's own; the common ones are added by common_failures()
};

// Every documented route, in the order the document lists them.
std::vector<Operation> operations();

}  // namespace corvane::api::openapi
