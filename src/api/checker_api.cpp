/*
 * Serves the checker's HTTP routes: it turns queries and JSON bodies into typed requests, opens a
 * fresh store session for each request, and builds JSON answers from task rows, module results,
 * issues and events. Validation collects every failing input into one ValidationError, which the
 * server answers with 422, while refusals are thrown as HttpError with their own status. Creation
 * runs a fixed order: the shutdown check, body validation, the crypto-flag and suffix rule, then
 * TaskService stores the task and hands it to the enqueue function. The read routes resolve their
 * task with require_task first, so an unknown id answers 404 before anything else is read.
 */
#include "api/checker_api.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>


#include "api/upload_quota.h"
#include "core/cancellation.h"
#include "core/logging.h"
#include "core/path_text.h"
#include "core/file_util.h"
#include "core/text_util.h"
#include "core/time_util.h"
#include "engine/progress_timing.h"
#include "engine/task_info.h"
#include "engine/task_lifecycle.h"
#include "engine/task_pipeline.h"
#include "engine/task_service.h"
#include "model/check_vocabulary.h"
#include "model/platform_manifest.h"
#include "model/progress_detail.h"
#include "model/record_validation.h"
#include "store/task_store.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;

// Every route below is this prefix plus a suffix. The task id in "/tasks/([^/]+)" is the first
// regex group, which the handlers read as req.matches[1]; the test suite reaches these routes
// under "/api/v1/checkers".
const std::string kBase = std::string(kApiPrefix) + "/checkers";

// Longest path a request may name (the system's own limit).
constexpr std::size_t kMaxPathBytes = 4096;

// Why a path given in a request cannot name a file, or nothing: a NUL would cut the name the
// system sees short of the text stored and shown.
std::optional<std::string> unusable_path(const std::string& path) {
  // Checked on the text as received, before any use of the path as a file name or stored value.
  if (path.find('\0') != std::string::npos) return "path contains a NUL character";
  // The size is in bytes, not characters, so a multi-byte UTF-8 name reaches the limit sooner.
  if (path.size() > kMaxPathBytes) return "path longer than " + std::to_string(kMaxPathBytes) + " bytes";
  return std::nullopt;
}

// An absent time becomes JSON null rather than a missing key, so list items, info and detail
// answers always carry the same keys.
Json optional_time(const std::optional<core::Timestamp>& value) {
  return value ? Json(core::iso_timestamp(*value)) : Json(nullptr);
}

// The first `max_chars` UTF-8 characters of `text`.
store::CheckerTask require_task(store::Session& session, const std::string& task_id) {
  // Each task route calls this before reading anything else, so an unknown id gives the body
  // {"detail": "task not found"} with status 404 on every task endpoint.
  auto task = session.get_task(task_id);
  if (!task) throw HttpError(404, "task not found");
  return *task;
}

// Both steps must succeed: unreadable text or a document that yields no module progress returns
// nullopt. The tests show that a document without a check code, or with an unknown one, gives
// nothing.
std::optional<model::ModuleProgressDTO> progress_from_text(const std::string& text) {
  const auto detail = model::progress_detail_from_text(text);
  return detail ? model::module_progress_of(*detail) : std::nullopt;
}

// The check a running task is in: its stored progress document, else its newest event when that
// reports a check's start or progress; null in every other case.
Json current_module(store::Session& session, const store::CheckerTask& task) {
  // The status is checked first, so a finished task that still holds a progress document reports
  // null.
  if (task.status != model::TaskStatus::RUNNING) return nullptr;
  if (task.progress_detail_json) {
    // When the stored document cannot be read as module progress, the code falls through to the
    // newest event instead of answering null.
    if (auto stored = progress_from_text(*task.progress_detail_json)) return model::to_json(*stored);
  }
  // Only the single newest event counts. An older MODULE_PROGRESS event behind a newer event of
  // another type is never used.
  const auto event = session.latest_event(task.id);
  const auto type = event ? event->type() : std::nullopt;
  if (type == model::TaskEventType::MODULE_STARTED || type == model::TaskEventType::MODULE_PROGRESS) {
    if (auto progress = progress_from_text(event->event_message)) return model::to_json(*progress);
  }
  return nullptr;
}

// Tests compare the serialized item text exactly, so the order of these assignments is the order
// of keys in the answer.
Json task_list_item(const store::CheckerTask& task) {
  Json item = Json::object();
  item["task_id"] = task.id;
  item["dataset_id"] = core::optional_json(task.dataset_id);
  item["dataset_name"] = core::optional_json(task.dataset_name);
  item["status"] = model::to_text(task.status);
  item["progress"] = task.progress;
  item["summary"] = task.summary;
  item["created_at"] = core::iso_timestamp(task.created_at);
  item["started_at"] = optional_time(task.started_at);
  item["finished_at"] = optional_time(task.finished_at);
  item["dataset_path"] = task.dataset_path;
  // The tests show "pass" only for a successful task whose summary equals the pass summary, "fail"
  // for any other successful task, and null for running or failed tasks.
  item["verdict"] = core::optional_json(engine::task_verdict(task));
  return item;
}

// ---- Task list filters, task info and timing ----

// A query time: a date ("2026-12-01": its first microsecond, or with `end_of_day` its last) or a
// date-time ("2026-12-01T08:30:00", a blank instead of the T, optional fraction).
std::optional<core::Timestamp> query_time(const std::string& text, bool end_of_day) {
  // A full date-time is tried first; only a bare date falls through to the checks below.
  if (auto full = core::parse_timestamp(text)) return full;
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  // The trailing %c makes sscanf return 4 when anything follows the day, so only exactly three
  // fields pass. The length of 10 and the dashes at positions 4 and 7 rule out a one-digit month
  // or day.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
      std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3)
    return std::nullopt;
  // sscanf would also accept a sign or leading blanks inside a field, so each of the eight digit
  // positions is checked by hand.
  for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // This rejects dates that parse as numbers but do not exist, such as month 13 or day 30 of
  // February.
  if (!day.ok()) return std::nullopt;
  const core::Timestamp start{std::chrono::sys_days{day}};
  // The end-of-day value is the next midnight minus 1 µs, so an inclusive created_to given as a
  // date covers every microsecond of that day.
  return end_of_day ? start + std::chrono::days{1} - std::chrono::microseconds{1} : start;
}

// GET "/tasks" query: paging and the filters q, status, verdict, created_from, created_to. Every
// failing value is reported in one 422 answer.
struct ListQuery {
  // The default page size; read_list_query accepts values from 1 to 200.
  std::int64_t limit = 20;
  std::int64_t offset = 0;
  store::TaskListFilter filter;
};

ListQuery read_list_query(const httplib::Request& req) {
  ListQuery out;
  // QueryReader records problems with limit and offset. They surface only when finish() throws.
  QueryReader query(req);
  out.limit = query.integer("limit", 20, 1, 200);
  out.offset = query.integer("offset", 0, 0, std::numeric_limits<std::int64_t>::max());
  std::vector<ValidationIssue> issues;
  // The error from finish() is caught rather than left to propagate, so its issues join the filter
  // issues below. One request such as "status=x&verdict=y&limit=0&created_to=z" then answers all
  // four issues at once.
  try {
    query.finish();
  } catch (const ValidationError& e) {
    issues = e.issues();
  }
  const auto param = [&](const char* name) -> std::optional<std::string> {
    if (!req.has_param(name)) return std::nullopt;
    return req.get_param_value(name);
  };
  // The filter carries the pass summary so that the verdict filter can compare against it.
  out.filter.pass_summary = engine::kPassSummary;
  // Surrounding ASCII blanks are dropped; an empty q is still set here and, per the tests, matches
  // everything.
  if (auto q = param("q")) out.filter.q = std::string(core::trim_ascii(*q));
  // An empty value means no filter. Any other value must match a status name exactly, so "SUCCESS"
  // is rejected.
  if (auto status = param("status"); status && !status->empty()) {
    if (const auto member = model::try_enum_from_text<model::TaskStatus>(*status))
      out.filter.status = *member;
    else
      issues.push_back({{"query", "status"}, "value is not one of pending, running, success, failed"});
  }
  if (auto verdict = param("verdict"); verdict && !verdict->empty()) {
    // This match is exact and case-sensitive; only these two words are accepted.
    if (*verdict == "pass" || *verdict == "fail")
      out.filter.passed = *verdict == "pass";
    else
      issues.push_back({{"query", "verdict"}, "value is not one of pass, fail"});
  }
  const auto time_param = [&](const char* name, bool end_of_day, std::optional<core::Timestamp>& into) {
    auto text = param(name);
    if (!text || text->empty()) return;
    // The value is trimmed first, so a leading space decoded from "%20" is ignored, while trailing
    // junk still fails the parse.
    into = query_time(std::string(core::trim_ascii(*text)), end_of_day);
    if (!into) issues.push_back({{"query", name}, "value is not a valid date or date-time"});
  };
  time_param("created_from", false, out.filter.created_from);
  time_param("created_to", true, out.filter.created_to);
  // All issues from paging and filters go out together in one 422 answer.
  if (!issues.empty()) throw ValidationError(std::move(issues));
  return out;
}

// `info` of the detail answer: the task's own columns, the same live and reloaded.
Json task_info(const store::CheckerTask& task) {
  // Built only from the task row, so it reads the same while the task runs and after a restart.
  Json info = Json::object();
  info["dataset_id"] = core::optional_json(task.dataset_id);
  info["dataset_name"] = core::optional_json(task.dataset_name);
  info["dataset_path"] = task.dataset_path;
  info["config_path"] = task.config_path;
  info["use_crypto"] = task.use_crypto;
  info["created_at"] = core::iso_timestamp(task.created_at);
  info["started_at"] = optional_time(task.started_at);
  info["finished_at"] = optional_time(task.finished_at);
  return info;
}

// `manifest` of the detail answer: the figures the run stored when it loaded the manifest.
Json task_manifest(store::Session& session, const store::CheckerTask& task) {
  const auto text = session.task_manifest_json(task.id);
  // A missing or empty stored text, which is the case for a task that has not yet run, gives null.
  if (!text || text->empty()) return nullptr;
  // Parsed without exceptions. A discarded parse or any non-object value becomes null instead of
  // failing the detail request.
  Json figures = Json::parse(*text, nullptr, false);
  return figures.is_object() ? figures : Json(nullptr);
}

// `timing` of the status answer: elapsed time, the current phase and, once settled, its rate and
// time left.
Json task_timing(store::Session& session, const store::CheckerTask& task) {
  engine::TimingInput in;
  in.now = core::utc_now();
  in.started_at = task.started_at;
  in.finished_at = task.finished_at;
  // Only a running task gets a phase. For pending and finished tasks, progress_timing works from
  // the start and finish times alone.
  if (task.status == model::TaskStatus::RUNNING) {
    const auto opening = session.latest_event_of(task.id, engine::phase_opening_events());
    const auto document =
        task.progress_detail_json ? model::progress_detail_from_text(*task.progress_detail_json) : std::nullopt;
    // The phase comes from the stored document when there is one, else from the newest
    // phase-opening event; that event's creation time marks when the phase began.
    in.phase = engine::phase_of(document, opening ? opening->type() : std::nullopt);
    if (opening) in.phase_started_at = opening->created_at;
  }
  return engine::to_json(engine::progress_timing(in));
}

Json task_result(store::Session& session, const store::CheckerTask& task) {
  Json result = Json::object();
  result["task_id"] = task.id;
  result["status"] = model::to_text(task.status);
  result["progress"] = task.progress;
  result["summary"] = task.summary;
  // Issues are grouped under the id of the module result they belong to. The std::map gives an
  // ordered lookup, and the module order below follows module_results, not this map.
  std::map<std::string, Json> issues_by_module;
  for (const auto& issue : session.issues(task.id)) {
    // Task-level issues with no module result id are left out of the answer entirely.
    if (!issue.module_result_id || issue.module_result_id->empty()) continue;
    model::IssueDetailDTO dto;
    dto.severity = model::enum_from_text<model::IssueSeverity>(issue.severity);
    dto.issue_code = issue.issue_code;
    dto.detail = issue.detail;
    dto.file_path = issue.file_path;
    dto.field_path = issue.field_path;
    auto& list = issues_by_module[*issue.module_result_id];
    // The first issue of a module turns its null entry into an array. Issues keep the order in
    // which session.issues returns them.
    if (list.is_null()) list = Json::array();
    list.push_back(model::to_json(dto));
  }
  Json modules = Json::array();
  for (const auto& row : session.module_results(task.id)) {
    Json module = Json::object();
    module["check_code"] = row.check_code;
    module["status"] = row.status;
    module["message"] = row.message;
    // A module that stored an empty metrics text answers {} rather than null.
    module["metrics"] = row.metrics_json.empty() ? Json::object() : Json::parse(row.metrics_json);
    const auto found = issues_by_module.find(row.id);
    // A module with no issues gets an empty array, so "issues" is always a list.
    module["issues"] = found == issues_by_module.end() ? Json::array() : found->second;
    modules.push_back(std::move(module));
  }
  result["modules"] = std::move(modules);
  result["current_module"] = current_module(session, task);
  Json warnings = Json::array();
  for (const auto& event : session.events(task.id)) {
    // Warnings list only the messages of REPORT_ENCRYPT_SKIPPED events, in event order. Events of
    // every other type are left out.
    if (event.type() == model::TaskEventType::REPORT_ENCRYPT_SKIPPED) warnings.push_back(event.event_message);
  }
  result["warnings"] = std::move(warnings);
  return result;
}

Json task_status(store::Session& session, const store::CheckerTask& task) {
  Json status = Json::object();
  status["task_id"] = task.id;
  status["status"] = model::to_text(task.status);
  status["progress"] = task.progress;
  status["summary"] = task.summary;
  status["current_module"] = current_module(session, task);
  // This is the count of stored module result rows, so it is 0 until the first module finishes.
  status["completed_module_count"] = session.module_results(task.id).size();
  return status;
}

// Starts an answer object whose first key is `name`; callers then add further members after it.
Json wrap_member(const char* name, Json value) {
  Json body = Json::object();
  body[name] = std::move(value);
  return body;
}

// Content-Disposition for an attachment; a non-ASCII name is also given in RFC 5987 form.
std::string attachment_header(const std::string& name) {
  // Any byte of 0x80 or above, or below 0x20, switches to the encoded form. The quoted copy, with
  // `"` and `\` escaped, is used only when every byte passes.
  bool ascii = true;
  std::string quoted;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80 || c < 0x20) ascii = false;
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  if (ascii) return "attachment; filename=\"" + quoted + "\"";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // The letters, digits and these four marks are kept as they are, and every other byte becomes
    // %XX in upper-case hex. For example, a space becomes %20, and each byte of a 3-byte UTF-8
    // character becomes its own escape.
    if (std::isalnum(byte) || c == '.' || c == '-' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return "attachment; filename*=utf-8''" + encoded;
}

struct CreateRequest {
  std::string config_path;
  std::string dataset_path;
  // Left empty when the field is absent or null, so that the context's default applies.
  std::optional<bool> use_crypto;
};

// Reads and validates the creation body; every failing input is reported in one ValidationError.
CreateRequest read_create_request(const std::string& text) {
  // Parsed without exceptions; an empty body is also discarded here, and answers the "not valid
  // JSON" issue.
  const Json body = Json::parse(text, nullptr, false);
  if (body.is_discarded())
    throw ValidationError(std::vector<ValidationIssue>{{{"body"}, "request body is not valid JSON"}});
  if (!body.is_object())
    throw ValidationError(std::vector<ValidationIssue>{{{"body"}, "request body must be a JSON object"}});
  std::vector<ValidationIssue> issues;
  CreateRequest request;
  // Each field stops at its first failure: missing, then not a string, then unusable, then absent
  // on disk. Both fields are always checked, so two failures are reported together.
  const auto read_path = [&](const char* field, std::string& out,
                             bool (*exists)(const fs::path&, std::error_code&), const char* message) {
    if (!body.contains(field)) {
      issues.push_back({{"body", field}, "field required"});
      return;
    }
    if (!body[field].is_string()) {
      issues.push_back({{"body", field}, "value is not a valid string"});
      return;
    }
    out = body[field].get<std::string>();
    if (auto why = unusable_path(out)) {
      issues.push_back({{"body", field}, *why});
      return;
    }
    std::error_code ec;
    // Errors from the filesystem query are swallowed, so a path that cannot be examined counts as
    // not found.
    if (!exists(out, ec)) issues.push_back({{"body", field}, message});
  };
  read_path("config_path", request.config_path, fs::is_regular_file, "config_path not found or not a file");
  read_path("dataset_path", request.dataset_path, fs::is_directory,
            "dataset_path not found or not a directory");
  // An explicit null is treated like an omitted field; any other value that is not a boolean is an
  // issue.
  if (body.contains("use_crypto")) {
    const auto& flag = body["use_crypto"];
    if (flag.is_boolean())
      request.use_crypto = flag.get<bool>();
    else if (!flag.is_null())
      issues.push_back({{"body", "use_crypto"}, "value could not be parsed to a boolean"});
  }
  if (!issues.empty()) throw ValidationError(std::move(issues));
  // Normalising happens only after validation passed, so existence was checked on the text as
  // sent. The stored and queued paths are the normalised forms.
  request.config_path = core::normalize_path_text(request.config_path);
  request.dataset_path = core::normalize_path_text(request.dataset_path);
  return request;
}

}  // namespace

Json create_task(const ApiContext& context, const std::string& text, const EnqueueFunction& enqueue) {
  // Checked before the body is read, so a request made during shutdown answers 503 even when its
  // body is invalid.
  if (context.tasks.config().cancellations->shutdown_requested()) throw HttpError(503, "application is shutting down");
  const auto request = read_create_request(text);
  const bool use_crypto = request.use_crypto.value_or(context.use_crypto_default);
  // The suffix is compared in lower case, so "M.ENC" counts as ".enc".
  const auto suffix = core::ascii_lower(fs::path(request.config_path).extension().string());
  if (use_crypto && suffix != ".enc") throw HttpError(400, "use_crypto=true 时配置文件必须为 .enc");
  // With the flag false, only a ".enc" suffix is refused; ".txt" or any other suffix is accepted.
  if (!use_crypto && suffix == ".enc") throw HttpError(400, "use_crypto=false 时配置文件应为 .json");

  store::CheckerTask task;
  try {
    // The revoke callback lets TaskService withdraw a queue entry whose id could not be stored.
    // The tests show such a task ending as "failed" with its cancellation requested.
    task = engine::TaskService(context.tasks.config(), enqueue,
                               [&tasks = context.tasks](const std::string& id) { tasks.revoke_queue_task(id); })
               .create_and_submit({request.config_path, request.dataset_path, use_crypto});
  } catch (const engine::TaskSubmitError& e) {
    // The failing step picks the detail text: the queue hand-over itself, or saving the queue
    // state afterwards. Both answer 503.
    throw HttpError(503, e.step() == engine::TaskSubmitError::Step::ENQUEUE ? "检测任务入队失败"
                                                                            : "检测任务队列状态保存失败");
  }
  Json answer = Json::object();
  answer["task_id"] = task.id;
  answer["status"] = model::to_text(task.status);
  return answer;
}

namespace {

// GET "/config-preview": the manifest the request names, loaded as a task would load it.
void get_config_preview(const ApiContext& context, const httplib::Request& req, httplib::Response& res) {
  QueryReader query(req);
  const auto path = query.text("path");
  const auto use_crypto = query.boolean("use_crypto");
  // finish() reports a missing path or an unparseable use_crypto as 422 before any file is
  // touched.
  query.finish();
  if (auto why = unusable_path(path))
    throw ValidationError(std::vector<ValidationIssue>{{{"query", "path"}, *why}});
  std::error_code ec;
  // A directory, or a path that cannot be examined, also answers 404.
  if (!fs::is_regular_file(path, ec)) throw HttpError(404, "config file not found");
  Json config;
  try {
    // The manifest is loaded with the request's flag, else the context's default. Any exception,
    // including a wrong crypto flag for the file, becomes 500 with the "config parse failed: "
    // prefix.
    const auto loaded =
        model::load_platform_config(path, use_crypto.value_or(context.use_crypto_default), context.tasks.config().sm4);
    config = model::to_json(loaded);
    // Added after to_json, so "warnings" is always present; it is an empty list for a clean
    // manifest.
    config["warnings"] = model::schema_warnings(loaded.dataset.metadata);
  } catch (const std::exception& e) {
    throw HttpError(500, std::string("config parse failed: ") + e.what());
  }
  send_json(res, 200, config);
}

}  // namespace

void register_checker_routes(HttpApp& app, const ApiContext& context, EnqueueFunction enqueue) {
  // Without an injected function, tasks go to the context's own task queue. Tests inject a
  // recording function here instead.
  if (!enqueue)
    enqueue = [&tasks = context.tasks](const std::string& task_id, const std::string& config_path,
                                       const std::string& dataset_path) {
      return tasks.run_checker_task(task_id, config_path, dataset_path);
    };
  // Only the path is captured. Each handler opens and closes its own session, so no connection is
  // shared between concurrent requests.
  const std::filesystem::path database = context.tasks.config().database_path;

  // Task creation and the manifest preview look at the paths their requests name (and a created
  // task reads them whole): only this application's page and clients that are no browser reach them.
  app.post(
      kBase + "/tasks",
      [context, enqueue](const httplib::Request& req, httplib::Response& res) {
        send_json(res, 200, create_task(context, req.body, enqueue));
      },
      Callers::OWN_PAGE);

  // total counts every task that matches the filter, not just the current page.
  app.get(kBase + "/tasks", [database](const httplib::Request& req, httplib::Response& res) {
    const auto list = read_list_query(req);
    store::Session session(database);
    Json items = Json::array();
    for (const auto& task : session.list_tasks(list.filter, list.limit, list.offset))
      items.push_back(task_list_item(task));
    Json body = Json::object();
    body["items"] = std::move(items);
    body["total"] = session.count_tasks(list.filter);
    send_json(res, 200, body);
  });

  app.get(kBase + "/tasks/([^/]+)", [database](const httplib::Request& req, httplib::Response& res) {
    store::Session session(database);
    const auto task = require_task(session, req.matches[1]);
    // The answer's keys come in the order task, info, manifest.
    Json body = wrap_member("task", task_result(session, task));
    body["info"] = task_info(task);
    body["manifest"] = task_manifest(session, task);
    send_json(res, 200, body);
  });

  app.get(kBase + "/tasks/([^/]+)/status", [database](const httplib::Request& req, httplib::Response& res) {
    store::Session session(database);
    const auto task = require_task(session, req.matches[1]);
    Json body = wrap_member("task", task_status(session, task));
    body["timing"] = task_timing(session, task);
    send_json(res, 200, body);
  });

  app.get(kBase + "/tasks/([^/]+)/events", [database](const httplib::Request& req, httplib::Response& res) {
    store::Session session(database);
    const std::string task_id = req.matches[1];
    // The result is discarded; the call is there only to answer 404 for an unknown id before
    // listing events.
    require_task(session, task_id);
    Json events = Json::array();
    for (const auto& event : session.events(task_id)) {
      model::TaskEventDTO dto{event.event_type, event.event_message, event.progress_after, event.created_at};
      events.push_back(model::to_json(dto));
    }
    Json body = Json::object();
    body["task_id"] = task_id;
    body["events"] = std::move(events);
    send_json(res, 200, body);
  });

  app.get(kBase + "/tasks/([^/]+)/report", [database](const httplib::Request& req, httplib::Response& res) {
    store::Session session(database);
    const auto task = require_task(session, req.matches[1]);
    // A null or empty result path answers 409; a path that is set but whose file is missing
    // answers 404 below.
    if (!task.result_file_path || task.result_file_path->empty()) throw HttpError(409, "report not ready");
    std::error_code ec;
    if (!fs::exists(*task.result_file_path, ec)) throw HttpError(404, "report file not found");
    Json report;
    try {
      // A report that is not valid JSON becomes 500 with the "report parse failed: " prefix.
      report = Json::parse(core::read_whole_file(*task.result_file_path));
    } catch (const std::exception& e) {
      throw HttpError(500, std::string("report parse failed: ") + e.what());
    }
    send_json(res, 200, report);
  });

  app.get(kBase + "/tasks/([^/]+)/report/download", [database](const httplib::Request& req, httplib::Response& res) {
    QueryReader query(req);
    const bool encrypted = query.boolean("encrypted").value_or(false);
    query.finish();
    store::Session session(database);
    const auto task = require_task(session, req.matches[1]);
    // The encrypted report is preferred when the query asks for it or when the task ran with
    // crypto. The result file is used only when no encrypted path is stored.
    const bool prefer_encrypted = encrypted || task.use_crypto;
    std::string chosen;
    if (prefer_encrypted && task.encrypted_file_path && !task.encrypted_file_path->empty())
      chosen = *task.encrypted_file_path;
    else if (task.result_file_path)
      chosen = *task.result_file_path;
    if (chosen.empty()) throw HttpError(409, "report not ready");
    std::error_code ec;
    // The choice is already made here: a stored encrypted path whose file is gone answers 404
    // rather than falling back to the JSON report.
    if (!fs::is_regular_file(chosen, ec)) throw HttpError(404, "report file not found");
    const fs::path file(chosen);
    // The media type follows the chosen file's extension, compared case-insensitively, not the
    // crypto flag.
    const bool enc = core::ascii_lower(file.extension().string()) == ".enc";
    res.status = 200;
    res.set_header("Content-Disposition", attachment_header(file.filename().string()));
    res.set_content(core::read_whole_file(file), enc ? "application/octet-stream" : "application/json");
  });

  app.get(
      kBase + "/config-preview",
      [context](const httplib::Request& req, httplib::Response& res) { get_config_preview(context, req, res); },
      Callers::OWN_PAGE);

  app.get(kBase + "/runtime-options", [context](const httplib::Request&, httplib::Response& res) {
    // The answer's keys come in the order use_crypto_default, check_cache, upload_limits.
    Json body = wrap_member("use_crypto_default", context.use_crypto_default);
    body["check_cache"] = context.tasks.config().check_cache.enabled;
    body["upload_limits"] = upload_limits_json(context.uploads->config());
    send_json(res, 200, body);
  });
}

}  // namespace corvane::api
