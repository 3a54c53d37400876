/*
 * Builds the API description's record schemas, the bodies and answers the routes carry, from one
 * raw JSON text, and turns them into a single object keyed by schema name. component_schemas
 * parses that text on every call and then fills in the members of the two enumerations whose
 * values live in the model: task statuses and check codes. Schemas point at one another with
 * "$ref": "#/components/schemas/NAME", the same form ref() in the operations table builds, so
 * renaming a key in the text means renaming every reference to it there and in the table. No state
 * is kept between calls; each call returns a fresh value.
 */
#include "api/api_schemas.h"

namespace corvane::api::openapi {
namespace {

// The records the answers and bodies are made of; the task status and check code enumerations get
// their members from the model (component_schemas).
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
  "TaskStatus": {"type": "string"},
  "CheckCode": {"type": "string"},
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
  "RuntimeOptions": {"type": "object", "required": ["use_crypto_default", "check_cache", "upload_limits"],
    "properties": {"use_crypto_default": {"type": "boolean"},
                   "check_cache": {"type": "boolean", "description": "the setting CHECK_CACHE: re-checks reuse what earlier checks read"},
                   "upload_limits": {"$ref": "#/components/schemas/UploadLimits"}}},
  "UploadLimits": {"type": "object", "required": ["max_file_bytes", "max_total_bytes", "max_files", "max_manifest_bytes"],
    "description": "what a browser upload session may hold; larger uploads are refused with 413", "properties": {
    "max_file_bytes": {"type": "integer", "description": "one dataset file: the setting BROWSER_UPLOAD_MAX_FILE_BYTES"},
    "max_total_bytes": {"type": "integer", "description": "a session's dataset: the setting BROWSER_UPLOAD_MAX_TOTAL_BYTES"},
    "max_files": {"type": "integer", "description": "a session's dataset files: the setting BROWSER_UPLOAD_MAX_FILES"},
    "max_manifest_bytes": {"type": "integer", "description": "the uploaded manifest"}}},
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

}  // namespace

// Returns the whole schema set: one member per top-level key of kSchemas, with TaskStatus and
// CheckCode completed from the model. Since the text is parsed anew each time, a caller may change
// the result without touching what later calls get.
Json component_schemas() {
  // References are looked up by name, not by position, so the order of schemas in the text is
  // free. For example, RuntimeOptions points at UploadLimits, which the text defines after it.
  // Likewise ConfigPreview combines PlatformConfig with an added required "warnings" list through
  // allOf, and TaskDetailResponse wraps ManifestFigures in an allOf so it can be nullable.
  Json schemas = Json::parse(kSchemas);
  // The text gives TaskStatus only "type": "string". Its "enum" is set here from
  // model::kAllTaskStatuses, so the documented statuses follow the model's list with no second
  // copy to keep in step. The schemas that reach it by $ref take these members:
  // TaskResultDTO.status, TaskStatusDTO.status and TaskStateResponse.status. TaskListItem.status
  // and CreateTaskResponse.status are plain strings in the text and get no enum from this line.
  schemas["TaskStatus"]["enum"] = enum_texts(model::kAllTaskStatuses);
  // The same applies to CheckCode, taken from model::kAllCheckCodes. It is reached by $ref from
  // ModuleResultDTO, ModuleProgressDTO, Finding, CheckFindings and CheckComparison. The
  // description text of TaskComparison.checks says "all five checks", so it has to be edited by
  // hand if the model's list changes length. ModuleStatus and IssueSeverity, by contrast, keep the
  // fixed enums written in the text, and this function never changes them.
  schemas["CheckCode"]["enum"] = enum_texts(model::kAllCheckCodes);
  // Every other schema comes back exactly as written in kSchemas. That includes its descriptions
  // of the settings (USE_CRYPTO_FLOW_DEFAULT, CHECK_CACHE, the BROWSER_UPLOAD_* limits) and of
  // caps such as at most 5 examples, 50 groups, 100 duplicate groups or members, and 20 comparison
  // examples. None of these is read from code here, so each must be kept in step with the
  // behaviour it describes.
  return schemas;
}

}  // namespace corvane::api::openapi
