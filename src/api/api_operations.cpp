/*
 * Describes each route as data for the API description. ref, content and json_answer build the
 * recurring schema fragments, the helpers in the anonymous namespace build shared parameters,
 * bodies and failures, and operations() returns the whole table. Each Operation carries the
 * method, path, id, texts, parameters, request body, 200 answer, body kind, a task-store flag and
 * its own failures. build_description turns every entry into one path item and adds the common
 * refusals.
 */
#include "api/api_operations.h"

#include <string>
#include <vector>

#include "api/api_schemas.h"
#include "api/upload_quota.h"

namespace corvane::api::openapi {

// Every name given here must exist among openapi::component_schemas(); the description test checks
// that each $ref resolves.
Json ref(const std::string& name) {
  Json schema = Json::object();
  schema["$ref"] = "#/components/schemas/" + name;
  return schema;
}

// Gives {media_type: {schema: ...}}, the shape of an OpenAPI content map with one media type.
Json content(const char* media_type, Json schema) {
  Json body = Json::object();
  body[media_type]["schema"] = std::move(schema);
  return body;
}

// Every answer built here is JSON; failure_answer passes an empty description and sets its own
// afterwards.
Json json_answer(const char* description, Json schema) {
  Json answer = Json::object();
  answer["description"] = description;
  answer["content"] = content("application/json", std::move(schema));
  return answer;
}

namespace {

// The base of every browser upload path. It starts with kCheckers, so these operations also get
// the checkers tag.
const std::string kUploads = kCheckers + "/browser-upload-sessions";

// OpenAPI 3.0's form for raw bytes, used for uploaded files and report downloads.
Json binary() { return Json::parse(R"({"type": "string", "format": "binary"})"); }

// Aggregate order is name, location, schema, required, description. The schema is a plain string
// without enum, so this parameter alone does not make an operation validating.
Param task_id() { return {"task_id", "path", Json::parse(R"({"type": "string"})"), true, "task id (UUID)"}; }

// The pattern admits exactly 32 lowercase hexadecimal digits. A pattern does not count as
// validation, so remove_browser_upload_session, with only this parameter, gets no 422 answer.
Param session_id() {
  return {"session_id", "path", Json::parse(R"({"type": "string", "pattern": "^[0-9a-f]{32}$"})"), true,
          "browser upload session id"};
}

// A required octet-stream body, used by the two upload PUT routes whose body kind is kUpload.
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

// The malformed id and the unknown session both answer 400, not 404.
Failure session_refusals() {
  return {400, "the session id is malformed, or no such session exists", {kInvalidSession, kMissingSession}};
}

// kMissingSession appears here under 410 as well as under 400 in session_refusals, so the same
// text documents a session gone before the upload and one deleted while it arrives.
Failure superseded_upload() {
  return {410,
          "the session was deleted, or the area emptied, while the file arrived: the upload is discarded",
          {kMissingSession, kAreaCleared}};
}

// Shared by every task route whose only 404 is an unknown id; routes with more 404 causes list
// their own entry instead.
Failure task_not_found() { return {404, "no task has this id", {"task not found"}}; }

// The filters and order of the finding list and exports, and with `paged` the page.
std::vector<Param> finding_params(bool paged) {
  // task_id comes first, then the filters. Since every filter is a query parameter, each route
  // using this list counts as validating and gets the 422 answer.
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
  // Only the list route pages; the CSV and JSON-lines exports pass false and answer every matching
  // finding. The list allows up to 500 items per page, 50 by default, unlike the task list's 200
  // and 20.
  if (paged) {
    params.push_back({"limit", "query",
                      Json::parse(R"({"type": "integer", "minimum": 1, "maximum": 500, "default": 50})"), false,
                      "most items answered"});
    params.push_back({"offset", "query", Json::parse(R"({"type": "integer", "minimum": 0, "default": 0})"), false,
                      "items skipped"});
  }
  return params;
}

// Export answers are a plain string body under the given media type, with no schema reference.
Json finding_export(const char* media_type, const char* description) {
  Json answer = Json::object();
  answer["description"] = description;
  answer["content"][media_type]["schema"] = Json::parse(R"({"type": "string"})");
  return answer;
}
}  // namespace

std::vector<Operation> operations() {
  const auto integer = [](const char* bounds) { return Json::parse(bounds); };
  Json task_status = Json::parse(R"({"type": "string"})");
  // The enum is taken from model::kAllTaskStatuses through enum_texts, so the documented states
  // follow the model.
  task_status["enum"] = enum_texts(model::kAllTaskStatuses);
  // The only JSON request body in the table. create_task is also the only kJson operation, so it
  // alone documents the early-end 400.
  Json create_body = Json::object();
  create_body["required"] = true;
  create_body["content"] = content("application/json", ref("CreateTaskRequest"));
  // Lists both application/json and application/octet-stream as binary, because the answer is
  // either the JSON report or the encrypted one.
  Json download = Json::object();
  download["description"] = "the report file as an attachment named like the file";
  download["content"]["application/json"]["schema"] = binary();
  download["content"]["application/octet-stream"]["schema"] = binary();
  Json root = Json::object();
  root["description"] = "the UI's entry page, or the status object when the UI is not built";
  root["content"]["text/html"]["schema"] = Json::parse(R"({"type": "string"})");
  root["content"]["application/json"]["schema"] = ref("ServiceStatus");
  // The manifest size limit comes from kConfigMaxBytes, so config-preview's 500 text follows it;
  // the upload routes state their byte limit as literal text.
  const std::string manifest_limit = std::to_string(kConfigMaxBytes);

  // Each entry lists, in order: method, path, operation id, summary, description (empty for none),
  // parameters, request body (nullptr for none), 200 answer, body kind, whether the route uses the
  // task store, and its own failures. The store flag adds the common 503 with Retry-After, so it
  // is true for the task routes and false for config-preview, runtime-options, the upload sessions
  // and the root. The config upload's three 400 entries merge with the common 400 into one answer.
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
        {"status", "query", task_status, false, "only tasks in this state"},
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
       json_answer("the crypto-flow default, whether the check cache is on, and the upload limits",
                   ref("RuntimeOptions")),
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

}  // namespace corvane::api::openapi
