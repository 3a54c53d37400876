#include "api/api_description.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "api/upload_sessions.h"
#include "corvane/build_config.h"

namespace corvane::api {
namespace {

const std::string kCheckers = std::string(kApiPrefix) + "/checkers";
const std::string kUploads = kCheckers + "/browser-upload-sessions";

// The records the answers and bodies are made of.
constexpr const char* kSchemas = R"json({
  "HTTPError": {"type": "object", "required": ["detail"],
    "properties": {"detail": {"type": "string", "description": "why the request failed"}}},
  "ValidationIssue": {"type": "object", "required": ["loc", "msg"], "properties": {
    "loc": {"type": "array", "items": {"type": "string"},
            "description": "where: \"body\", \"query\" or \"path\", then the field"},
    "msg": {"type": "string"}}},
  "HTTPValidationError": {"type": "object", "required": ["detail"], "properties": {
    "detail": {"type": "array", "items": {"$ref": "#/components/schemas/ValidationIssue"},
               "description": "one entry per failing input"}}},
  "TaskStatus": {"type": "string", "enum": ["pending", "running", "success", "failed"]},
  "CheckCode": {"type": "string", "enum": ["scale", "modality", "quality", "duplicate", "schema"]},
  "ModuleStatus": {"type": "string",
                   "enum": ["normal", "suspicious", "abnormal", "unknown", "skipped", "pass"]},
  "IssueSeverity": {"type": "string", "enum": ["info", "warn", "error"]},
  "CreateTaskRequest": {"type": "object", "required": ["config_path", "dataset_path"], "properties": {
    "config_path": {"type": "string", "description": "an existing manifest file (.json, or .enc in the encrypted flow)"},
    "dataset_path": {"type": "string", "description": "an existing dataset folder"},
    "use_crypto": {"type": "boolean", "nullable": true, "default": null,
                   "description": "null: the setting USE_CRYPTO_FLOW_DEFAULT"}}},
  "CreateTaskResponse": {"type": "object", "required": ["task_id", "status"], "properties": {
    "task_id": {"type": "string", "format": "uuid"}, "status": {"type": "string"}}},
  "TaskListItem": {"type": "object", "required": ["task_id", "dataset_id", "dataset_name", "status", "progress",
      "summary", "created_at", "started_at", "finished_at", "dataset_path", "verdict"], "properties": {
    "task_id": {"type": "string"},
    "dataset_id": {"type": "string", "nullable": true},
    "dataset_name": {"type": "string", "nullable": true},
    "status": {"type": "string"},
    "progress": {"type": "integer"},
    "summary": {"type": "string"},
    "created_at": {"type": "string", "format": "date-time"},
    "started_at": {"type": "string", "format": "date-time", "nullable": true},
    "finished_at": {"type": "string", "format": "date-time", "nullable": true},
    "dataset_path": {"type": "string", "description": "the dataset folder the task checks"},
    "verdict": {"type": "string", "enum": ["pass", "fail"], "nullable": true,
                "description": "the overall verdict of a task that ended success; null for every other status"}}},
  "TaskListResponse": {"type": "object", "required": ["items", "total"], "properties": {
    "items": {"type": "array", "items": {"$ref": "#/components/schemas/TaskListItem"}},
    "total": {"type": "integer", "description": "the count of the tasks the filters let through"}}},
  "IssueDetailDTO": {"type": "object", "required": ["severity", "issue_code", "detail", "file_path", "field_path"],
    "properties": {
    "severity": {"$ref": "#/components/schemas/IssueSeverity"},
    "issue_code": {"type": "string"},
    "detail": {"type": "string"},
    "file_path": {"type": "string", "nullable": true},
    "field_path": {"type": "string", "nullable": true}}},
  "ModuleResultDTO": {"type": "object", "required": ["check_code", "status", "message", "metrics", "issues"],
    "properties": {
    "check_code": {"$ref": "#/components/schemas/CheckCode"},
    "status": {"$ref": "#/components/schemas/ModuleStatus"},
    "message": {"type": "string"},
    "metrics": {"type": "object", "additionalProperties": true},
    "issues": {"type": "array", "items": {"$ref": "#/components/schemas/IssueDetailDTO"}}}},
  "ModuleProgressDTO": {"type": "object", "required": ["check_code", "completed", "total", "percent", "phase",
      "completed_video_files", "remaining_video_files", "total_video_files", "active_video_files"], "properties": {
    "check_code": {"$ref": "#/components/schemas/CheckCode"},
    "completed": {"type": "integer"},
    "total": {"type": "integer"},
    "percent": {"type": "number"},
    "phase": {"type": "string", "nullable": true},
    "completed_video_files": {"type": "integer", "nullable": true},
    "remaining_video_files": {"type": "integer", "nullable": true,
      "description": "videos neither done nor decoding: completed + active + remaining = total"},
    "total_video_files": {"type": "integer", "nullable": true},
    "active_video_files": {"type": "integer", "nullable": true, "description": "videos decoding now"}}},
  "TaskResultDTO": {"type": "object", "required": ["task_id", "status", "progress", "summary", "modules",
      "current_module", "warnings"], "properties": {
    "task_id": {"type": "string"},
    "status": {"$ref": "#/components/schemas/TaskStatus"},
    "progress": {"type": "integer"},
    "summary": {"type": "string"},
    "modules": {"type": "array", "items": {"$ref": "#/components/schemas/ModuleResultDTO"}},
    "current_module": {"allOf": [{"$ref": "#/components/schemas/ModuleProgressDTO"}], "nullable": true},
    "warnings": {"type": "array", "items": {"type": "string"},
      "description": "why a finished task's encrypted report was not written, when it was not"}}},
  "TaskInfo": {"type": "object", "required": ["dataset_id", "dataset_name", "dataset_path", "config_path",
      "use_crypto", "created_at", "started_at", "finished_at"], "properties": {
    "dataset_id": {"type": "string", "nullable": true},
    "dataset_name": {"type": "string", "nullable": true},
    "dataset_path": {"type": "string"},
    "config_path": {"type": "string"},
    "use_crypto": {"type": "boolean"},
    "created_at": {"type": "string", "format": "date-time"},
    "started_at": {"type": "string", "format": "date-time", "nullable": true},
    "finished_at": {"type": "string", "format": "date-time", "nullable": true}}},
  "ManifestFigures": {"type": "object", "required": ["dataset_name", "dataset_id", "modal_type", "data_scale",
      "data_scale_unit", "file_corruption_tolerance", "data_duplication_tolerance"],
    "description": "the manifest's figures as the run loaded them", "properties": {
    "dataset_name": {"type": "string"},
    "dataset_id": {"type": "string"},
    "modal_type": {"type": "string"},
    "data_scale": {"type": "object", "required": ["min", "max"],
                   "properties": {"min": {"type": "number"}, "max": {"type": "number"}}},
    "data_scale_unit": {"type": "string"},
    "file_corruption_tolerance": {"type": "number"},
    "data_duplication_tolerance": {"type": "number"}}},
  "TaskDetailResponse": {"type": "object", "required": ["task", "info", "manifest"],
    "properties": {"task": {"$ref": "#/components/schemas/TaskResultDTO"},
                   "info": {"$ref": "#/components/schemas/TaskInfo"},
                   "manifest": {"allOf": [{"$ref": "#/components/schemas/ManifestFigures"}], "nullable": true,
                                "description": "null until the run has loaded the manifest"}}},
  "TaskStatusDTO": {"type": "object", "required": ["task_id", "status", "progress", "summary", "current_module",
      "completed_module_count"], "properties": {
    "task_id": {"type": "string"},
    "status": {"$ref": "#/components/schemas/TaskStatus"},
    "progress": {"type": "integer"},
    "summary": {"type": "string", "default": ""},
    "current_module": {"allOf": [{"$ref": "#/components/schemas/ModuleProgressDTO"}], "nullable": true},
    "completed_module_count": {"type": "integer", "default": 0}}},
  "TaskTiming": {"type": "object", "required": ["elapsed_seconds", "phase", "phase_elapsed_seconds", "completed",
      "total", "rate_per_second", "eta_seconds"], "properties": {
    "elapsed_seconds": {"type": "number", "nullable": true,
      "description": "since the run began (until it ended, for a finished task); null before"},
    "phase": {"type": "string", "nullable": true,
      "description": "a running task's check code, or its stage: scan, text_inspection, dataset_hash, report"},
    "phase_elapsed_seconds": {"type": "number", "nullable": true},
    "completed": {"type": "integer", "nullable": true, "description": "items of the phase done"},
    "total": {"type": "integer", "nullable": true},
    "rate_per_second": {"type": "number", "nullable": true,
      "description": "items per second over the phase, once it has run 3 s or done 10 items in 1 s"},
    "eta_seconds": {"type": "integer", "nullable": true,
      "description": "time left in the phase at its pace so far (by its percent, which weighs media by size); same wait as the rate"}}},
  "TaskStatusResponse": {"type": "object", "required": ["task", "timing"],
    "properties": {"task": {"$ref": "#/components/schemas/TaskStatusDTO"},
                   "timing": {"$ref": "#/components/schemas/TaskTiming"}}},
  "TaskEventDTO": {"type": "object", "required": ["event_type", "event_message", "progress_after", "created_at"],
    "properties": {
    "event_type": {"type": "string"},
    "event_message": {"type": "string"},
    "progress_after": {"type": "integer"},
    "created_at": {"type": "string", "format": "date-time"}}},
  "TaskEventsResponse": {"type": "object", "required": ["task_id", "events"], "properties": {
    "task_id": {"type": "string"},
    "events": {"type": "array", "items": {"$ref": "#/components/schemas/TaskEventDTO"}}}},
  "Finding": {"type": "object", "required": ["seq", "check_code", "severity", "issue_code", "detail", "file_path",
      "field_path", "group_key", "related_paths"], "properties": {
    "seq": {"type": "integer", "description": "the finding's number within its task, from 1 in the order found"},
    "check_code": {"$ref": "#/components/schemas/CheckCode"},
    "severity": {"$ref": "#/components/schemas/IssueSeverity"},
    "issue_code": {"type": "string"},
    "detail": {"type": "string"},
    "file_path": {"type": "string", "nullable": true,
                  "description": "dataset-relative; a record as \"a.jsonl:12\" or \"a.json#3\""},
    "field_path": {"type": "string", "nullable": true},
    "group_key": {"type": "string", "nullable": true, "description": "a duplicate group's content digest"},
    "related_paths": {"type": "array", "items": {"type": "string"},
                      "description": "a duplicate's group: the kept first member, then other members"}}},
  "FindingListResponse": {"type": "object", "required": ["task_id", "total", "all_total", "report_issue_count",
      "items"], "properties": {
    "task_id": {"type": "string"},
    "total": {"type": "integer", "description": "findings matching the filter"},
    "all_total": {"type": "integer", "description": "all findings of the task"},
    "report_issue_count": {"type": "integer",
                           "description": "the task's stored issue rows: what the report's capped lists draw from"},
    "items": {"type": "array", "items": {"$ref": "#/components/schemas/Finding"}}}},
  "FindingGroup": {"type": "object", "required": ["issue_code", "field_path", "count", "file_count", "examples"],
    "properties": {
    "issue_code": {"type": "string"},
    "field_path": {"type": "string", "nullable": true},
    "count": {"type": "integer"},
    "file_count": {"type": "integer", "description": "distinct files (a record counts as its file)"},
    "examples": {"type": "array", "items": {"type": "string"}, "description": "at most 5 paths, first found first"}}},
  "CheckFindings": {"type": "object", "required": ["check_code", "total", "groups"], "properties": {
    "check_code": {"$ref": "#/components/schemas/CheckCode"},
    "total": {"type": "integer"},
    "groups": {"type": "array", "items": {"$ref": "#/components/schemas/FindingGroup"},
               "description": "by issue code and field path, largest first, at most 50"}}},
  "DuplicateGroup": {"type": "object", "required": ["group_key", "size", "members"], "properties": {
    "group_key": {"type": "string"},
    "size": {"type": "integer", "description": "every member of the group"},
    "members": {"type": "array", "items": {"type": "string"},
                "description": "the kept first member first, then the others as found; at most 100"}}},
  "FindingSummaryResponse": {"type": "object", "required": ["task_id", "checks", "duplicate_groups",
      "duplicate_group_total"], "properties": {
    "task_id": {"type": "string"},
    "checks": {"type": "array", "items": {"$ref": "#/components/schemas/CheckFindings"},
               "description": "the checks with findings, in the order they run"},
    "duplicate_groups": {"type": "array", "items": {"$ref": "#/components/schemas/DuplicateGroup"},
                         "description": "largest first, at most 100"},
    "duplicate_group_total": {"type": "integer"}}},
  "TaskStateResponse": {"type": "object", "required": ["task_id", "status"], "properties": {
    "task_id": {"type": "string", "format": "uuid"},
    "status": {"$ref": "#/components/schemas/TaskStatus"}}},
  "DeleteTaskResponse": {"type": "object", "required": ["task_id", "deleted"], "properties": {
    "task_id": {"type": "string", "format": "uuid"}, "deleted": {"type": "boolean"}}},
  "CheckComparison": {"type": "object", "required": ["check_code", "status", "base_status", "verify_pass",
      "base_verify_pass", "fixed", "new", "still_failing", "fixed_examples", "new_examples",
      "still_failing_examples"], "properties": {
    "check_code": {"$ref": "#/components/schemas/CheckCode"},
    "status": {"allOf": [{"$ref": "#/components/schemas/ModuleStatus"}], "nullable": true,
               "description": "the check's result in the task; null when it has none"},
    "base_status": {"allOf": [{"$ref": "#/components/schemas/ModuleStatus"}], "nullable": true},
    "verify_pass": {"type": "boolean", "nullable": true},
    "base_verify_pass": {"type": "boolean", "nullable": true},
    "fixed": {"type": "integer", "description": "finding keys of the base task the task no longer has"},
    "new": {"type": "integer", "description": "finding keys the task has and the base task had not"},
    "still_failing": {"type": "integer", "description": "finding keys both tasks have"},
    "fixed_examples": {"type": "array", "items": {"type": "string"}, "maxItems": 20},
    "new_examples": {"type": "array", "items": {"type": "string"}, "maxItems": 20},
    "still_failing_examples": {"type": "array", "items": {"type": "string"}, "maxItems": 20}}},
  "TaskComparison": {"type": "object", "required": ["task_id", "base_task_id", "checks"], "properties": {
    "task_id": {"type": "string"},
    "base_task_id": {"type": "string"},
    "checks": {"type": "array", "items": {"$ref": "#/components/schemas/CheckComparison"},
               "description": "all five checks, in check order; a finding's key is its file path, else its detail"}}},
  "FinalReport": {"type": "object", "additionalProperties": true,
                  "description": "the task's report file, member order kept"},
  "PlatformConfig": {"type": "object", "description": "the validated manifest with every member, defaults included",
    "required": ["dataset", "security", "client"], "properties": {
    "dataset": {"type": "object", "properties": {
      "base_info": {"type": "object", "properties": {
        "dataset_id": {"type": "string"}, "dataset_name": {"type": "string"}, "description": {"type": "string"},
        "modal_type": {"type": "string"},
        "data_scale": {"type": "object", "properties": {"min": {"type": "number"}, "max": {"type": "number"}}},
        "data_scale_unit": {"type": "string"},
        "file_corruption_tolerance": {"type": "number"},
        "data_duplication_tolerance": {"type": "number"}}},
      "metadata": {"type": "array", "items": {"type": "object", "additionalProperties": true}}}},
    "security": {"type": "object", "properties": {"public_key": {"type": "string"}}},
    "client": {"type": "object", "properties": {"name": {"type": "string"}, "version": {"type": "string"}}}}},
  "ConfigPreview": {"allOf": [{"$ref": "#/components/schemas/PlatformConfig"}, {"type": "object",
    "required": ["warnings"], "properties": {"warnings": {"type": "array", "items": {"type": "string"},
      "description": "metadata schema faults: patterns that do not compile, unknown data_type, repeated ename"}}}]},
  "RuntimeOptions": {"type": "object", "required": ["use_crypto_default", "check_cache"],
    "properties": {"use_crypto_default": {"type": "boolean"},
                   "check_cache": {"type": "boolean", "description": "the setting CHECK_CACHE: re-checks reuse what earlier checks read"}}},
  "UploadSessionResponse": {"type": "object", "required": ["session_id"], "properties": {
    "session_id": {"type": "string", "pattern": "^[0-9a-f]{32}$"}}},
  "OkResponse": {"type": "object", "required": ["ok"], "properties": {"ok": {"type": "boolean"}}},
  "ConfigUploadResponse": {"type": "object", "required": ["ok", "path", "name", "size"], "properties": {
    "ok": {"type": "boolean"},
    "path": {"type": "string", "description": "absolute path of the stored manifest: a task's config_path"},
    "name": {"type": "string"},
    "size": {"type": "integer", "description": "bytes written"}}},
  "DatasetFileUploadResponse": {"type": "object", "required": ["ok", "size"], "properties": {
    "ok": {"type": "boolean"}, "size": {"type": "integer", "description": "bytes written"}}},
  "DatasetUploadResponse": {"type": "object", "required": ["ok", "path", "name", "file_count"], "properties": {
    "ok": {"type": "boolean"},
    "path": {"type": "string", "description": "absolute dataset folder: a task's dataset_path"},
    "name": {"type": "string"},
    "file_count": {"type": "integer"}}},
  "ServiceStatus": {"type": "object", "required": ["name", "status", "docs"], "properties": {
    "name": {"type": "string"}, "status": {"type": "string"}, "docs": {"type": "string"}}}
})json";

Json ref(const std::string& name) {
  Json schema = Json::object();
  schema["$ref"] = "#/components/schemas/" + name;
  return schema;
}

Json content(const char* media_type, Json schema) {
  Json body = Json::object();
  body[media_type]["schema"] = std::move(schema);
  return body;
}

Json json_answer(const char* description, Json schema) {
  Json answer = Json::object();
  answer["description"] = description;
  answer["content"] = content("application/json", std::move(schema));
  return answer;
}

Json binary() { return Json::parse(R"({"type": "string", "format": "binary"})"); }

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

const std::string kBodyLimit = "request body too large: at most " + std::to_string(kMaxBodyBytes) + " bytes";
const std::string kInternal = "Internal Server Error";
const std::string kStoreBusy = "task store is busy (database is locked); try again";

// The refusals every route meets before or around its handler: the request-head rules and body
// framing of the server, the Host/Origin guard, the method check of the API paths, and the answer
// to an unexpected failure.
std::vector<Failure> common_failures(const Operation& op) {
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
  if (op.body == BodyKind::kJson)
    failures.push_back({400, "the body ended before its announced length", {"request body ended early"}});
  if (op.uses_store)
    failures.push_back({503, "the task store stayed locked by another writer (answered with Retry-After)", {kStoreBusy}});
  return failures;
}

Param task_id() { return {"task_id", "path", Json::parse(R"({"type": "string"})"), true, "task id (UUID)"}; }

Param session_id() {
  return {"session_id", "path", Json::parse(R"({"type": "string", "pattern": "^[0-9a-f]{32}$"})"), true,
          "browser upload session id"};
}

Json raw_file_body(const char* description) {
  Json body = Json::object();
  body["description"] = description;
  body["required"] = true;
  body["content"] = content("application/octet-stream", binary());
  return body;
}

// The refusals of the upload store that concern the session itself.
const char* const kInvalidSession = "无效的浏览器上传会话";
const char* const kMissingSession = "浏览器上传会话不存在或已过期";
const char* const kOutsideSession = "上传路径超出会话目录";
const char* const kNameTooLong = "上传文件名或路径过长";
const char* const kNameConflict = "上传路径与已上传的文件或文件夹同名";
const char* const kAreaCleared = "上传区域已被清空，本次上传已作废";

Failure session_refusals() {
  return {400, "the session id is malformed, or no such session exists", {kInvalidSession, kMissingSession}};
}

Failure superseded_upload() {
  return {410,
          "the session was deleted, or the area emptied, while the file arrived: the upload is discarded",
          {kMissingSession, kAreaCleared}};
}

Failure task_not_found() { return {404, "no task has this id", {"task not found"}}; }

// The filters and order of the finding list and exports, and with `paged` the page.
std::vector<Param> finding_params(bool paged) {
  std::vector<Param> params = {
      task_id(),
      {"check", "query", ref("CheckCode"), false, "only this check's findings"},
      {"severity", "query", ref("IssueSeverity"), false, "only findings of this severity"},
      {"code", "query", Json::parse(R"({"type": "string"})"), false, "only findings with this issue code"},
      {"q", "query", Json::parse(R"({"type": "string"})"), false,
       "only findings whose file path, field path or detail contains this text (case-sensitive)"},
      {"sort", "query",
       Json::parse(R"({"type": "string", "enum": ["seq", "file_path", "check_code", "severity", "issue_code"],
                       "default": "seq"})"),
       false, "order by; severity orders info < warn < error; ties in finding order"},
      {"order", "query", Json::parse(R"({"type": "string", "enum": ["asc", "desc"], "default": "asc"})"), false,
       "ascending or descending"}};
  if (paged) {
    params.push_back({"limit", "query",
                      Json::parse(R"({"type": "integer", "minimum": 1, "maximum": 500, "default": 50})"), false,
                      "most items answered"});
    params.push_back({"offset", "query", Json::parse(R"({"type": "integer", "minimum": 0, "default": 0})"), false,
                      "items skipped"});
  }
  return params;
}

Json finding_export(const char* media_type, const char* description) {
  Json answer = Json::object();
  answer["description"] = description;
  answer["content"][media_type]["schema"] = Json::parse(R"({"type": "string"})");
  return answer;
}

std::vector<Operation> operations() {
  const auto integer = [](const char* bounds) { return Json::parse(bounds); };
  Json create_body = Json::object();
  create_body["required"] = true;
  create_body["content"] = content("application/json", ref("CreateTaskRequest"));
  Json download = Json::object();
  download["description"] = "the report file as an attachment named like the file";
  download["content"]["application/json"]["schema"] = binary();
  download["content"]["application/octet-stream"]["schema"] = binary();
  Json root = Json::object();
  root["description"] = "the UI's entry page, or the status object when the UI is not built";
  root["content"]["text/html"]["schema"] = Json::parse(R"({"type": "string"})");
  root["content"]["application/json"]["schema"] = ref("ServiceStatus");
  const std::string manifest_limit = std::to_string(kConfigMaxBytes);

  return {
      {"post",
       kCheckers + "/tasks",
       "create_task",
       "Create a check task",
       "Creates a pending task and hands it to the task queue. use_crypto=true needs a .enc manifest, false "
       "refuses one.",
       {},
       create_body,
       json_answer("the new task", ref("CreateTaskResponse")),
       BodyKind::kJson,
       true,
       {{400, "the manifest's suffix does not fit the crypto flow",
         {"use_crypto=true 时配置文件必须为 .enc", "use_crypto=false 时配置文件应为 .json"}},
        {403, "a browser request that does not come from this service's own page (the route opens the files it names)",
         {"origin not allowed"}},
        {503, "the service is stopping, or the task could not be queued (the task ends failed)",
         {"application is shutting down", "检测任务入队失败", "检测任务队列状态保存失败"}}}},
      {"get",
       kCheckers + "/tasks",
       "list_tasks",
       "List tasks, newest first",
       "Every filter given narrows the list; total counts the tasks they let through.",
       {{"limit", "query", integer(R"({"type": "integer", "minimum": 1, "maximum": 200, "default": 20})"),
         false, "most items answered"},
        {"offset", "query", integer(R"({"type": "integer", "minimum": 0, "default": 0})"), false,
         "items skipped"},
        {"q", "query", Json::parse(R"({"type": "string"})"), false,
         "part of the dataset name, dataset id or dataset path (letters in any case)"},
        {"status", "query", Json::parse(R"({"type": "string", "enum": ["pending", "running", "success", "failed"]})"),
         false, "only tasks in this state"},
        {"verdict", "query", Json::parse(R"({"type": "string", "enum": ["pass", "fail"]})"), false,
         "only tasks that ended success with this verdict"},
        {"created_from", "query", Json::parse(R"({"type": "string"})"), false,
         "created at or after: a date (2026-12-01, from its start) or a date-time (2026-12-01T08:30:00)"},
        {"created_to", "query", Json::parse(R"({"type": "string"})"), false,
         "created at or before: a date (to its end) or a date-time"}},
       nullptr,
       json_answer("one page of tasks and the count of all", ref("TaskListResponse")),
       BodyKind::kNone,
       true,
       {}},
      {"get",
       kCheckers + "/tasks/{task_id}",
       "get_task",
       "A task with its check results",
       "Beside the results: the task's own figures (info) and the manifest's as the run loaded them (manifest).",
       {task_id()},
       nullptr,
       json_answer("the task", ref("TaskDetailResponse")),
       BodyKind::kNone,
       true,
       {task_not_found()}},
      {"get",
       kCheckers + "/tasks/{task_id}/status",
       "get_task_status",
       "A task's state and current check",
       "The light answer to poll while a task runs; timing gives the elapsed time, the phase's rate and the time left in it.",
       {task_id()},
       nullptr,
       json_answer("the task's status", ref("TaskStatusResponse")),
       BodyKind::kNone,
       true,
       {task_not_found()}},
      {"get",
       kCheckers + "/tasks/{task_id}/events",
       "get_task_events",
       "A task's events, oldest first",
       "",
       {task_id()},
       nullptr,
       json_answer("every event of the task", ref("TaskEventsResponse")),
       BodyKind::kNone,
       true,
       {task_not_found()}},
      {"get",
       kCheckers + "/tasks/{task_id}/report",
       "get_task_report",
       "A finished task's report",
       "",
       {task_id()},
       nullptr,
       json_answer("the report", ref("FinalReport")),
       BodyKind::kNone,
       true,
       {{404, "no task has this id, or its report file is gone", {"task not found", "report file not found"}},
        {409, "the task has no report yet", {"report not ready"}},
        {500, "the report file does not read or parse", {"report parse failed: {exc}"}}}},
      {"get",
       kCheckers + "/tasks/{task_id}/report/download",
       "download_task_report",
       "Download a task's report",
       "The encrypted report when asked for or when the task ran in the encrypted flow and one exists; else "
       "the JSON report.",
       {task_id(),
        {"encrypted", "query", Json::parse(R"({"type": "boolean", "default": false})"), false,
         "是否下载加密报告(.enc)"}},
       nullptr,
       download,
       BodyKind::kNone,
       true,
       {{404, "no task has this id, or the chosen report file is gone", {"task not found", "report file not found"}},
        {409, "the task has no report yet", {"report not ready"}}}},
      {"post",
       kCheckers + "/tasks/{task_id}/cancel",
       "cancel_task",
       "Cancel a pending or running task",
       "A pending task loses its queue entry and ends failed at once; a running task stops at its next "
       "cancellation point (its media tools ended) and ends failed. Both end with the summary \"task cancelled by "
       "user\" and get a task_cancelled event. The answer's status is the task's after the request.",
       {task_id()},
       nullptr,
       json_answer("the task's status after the request", ref("TaskStateResponse")),
       BodyKind::kIgnored,
       true,
       {task_not_found(),
        {403, "a browser request that does not come from this service's own page", {"origin not allowed"}},
        {409, "the task has finished", {"task already finished"}}}},
      {"delete",
       kCheckers + "/tasks/{task_id}",
       "delete_task",
       "Delete a finished task",
       "Removes the task's events, results, issues and findings, its report files, and the browser upload "
       "session that holds its dataset when no other task names it.",
       {task_id()},
       nullptr,
       json_answer("the task is gone", ref("DeleteTaskResponse")),
       BodyKind::kNone,
       true,
       {task_not_found(),
        {403, "a browser request that does not come from this service's own page", {"origin not allowed"}},
        {409, "the task is pending or running", {"task is still active"}}}},
      {"post",
       kCheckers + "/tasks/{task_id}/recheck",
       "recheck_task",
       "Check a finished task's dataset again",
       "Creates a new task with the same manifest, dataset folder and crypto flow, as task creation does (with "
       "its refusals).",
       {task_id()},
       nullptr,
       json_answer("the new task", ref("CreateTaskResponse")),
       BodyKind::kIgnored,
       true,
       {task_not_found(),
        {400, "the manifest's suffix does not fit the crypto flow",
         {"use_crypto=true 时配置文件必须为 .enc", "use_crypto=false 时配置文件应为 .json"}},
        {403, "a browser request that does not come from this service's own page (the new task opens the files "
              "the task names)",
         {"origin not allowed"}},
        {409, "the task is pending or running", {"task is still active"}},
        {422, "the manifest file or the dataset folder is gone", {}},
        {503, "the service is stopping, or the new task could not be queued",
         {"application is shutting down", "检测任务入队失败", "检测任务队列状态保存失败"}}}},
      {"get",
       kCheckers + "/tasks/{task_id}/compare",
       "compare_task",
       "Compare a task with an earlier run of its dataset",
       "Per check, the finding keys (file path, else detail) fixed, new and still failing since the base task.",
       {task_id(),
        {"with", "query", Json::parse(R"({"type": "string"})"), false,
         "the base task; default: the newest earlier successful task on the same dataset path"}},
       nullptr,
       json_answer("the comparison", ref("TaskComparison")),
       BodyKind::kNone,
       true,
       {{404, "no task has this id (or the base's), or no earlier successful task ran on this dataset",
         {"task not found", "no earlier task on this dataset"}},
        {409, "either task has not finished successfully", {"task not finished"}}}},
      {"get",
       kCheckers + "/tasks/{task_id}/findings",
       "list_task_findings",
       "One page of a task's findings",
       "Every finding the checks made, beyond the report's capped lists; filtered and sorted.",
       finding_params(true),
       nullptr,
       json_answer("the page, the filtered count and the task's counts", ref("FindingListResponse")),
       BodyKind::kNone,
       true,
       {task_not_found()}},
      {"get",
       kCheckers + "/tasks/{task_id}/findings.csv",
       "export_task_findings_csv",
       "Download a task's findings as CSV",
       "Same filters and order as the list, no paging; streamed. UTF-8 with a byte order mark, a header row "
       "check_code,severity,issue_code,file_path,field_path,detail,group_key,related_paths, RFC 4180 quoting; a "
       "cell a spreadsheet would take for a formula starts with a single quote; related paths joined by \" | \".",
       finding_params(false),
       nullptr,
       finding_export("text/csv", "the findings as an attachment named <task_id>.findings.csv"),
       BodyKind::kNone,
       true,
       {task_not_found()}},
      {"get",
       kCheckers + "/tasks/{task_id}/findings.jsonl",
       "export_task_findings_jsonl",
       "Download a task's findings as JSON lines",
       "Same filters and order as the list, no paging; streamed; one Finding object per line.",
       finding_params(false),
       nullptr,
       finding_export("application/x-ndjson", "the findings as an attachment named <task_id>.findings.jsonl"),
       BodyKind::kNone,
       true,
       {task_not_found()}},
      {"get",
       kCheckers + "/tasks/{task_id}/findings/summary",
       "summarize_task_findings",
       "A task's findings grouped",
       "Per check, by issue code and field path with counts, file counts and examples; and the duplicate groups.",
       {task_id()},
       nullptr,
       json_answer("the groups", ref("FindingSummaryResponse")),
       BodyKind::kNone,
       true,
       {task_not_found()}},
      {"get",
       kCheckers + "/config-preview",
       "get_config_preview",
       "Load a manifest without creating a task",
       "",
       {{"path", "query", Json::parse(R"({"type": "string"})"), true, "配置文件绝对路径"},
        {"use_crypto", "query", Json::parse(R"({"type": "boolean"})"), false, "是否按加密流程读取配置"}},
       nullptr,
       json_answer("the validated manifest, with `warnings` about its metadata schema", ref("ConfigPreview")),
       BodyKind::kNone,
       false,
       {{403, "a browser request that does not come from this service's own page (the route opens the file it names)",
         {"origin not allowed"}},
        {404, "no regular file at path", {"config file not found"}},
        {500,
         "the manifest does not load (larger than " + manifest_limit +
             " bytes, a file of a pseudo-filesystem, suffix, decryption, parsing or validation)",
         {"config parse failed: {exc}"}}}},
      {"get",
       kCheckers + "/runtime-options",
       "get_runtime_options",
       "The UI's defaults",
       "",
       {},
       nullptr,
       json_answer("the crypto-flow default and whether the check cache is on", ref("RuntimeOptions")),
       BodyKind::kNone,
       false,
       {}},
      {"post",
       kUploads,
       "create_browser_upload_session",
       "Open a browser upload session",
       "Sweeps expired sessions first. A task over uploaded files is created with the config and dataset "
       "paths this session answers (use_crypto=true).",
       {},
       nullptr,
       json_answer("the new session", ref("UploadSessionResponse")),
       BodyKind::kIgnored,
       false,
       {}},
      {"delete",
       kUploads + "/{session_id}",
       "remove_browser_upload_session",
       "Delete an upload session with all its files",
       "Uploads into the session still arriving are discarded (410).",
       {session_id()},
       nullptr,
       json_answer("deleted", ref("OkResponse")),
       BodyKind::kNone,
       false,
       {session_refusals()}},
      {"delete",
       kUploads + "/{session_id}/{area}",
       "clear_browser_upload_area",
       "Empty one area of a session",
       "Uploads into the area that began before are discarded (410) and leave nothing behind; the call does not "
       "wait for them.",
       {session_id(),
        {"area", "path", Json::parse(R"({"type": "string", "enum": ["config", "dataset"]})"), true,
         "the area"}},
       nullptr,
       json_answer("emptied", ref("OkResponse")),
       BodyKind::kNone,
       false,
       {session_refusals()}},
      {"put",
       kUploads + "/{session_id}/config",
       "upload_browser_config",
       "Upload the encrypted manifest",
       "The body is the raw bytes of one .enc manifest (at most 10485760 bytes); it is stored, then loaded "
       "in the encrypted flow and removed again when it does not load.",
       {session_id(),
        {"filename", "query", Json::parse(R"({"type": "string"})"), true, "a plain *.enc file name"}},
       raw_file_body("the manifest file's bytes"),
       json_answer("the stored manifest", ref("ConfigUploadResponse")),
       BodyKind::kUpload,
       false,
       {session_refusals(),
        {400, "the file name is not a plain .enc name, too long, or leads out of the session",
         {"配置文件必须是普通的 .enc 文件名", kNameTooLong, kOutsideSession}},
        {400, "the manifest does not load, or the file could not be written", {"配置文件解析失败: {exc}"}},
        {409, "a folder stands where the manifest goes", {kNameConflict}},
        superseded_upload(),
        {413, "the body is larger than 10485760 bytes", {"单个上传文件不能超过 10485760 字节"}}}},
      {"put",
       kUploads + "/{session_id}/dataset",
       "upload_browser_dataset_file",
       "Upload one dataset file",
       "The body is the raw bytes of one file, stored at relative_path below the session's dataset area. "
       "Limits: BROWSER_UPLOAD_MAX_FILE_BYTES per file, BROWSER_UPLOAD_MAX_TOTAL_BYTES and "
       "BROWSER_UPLOAD_MAX_FILES per session.",
       {session_id(),
        {"relative_path", "query", Json::parse(R"({"type": "string"})"), true,
         "the file's path inside the dataset, \"/\" or \"\\\" separated, without \"..\" or a drive"}},
       raw_file_body("the file's bytes"),
       json_answer("the stored file", ref("DatasetFileUploadResponse")),
       BodyKind::kUpload,
       false,
       {session_refusals(),
        {400, "the relative path is invalid, too long or leads out of the session, or the same file is arriving "
              "in another request",
         {"无效的数据集相对路径", kNameTooLong, kOutsideSession, "同一文件正在上传"}},
        {409, "a file stands where one of the path's folders goes, or a folder where the file goes",
         {kNameConflict}},
        superseded_upload(),
        {413, "a limit is exceeded while the bytes arrive; nothing is stored",
         {"单个上传文件不能超过 {max_bytes} 字节", "数据集总大小不能超过 {max} 字节", "数据集文件数不能超过 {max}"}},
        {500, "the file could not be written, or the body ended before its announced length", {kInternal}}}},
      {"get",
       kUploads + "/{session_id}/dataset",
       "get_browser_dataset_upload",
       "The uploaded dataset's folder",
       "A folder that holds every uploaded file is the dataset root; otherwise the dataset area itself.",
       {session_id()},
       nullptr,
       json_answer("the dataset folder and its file count", ref("DatasetUploadResponse")),
       BodyKind::kNone,
       false,
       {session_refusals(),
        {400, "nothing is uploaded", {"上传的数据集为空"}},
        {413, "a session limit is exceeded", {"数据集总大小不能超过 {max} 字节", "数据集文件数不能超过 {max}"}}}},
      {"get", "/", "root", "The UI's entry page or the service status", "", {}, nullptr, root, BodyKind::kNone, false,
       {}},
  };
}

// Every failure of `op`, common and its own, merged by status in ascending order.
std::map<int, std::vector<const Failure*>> failures_by_status(const Operation& op,
                                                              const std::vector<Failure>& common) {
  std::map<int, std::vector<const Failure*>> by_status;
  for (const auto& failure : common) by_status[failure.status].push_back(&failure);
  for (const auto& failure : op.failures) by_status[failure.status].push_back(&failure);
  return by_status;
}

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
  if (!texts.empty()) {
    description += ". detail: ";
    for (std::size_t i = 0; i < texts.size(); ++i)
      description += (i == 0 ? "\"" : " | \"") + texts[i].get<std::string>() + "\"";
  }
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
  for (const auto& op : operations()) {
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
    const auto common = common_failures(op);
    std::map<int, Json> answers;
    for (const auto& [status, failures] : failures_by_status(op, common)) answers[status] = failure_answer(status, failures);
    if (validates || answers.count(422) != 0) {
      answers[422] = json_answer("a query value, path segment or body field is missing or invalid",
                                 ref("HTTPValidationError"));
    }
    for (const auto& [status, answer] : answers) responses[std::to_string(status)] = answer;
    entry["responses"] = std::move(responses);
    paths[op.path][op.method] = std::move(entry);
  }
  doc["paths"] = std::move(paths);
  doc["components"]["schemas"] = Json::parse(kSchemas);
  return doc;
}

constexpr const char* kDocsPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Corvane API</title>
<style>
body { font: 14px/1.45 system-ui, sans-serif; margin: 0; color: #1f2328; background: #f6f8fa; }
main { max-width: 1100px; margin: 0 auto; padding: 24px; }
h1 { margin: 0 0 4px; } h2 { margin-top: 32px; border-bottom: 1px solid #d0d7de; }
details { background: #fff; border: 1px solid #d0d7de; border-radius: 6px; margin: 8px 0; }
summary { cursor: pointer; padding: 8px 12px; display: flex; gap: 12px; align-items: baseline; }
.body { padding: 4px 16px 12px; border-top: 1px solid #d0d7de; }
.method { font: bold 12px monospace; color: #fff; padding: 2px 8px; border-radius: 4px; min-width: 52px;
  text-align: center; text-transform: uppercase; }
.get { background: #1f6feb; } .post { background: #1a7f37; } .put { background: #9a6700; }
.delete { background: #cf222e; }
code, .path { font-family: ui-monospace, monospace; }
table { border-collapse: collapse; width: 100%; margin: 6px 0; }
th, td { text-align: left; border-bottom: 1px solid #eaeef2; padding: 4px 8px; vertical-align: top; }
.schema { font-family: ui-monospace, monospace; font-size: 13px; white-space: pre-wrap; background: #f6f8fa;
  padding: 6px 8px; border-radius: 4px; margin: 4px 0; }
.muted { color: #656d76; } .error { color: #cf222e; }
</style>
</head>
<body>
<main id="app"><p class="muted">Loading /openapi.json …</p></main>
<script>
"use strict";
const esc = (text) => String(text).replace(/[&<>"']/g,
  (c) => ({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"}[c]));
const refName = (ref) => ref.split("/").pop();
function typeOf(schema) {
  if (!schema) return "any";
  if (schema.$ref) return `<a href="#schema-${esc(refName(schema.$ref))}">${esc(refName(schema.$ref))}</a>`;
  if (schema.allOf) return schema.allOf.map(typeOf).join(" & ") + (schema.nullable ? " | null" : "");
  let text = esc(schema.type || "any");
  if (schema.type === "array") text = "array of " + typeOf(schema.items);
  if (schema.format) text += ` (${esc(schema.format)})`;
  if (schema.enum) text += " one of " + schema.enum.map((v) => esc(JSON.stringify(v))).join(", ");
  const bounds = [];
  if (schema.minimum !== undefined) bounds.push("≥ " + schema.minimum);
  if (schema.maximum !== undefined) bounds.push("≤ " + schema.maximum);
  if (schema.pattern) bounds.push("pattern " + esc(schema.pattern));
  if (bounds.length) text += " [" + bounds.join(", ") + "]";
  if (schema.default !== undefined) text += " default " + esc(JSON.stringify(schema.default));
  if (schema.nullable) text += " | null";
  return text;
}
function schemaTree(schema, indent = "") {
  if (!schema || schema.type !== "object" || !schema.properties) return typeOf(schema);
  const required = new Set(schema.required || []);
  const lines = Object.entries(schema.properties).map(([name, member]) => {
    const note = member.description ? ` <span class="muted">— ${esc(member.description)}</span>` : "";
    const mark = required.has(name) ? "" : "?";
    return `${indent}  ${esc(name)}${mark}: ${schemaTree(member, indent + "  ")}${note}`;
  });
  return "{\n" + lines.join("\n") + `\n${indent}}`;
}
function contentBlock(content) {
  if (!content) return "";
  return Object.entries(content).map(([type, media]) =>
    `<div><code>${esc(type)}</code><div class="schema">${schemaTree(media.schema)}</div></div>`).join("");
}
function operation(path, method, op) {
  let html = `<details id="${esc(op.operationId || method + path)}"><summary>` +
    `<span class="method ${esc(method)}">${esc(method)}</span><span class="path">${esc(path)}</span>` +
    `<span class="muted">${esc(op.summary || "")}</span></summary><div class="body">`;
  if (op.description) html += `<p>${esc(op.description)}</p>`;
  if (op.parameters && op.parameters.length) {
    html += "<h4>Parameters</h4><table><tr><th>name</th><th>in</th><th>type</th><th>required</th>" +
      "<th>description</th></tr>";
    for (const p of op.parameters)
      html += `<tr><td><code>${esc(p.name)}</code></td><td>${esc(p.in)}</td><td>${typeOf(p.schema)}</td>` +
        `<td>${p.required ? "yes" : "no"}</td><td>${esc(p.description || "")}</td></tr>`;
    html += "</table>";
  }
  if (op.requestBody)
    html += `<h4>Request body</h4><p>${esc(op.requestBody.description || "")}</p>` + contentBlock(op.requestBody.content);
  html += "<h4>Responses</h4><table><tr><th>status</th><th>meaning</th><th>body</th></tr>";
  for (const [status, answer] of Object.entries(op.responses || {}))
    html += `<tr><td><b>${esc(status)}</b></td><td>${esc(answer.description || "")}</td>` +
      `<td>${contentBlock(answer.content)}</td></tr>`;
  return html + "</table></div></details>";
}
function render(doc) {
  let html = `<h1>${esc(doc.info.title)} API <span class="muted">${esc(doc.info.version)}</span></h1>` +
    `<p>${esc(doc.info.description || "")}</p><p class="muted">OpenAPI ${esc(doc.openapi)} · ` +
    `<a href="/openapi.json">/openapi.json</a></p><h2>Endpoints</h2>`;
  for (const [path, item] of Object.entries(doc.paths))
    for (const [method, op] of Object.entries(item)) html += operation(path, method, op);
  html += "<h2>Schemas</h2>";
  for (const [name, schema] of Object.entries((doc.components || {}).schemas || {}))
    html += `<details id="schema-${esc(name)}"><summary><b>${esc(name)}</b>` +
      `<span class="muted">${esc(schema.description || "")}</span></summary>` +
      `<div class="body"><div class="schema">${schemaTree(schema)}</div></div></details>`;
  document.getElementById("app").innerHTML = html;
  if (location.hash) {
    const target = document.getElementById(location.hash.slice(1));
    if (target) { target.open = true; target.scrollIntoView(); }
  }
}
window.addEventListener("hashchange", () => {
  const target = document.getElementById(location.hash.slice(1));
  if (target && target.tagName === "DETAILS") target.open = true;
});
fetch("/openapi.json").then((res) => {
  if (!res.ok) throw new Error("HTTP " + res.status);
  return res.json();
}).then(render).catch((err) => {
  document.getElementById("app").innerHTML = `<p class="error">Cannot load /openapi.json: ${esc(err.message)}</p>`;
});
</script>
</body>
</html>
)html";

}  // namespace

const Json& api_description() {
  static const Json doc = build_description();
  return doc;
}

const std::string& api_docs_page() {
  static const std::string page = kDocsPage;
  return page;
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
