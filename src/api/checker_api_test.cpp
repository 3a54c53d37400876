/*
 * Exercises the checker routes through an in-process ApiServer, and the serve command through a
 * child process. The helpers write task rows straight into the store, each in its own committed
 * session, so the server sees every change on the next request. Most tests are tables of cases
 * checked against exact bodies, statuses and headers. RecordingQueue replaces the task queue so
 * that creation can be checked without running any checks, while the end-to-end tests start the
 * real consumer and poll the status route until the task settles.
 */
#include "api/checker_api.h"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "api/web_shell.h"
#include "core/cancellation.h"
#include "core/path_text.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "engine/task_lifecycle.h"
#include "engine/task_pipeline.h"
#include "store/sqlite_db.h"
#include "store/task_store.h"
#include "support/api_server.h"
#include "support/serve_process.h"
#include "support/test_support.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;

using testing::ApiServer;

// The same prefix the routes are registered under, written out so that a change to it fails these
// tests.
const std::string kApi = "/api/v1/checkers";

// Dereferences the result and parses its body, so a missing answer or a body that is not JSON
// throws.
core::Json body_of(const httplib::Result& res) { return core::Json::parse(res->body); }

// Writes one task row with fixed paths, bypassing validation. The status text must be a known
// status name, and `created` defaults to a default-constructed timestamp unless a case sets it.
std::string add_task(const fs::path& db, const std::string& status, core::Timestamp created = {}) {
  store::Session session(db);
  store::CheckerTask task;
  task.config_path = "/m.json";
  task.dataset_path = "/data";
  task.status = model::enum_from_text<model::TaskStatus>(status);
  task.created_at = created;
  const auto id = session.insert_task(task).id;
  session.commit();
  return id;
}

// Reads the row, lets the caller edit it, then writes and commits, so the edit is visible before
// the next request.
template <typename Change>
void change_task(const fs::path& db, const std::string& id, Change change) {
  store::Session session(db);
  auto task = session.get_task(id).value();
  change(task);
  session.update_task(task);
  session.commit();
}

// value() throws when the id is unknown, failing the test at once.
store::CheckerTask read_task(const fs::path& db, const std::string& id) {
  store::Session session(db);
  return session.get_task(id).value();
}

// Used to prove that a refused or invalid creation stored no row.
std::int64_t task_count(const fs::path& db) {
  store::Session session(db);
  return session.count_tasks();
}

TEST(HttpApi, HostAndOriginGuard) {
  ApiServer server;
  const auto port = std::to_string(server.port());
  struct Case {
    std::string host;
    std::string origin;
    int status;
  };
  // An empty string means the case does not set that header. Only a loopback name with the
  // server's own port passes, and the host name is case-insensitive. A port-less or wrong-port
  // host, a foreign host, an https origin or the literal "null" origin is refused with 403.
  const std::vector<Case> cases = {
      {"", "", 200},
      {"localhost:" + port, "", 200},
      {"LOCALHOST:" + port, "", 200},
      {"evil.example:" + port, "", 403},
      {"127.0.0.1:1", "", 403},
      {"127.0.0.1", "", 403},
      {"", "http://127.0.0.1:" + port, 200},
      {"", "http://localhost:" + port, 200},
      {"", "http://evil.example", 403},
      {"", "https://127.0.0.1:" + port, 403},
      {"", "http://127.0.0.1:1", 403},
      {"", "null", 403},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (!c.host.empty()) headers.emplace("Host", c.host);
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    // The API route and the root page are guarded alike.
    for (const auto& path : {kApi + "/runtime-options", std::string("/")}) {
      const auto res = server.get(path, headers);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, c.status) << path << " host=" << c.host << " origin=" << c.origin;
      if (c.status == 403) {
        EXPECT_TRUE(body_of(res).contains("detail"));
      }
    }
  }
  // A refused request never reaches the handler: no task is created.
  httplib::Headers evil{{"Origin", "http://evil.example"}};
  // A foreign-origin POST is refused before the handler runs. Had it run, "{}" would have failed
  // validation; the zero count shows no task was stored.
  EXPECT_EQ(server.client().Post(kApi + "/tasks", evil, "{}", "application/json")->status, 403);
  EXPECT_EQ(task_count(server.db()), 0);
  // Nor does a request hidden in a refused request's body (which a foreign page may write freely):
  // the connection ends with the refusal.
  const std::string inner = "GET " + kApi + "/runtime-options HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
  for (const auto& refused : {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n",
                              "Host: evil.example:" + port + "\r\n"}) {
    const auto answer = testing::raw_exchange(
        server.port(), "POST " + kApi + "/tasks HTTP/1.1\r\n" + refused + "Content-Type: text/plain\r\n" +
                           "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
    // Searching from position 1 skips the first status line, so finding no second "HTTP/1.1"
    // proves only the refusal was sent.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }
}

TEST(HttpApi, TaskListPagesNewestFirstAndValidatesBounds) {
  ApiServer server;
  auto res = server.get(kApi + "/tasks");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The exact text shows the serializer's ", " and ": " separators, which the other exact-body
  // checks rely on.
  EXPECT_EQ(res->body, R"({"items": [], "total": 0})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  const auto base = core::Timestamp{} + std::chrono::seconds(1714552200);  // 2024-05-01 08:30:00
  const auto oldest = add_task(server.db(), "success", base);
  // The 250 µs offset checks that a fraction is printed with six digits, while whole seconds are
  // printed without one.
  const auto middle = add_task(server.db(), "running", base + 1s + 250us);
  const auto newest = add_task(server.db(), "pending", base + 2s);
  change_task(server.db(), oldest, [&](store::CheckerTask& t) {
    t.summary = "done 完成";
    t.dataset_id = "ds-1";
    t.started_at = base + 1us;
    t.finished_at = base + 3s;
  });

  const auto all = body_of(server.get(kApi + "/tasks"));
  ASSERT_EQ(all["items"].size(), 3u);
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["items"][0]["task_id"], newest);
  EXPECT_EQ(all["items"][1]["task_id"], middle);
  EXPECT_EQ(all["items"][1]["created_at"], "2024-05-01T08:30:01.000250");
  const auto& item = all["items"][2];
  // The whole item is compared as text, so key order, null for the unset dataset_name and the
  // "fail" verdict of a success task without the pass summary are all fixed here.
  EXPECT_EQ(core::dump_json(item),
            R"({"task_id": ")" + oldest +
                R"(", "dataset_id": "ds-1", "dataset_name": null, "status": "success", "progress": 0, )"
                R"("summary": "done 完成", "created_at": "2024-05-01T08:30:00", )"
                R"("started_at": "2024-05-01T08:30:00.000001", "finished_at": "2024-05-01T08:30:03", )"
                R"("dataset_path": "/data", "verdict": "fail"})");
  // A new task's summary is the empty string, not null.
  EXPECT_EQ(all["items"][0]["summary"], "");

  // Newest first, so skipping one and taking one yields the middle task.
  const auto page = body_of(server.get(kApi + "/tasks?limit=1&offset=1"));
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["task_id"], middle);
  // An offset past the end gives an empty page but still the full total.
  const auto past = body_of(server.get(kApi + "/tasks?offset=5"));
  EXPECT_TRUE(past["items"].empty());
  EXPECT_EQ(past["total"], 3);
  EXPECT_EQ(body_of(server.get(kApi + "/tasks?limit=200"))["items"].size(), 3u);

  // Each bad value gives exactly one issue, located at ["query", name]. The cases cover
  // out-of-range, non-integer and empty values.
  for (const std::string query : {"limit=0", "limit=201", "offset=-1", "limit=abc", "limit=1.5", "limit="}) {
    res = server.get(kApi + "/tasks?" + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << query;
    const auto detail = body_of(res)["detail"];
    ASSERT_TRUE(detail.is_array()) << query;
    ASSERT_EQ(detail.size(), 1u) << query;
    EXPECT_EQ(detail[0]["loc"][0], "query");
    EXPECT_EQ(detail[0]["loc"][1], query.substr(0, query.find('=')));
    EXPECT_FALSE(detail[0]["msg"].get<std::string>().empty());
  }
  // Two bad parameters give two issues in one answer, not just the first.
  res = server.get(kApi + "/tasks?limit=0&offset=-2");
  EXPECT_EQ(body_of(res)["detail"].size(), 2u);
}

TEST(HttpApi, UnknownTaskIsNotFoundOnEveryTaskEndpoint) {
  ApiServer server;
  // Every task route answers the same 404 body for an unknown id.
  for (const std::string suffix : {"", "/status", "/events", "/report", "/report/download"}) {
    const auto res = server.get(kApi + "/tasks/no-such-task" + suffix);
    ASSERT_TRUE(res) << suffix;
    EXPECT_EQ(res->status, 404) << suffix;
    EXPECT_EQ(res->body, R"({"detail": "task not found"})") << suffix;
  }
}

TEST(HttpApi, StatusReportsCurrentModuleFromStoredDocumentOrNewestEvent) {
  ApiServer server;
  // The "extra" key shows that unknown members of the document are dropped from current_module.
  const std::string stored =
      R"({"check_code": "quality", "completed": 3, "total": 8, "percent": 37.5, "extra": 1})";
  const std::string from_event = R"({"check_code": "modality", "completed": 0, "total": 4, "percent": 0})";
  struct Case {
    std::string name;
    std::string status;
    std::optional<std::string> document;
    std::optional<std::pair<model::TaskEventType, std::string>> newest_event;
    std::string expected_current;  // compact JSON, "null" for none
  };
  // The cases are: a pending task gives null; a finished task gives null despite its document; a
  // readable document wins over the newest event; an unreadable document falls back to a newest
  // MODULE_PROGRESS or MODULE_STARTED event. A document without a check code, an unknown check
  // code, a newest event of another type, or event text that is not a document each give null.
  // Percent is always printed as a double, and the added keys are null.
  const std::vector<Case> cases = {
      {"pending", "pending", std::nullopt, std::nullopt, "null"},
      {"finished with a leftover document", "success", stored, std::pair{model::TaskEventType::MODULE_PROGRESS, from_event},
       "null"},
      {"running with a stored document", "running", stored, std::pair{model::TaskEventType::MODULE_PROGRESS, from_event},
       R"({"check_code": "quality", "completed": 3, "total": 8, "percent": 37.5, "phase": null, )"
       R"("completed_video_files": null, "remaining_video_files": null, "total_video_files": null, )"
       R"("active_video_files": null})"},
      {"unreadable document falls back to module_progress", "running", "{not json",
       std::pair{model::TaskEventType::MODULE_PROGRESS, from_event},
       R"({"check_code": "modality", "completed": 0, "total": 4, "percent": 0.0, "phase": null, )"
       R"("completed_video_files": null, "remaining_video_files": null, "total_video_files": null, )"
       R"("active_video_files": null})"},
      {"module_started event", "running", std::nullopt,
       std::pair{model::TaskEventType::MODULE_STARTED, R"({"check_code": "scale"})"},
       R"({"check_code": "scale", "completed": 0, "total": 0, "percent": 0.0, "phase": null, )"
       R"("completed_video_files": null, "remaining_video_files": null, "total_video_files": null, )"
       R"("active_video_files": null})"},
      {"hash phase without check", "running", R"({"phase": "dataset_hash", "percent": 50.0})",
       std::pair{model::TaskEventType::TASK_PROGRESS, R"({"phase": "dataset_hash"})"}, "null"},
      {"unknown check code", "running", R"({"check_code": "speed"})", std::pair{model::TaskEventType::SCANNED, "2 files"},
       "null"},
      {"newest event task_progress", "running", "", std::pair{model::TaskEventType::TASK_PROGRESS, from_event}, "null"},
      {"newest event module_finished", "running", std::nullopt, std::pair{model::TaskEventType::MODULE_FINISHED, from_event},
       "null"},
      {"event text not a document", "running", std::nullopt, std::pair{model::TaskEventType::MODULE_PROGRESS, "scale 1/2"},
       "null"},
  };
  for (const auto& c : cases) {
    const auto id = add_task(server.db(), c.status);
    change_task(server.db(), id, [&](store::CheckerTask& t) {
      t.progress_detail_json = c.document;
      t.progress = 42;
    });
    {
      store::Session session(server.db());
      // Added first at progress 10, so any case event added next is the newest. In the cases
      // without one, this event is the newest, and only the status keeps the answer null.
      session.add_event(id, model::TaskEventType::MODULE_PROGRESS, from_event, 10);  // older; never the newest
      if (c.newest_event) session.add_event(id, c.newest_event->first, c.newest_event->second, 40);
      session.commit();
    }
    const auto status = body_of(server.get(kApi + "/tasks/" + id + "/status"));
    EXPECT_EQ(core::dump_json(status["task"]["current_module"]), c.expected_current) << c.name;
    EXPECT_EQ(status["task"]["progress"], 42) << c.name;
    // No module results were stored, so the count stays 0 whatever the progress says.
    EXPECT_EQ(status["task"]["completed_module_count"], 0) << c.name;
    // The detail route uses the same current_module logic, so both answers must agree.
    const auto detail = body_of(server.get(kApi + "/tasks/" + id));
    EXPECT_EQ(core::dump_json(detail["task"]["current_module"]), c.expected_current) << c.name;
  }
}

TEST(HttpApi, DetailGroupsIssuesByModuleAndStatusCountsModules) {
  ApiServer server;
  const auto id = add_task(server.db(), "success");
  // A second task with its own module result, used to show that results of other tasks are not
  // mixed in.
  const auto other = add_task(server.db(), "success");
  change_task(server.db(), id, [](store::CheckerTask& t) {
    t.progress = 100;
    t.summary = "检测完成";
  });
  std::string scale_id;
  {
    store::Session session(server.db());
    scale_id =
        session.add_module_result(id, "scale", "normal", "ok", R"({"file_count": 2, "ratio": 1.0})").id;
    // The empty metrics text must come back as {}.
    const auto schema = session.add_module_result(id, "schema", "abnormal", "bad rows", "");
    session.add_module_result(other, "scale", "normal", "ok", "{}");
    store::CheckerIssue issue;
    issue.task_id = id;
    issue.module_result_id = schema.id;
    issue.severity = "error";
    issue.issue_code = "SCHEMA_MISMATCH";
    issue.detail = "第1行";
    issue.file_path = "a.jsonl";
    session.add_issue(issue);
    issue.issue_code = "SCHEMA_MISSING";
    issue.severity = "warn";
    issue.field_path = "$.name";
    session.add_issue(issue);
    issue.module_result_id = std::nullopt;  // task-level finding: not part of any module
    issue.issue_code = "ORPHAN";
    session.add_issue(issue);
    session.commit();
  }
  const auto res = server.get(kApi + "/tasks/" + id);
  ASSERT_EQ(res->status, 200);
  // Compared as text: the ORPHAN issue and the other task's module are absent, "scale" has an
  // empty issue list, and the first issue's field_path is null because it was set only before the
  // second add.
  EXPECT_EQ(
      core::dump_json(core::Json{{"task", body_of(res)["task"]}}),
      R"({"task": {"task_id": ")" + id +
          R"(", "status": "success", "progress": 100, "summary": "检测完成", "modules": [)"
          R"({"check_code": "scale", "status": "normal", "message": "ok", "metrics": {"file_count": 2, "ratio": 1.0}, "issues": []}, )"
          R"({"check_code": "schema", "status": "abnormal", "message": "bad rows", "metrics": {}, "issues": [)"
          R"({"severity": "error", "issue_code": "SCHEMA_MISMATCH", "detail": "第1行", "file_path": "a.jsonl", "field_path": null}, )"
          R"({"severity": "warn", "issue_code": "SCHEMA_MISSING", "detail": "第1行", "file_path": "a.jsonl", "field_path": "$.name"}]}], )"
          R"("current_module": null, "warnings": []}})");
  const auto status = body_of(server.get(kApi + "/tasks/" + id + "/status"));
  // Two module result rows, whatever their status, give a count of 2.
  EXPECT_EQ(status["task"]["completed_module_count"], 2);
  EXPECT_EQ(status["task"]["summary"], "检测完成");
}

TEST(HttpApi, EventsAreListedOldestFirst) {
  ApiServer server;
  const auto id = add_task(server.db(), "running");
  {
    store::Session session(server.db());
    session.add_event(id, model::TaskEventType::TASK_STARTED, "开始", 0);
    session.add_event(id, model::TaskEventType::SCANNED, "2 files", 5);
    session.commit();
  }
  const auto body = body_of(server.get(kApi + "/tasks/" + id + "/events"));
  EXPECT_EQ(body["task_id"], id);
  ASSERT_EQ(body["events"].size(), 2u);
  // Oldest first, with the event type shown as its lower-case text.
  EXPECT_EQ(body["events"][0]["event_type"], "task_started");
  EXPECT_EQ(body["events"][0]["event_message"], "开始");
  EXPECT_EQ(body["events"][1]["progress_after"], 5);
  const auto created = body["events"][1]["created_at"].get<std::string>();
  EXPECT_TRUE(core::parse_timestamp(created)) << created;
  // Timestamps use "T" between date and time, never a space.
  EXPECT_EQ(created.find(' '), std::string::npos);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body["events"][0].items()) keys.push_back(key);
  // The order of keys in each event is fixed.
  EXPECT_EQ(keys, (std::vector<std::string>{"event_type", "event_message", "progress_after", "created_at"}));
}

TEST(HttpApi, DetailListsWhyTheEncryptedReportWasNotWritten) {
  ApiServer server;
  const auto skipped = add_task(server.db(), "success");
  const auto plain = add_task(server.db(), "success");
  {
    store::Session session(server.db());
    // A REPORT_GENERATED event never becomes a warning; only the skipped-encryption message does.
    session.add_event(skipped, model::TaskEventType::REPORT_GENERATED, "final report generated", 98);
    session.add_event(skipped, model::TaskEventType::REPORT_ENCRYPT_SKIPPED, "encrypt report skipped: bad public key", 98);
    session.add_event(plain, model::TaskEventType::REPORT_GENERATED, "final report generated", 98);
    session.commit();
  }
  EXPECT_EQ(body_of(server.get(kApi + "/tasks/" + skipped))["task"]["warnings"],
            core::Json::array({"encrypt report skipped: bad public key"}));
  EXPECT_EQ(body_of(server.get(kApi + "/tasks/" + plain))["task"]["warnings"], core::Json::array());
}

TEST(HttpApi, ReportAnswersTheStoredFileOrItsFailure) {
  ApiServer server;
  const auto report = server.dir() / "reports" / "r.json";
  write_file(report, R"({"zeta": 1, "alpha": {"名": "值"}, "ratio": 1.0})");
  const auto broken = server.dir() / "reports" / "broken.json";
  write_file(broken, R"({"zeta": )");
  struct Case {
    std::optional<std::string> path;
    int status;
    std::string body;
  };
  // A null or empty path answers 409, a path to a missing file answers 404, and a readable file is
  // answered with its JSON.
  const std::vector<Case> cases = {
      {std::nullopt, 409, R"({"detail": "report not ready"})"},
      {"", 409, R"({"detail": "report not ready"})"},
      {(server.dir() / "reports" / "gone.json").string(), 404, R"({"detail": "report file not found"})"},
      {report.string(), 200, R"({"zeta": 1, "alpha": {"名": "值"}, "ratio": 1.0})"},
  };
  for (const auto& c : cases) {
    const auto id = add_task(server.db(), "success");
    change_task(server.db(), id, [&](store::CheckerTask& t) { t.result_file_path = c.path; });
    const auto res = server.get(kApi + "/tasks/" + id + "/report");
    EXPECT_EQ(res->status, c.status) << c.path.value_or("null");
    EXPECT_EQ(res->body, c.body) << c.path.value_or("null");
  }
  // A file holding broken JSON answers 500, with the parse error after a fixed prefix.
  const auto id = add_task(server.db(), "success");
  change_task(server.db(), id, [&](store::CheckerTask& t) { t.result_file_path = broken.string(); });
  const auto res = server.get(kApi + "/tasks/" + id + "/report");
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(body_of(res)["detail"].get<std::string>().rfind("report parse failed: ", 0), 0u) << res->body;
}

TEST(HttpApi, DownloadChoosesTheReportAndItsMediaType) {
  ApiServer server;
  const auto json_report = server.dir() / "reports" / "报告 1.json";
  const auto enc_report = server.dir() / "reports" / "r.JSON.ENC";
  write_file(json_report, R"({"b": 2,  "a": 1})");
  // The length constructor keeps the NUL and high bytes, so the body comparison checks that the
  // download is byte-exact.
  write_file(enc_report, std::string("\x00\xff\x10 cipher", 10));
  const auto missing = (server.dir() / "reports" / "missing.enc").string();
  struct Case {
    std::string name;
    bool use_crypto;
    std::optional<std::string> result;
    std::optional<std::string> encrypted;
    std::string query;
    int status;
    std::string file;  // expected bytes come from this file
    std::string media_type;
  };
  // With crypto on, or when asked, the encrypted file is chosen if one is stored, else the JSON
  // report. A plain task with both files gets the JSON report unless asked. No paths answers 409,
  // a stored but deleted encrypted file answers 404 without fallback, and an unparseable flag
  // answers 422.
  const std::vector<Case> cases = {
      {"crypto task prefers the encrypted report", true, json_report.string(), enc_report.string(), "", 200,
       enc_report.string(), "application/octet-stream"},
      {"crypto task whose encryption was skipped", true, json_report.string(), std::nullopt, "", 200,
       json_report.string(), "application/json"},
      {"plain task asked for encrypted", false, json_report.string(), std::nullopt, "?encrypted=true", 200,
       json_report.string(), "application/json"},
      {"plain task with both files", false, json_report.string(), enc_report.string(), "", 200,
       json_report.string(), "application/json"},
      {"plain task asked for encrypted with both", false, json_report.string(), enc_report.string(),
       "?encrypted=1", 200, enc_report.string(), "application/octet-stream"},
      {"no report", false, std::nullopt, std::nullopt, "", 409, "", ""},
      {"encrypted file deleted", true, json_report.string(), missing, "", 404, "", ""},
      {"bad flag", false, json_report.string(), std::nullopt, "?encrypted=maybe", 422, "", ""},
  };
  for (const auto& c : cases) {
    const auto id = add_task(server.db(), "success");
    change_task(server.db(), id, [&](store::CheckerTask& t) {
      t.use_crypto = c.use_crypto;
      t.result_file_path = c.result;
      t.encrypted_file_path = c.encrypted;
    });
    const auto res = server.get(kApi + "/tasks/" + id + "/report/download" + c.query);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status != 200) continue;
    EXPECT_EQ(res->body, testing::read_file(c.file)) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.media_type) << c.name;
    const auto disposition = res->get_header_value("Content-Disposition");
    EXPECT_EQ(disposition.rfind("attachment;", 0), 0u) << disposition;
    const auto name = fs::path(c.file).filename().string();
    // An all-ASCII name uses the quoted filename form, and the upper-case ".ENC" still gives the
    // octet-stream type.
    if (name == "r.JSON.ENC") {
      EXPECT_EQ(disposition, "attachment; filename=\"r.JSON.ENC\"");
    } else {
      // The client decodes percent escapes in header values; the wire form is %E6%8A%A5...%201.json.
      EXPECT_EQ(disposition, "attachment; filename*=utf-8''报告 1.json");
    }
  }
  // A task with no report paths answers 409 with this exact body.
  const auto id = add_task(server.db(), "success");
  const auto res = server.get(kApi + "/tasks/" + id + "/report/download");
  EXPECT_EQ(res->body, R"({"detail": "report not ready"})");
}

TEST(HttpApi, ConfigPreviewLoadsTheManifestOrNamesTheFailure) {
  ApiServer server;
  const auto good = server.dir() / "m.json";
  write_file(good, testing::manifest_json());
  write_file(server.dir() / "bad.json", R"({"dataset": )");
  write_file(server.dir() / "m.enc", "not really encrypted");
  // Builds a preview URL for a file in the server folder, with the path percent-encoded as a query
  // value.
  const auto url = [&](const std::string& file, const std::string& extra = "") {
    return kApi +
           "/config-preview?path=" + httplib::detail::encode_query_param((server.dir() / file).string()) +
           extra;
  };

  auto res = server.get(url("m.json"));
  ASSERT_EQ(res->status, 200) << res->body;
  const auto config = body_of(res);
  ASSERT_TRUE(config.contains("dataset")) << res->body;
  EXPECT_TRUE(config["dataset"].contains("base_info"));
  EXPECT_TRUE(config["dataset"].contains("metadata"));
  EXPECT_TRUE(config.contains("security"));
  EXPECT_TRUE(config.contains("client"));
  EXPECT_EQ(config["warnings"], core::Json::array());
  // A metadata list of two entries reusing one name yields two schema warnings in the preview.
  write_file(server.dir() / "faulty.json",
             testing::manifest_json({}, R"([{"ename": "a", "data_type": 9}, {"ename": "a", "data_type": 1}])"));
  EXPECT_EQ(body_of(server.get(url("faulty.json")))["warnings"].size(), 2u);

  struct Case {
    std::string url;
    int status;
    std::string detail_prefix;
  };
  // A missing file or a directory answers 404. Broken JSON, a crypto flag that does not match the
  // file, or an ".enc" file read with the default flag each answer 500 with the parse-failure
  // prefix.
  const std::vector<Case> cases = {
      {url("absent.json"), 404, "config file not found"},
      {kApi + "/config-preview?path=" + httplib::detail::encode_query_param(server.dir().string()), 404,
       "config file not found"},
      {url("bad.json"), 500, "config parse failed: "},
      {url("m.json", "&use_crypto=true"), 500, "config parse failed: "},
      {url("m.enc", "&use_crypto=false"), 500, "config parse failed: "},
      {url("m.enc"), 500, "config parse failed: "},
  };
  for (const auto& c : cases) {
    res = server.get(c.url);
    EXPECT_EQ(res->status, c.status) << c.url;
    EXPECT_EQ(body_of(res)["detail"].get<std::string>().rfind(c.detail_prefix, 0), 0u) << res->body;
  }
  // A missing path or a flag that is not a boolean is reported as a query issue with 422.
  for (const auto& bad : {kApi + "/config-preview", url("m.json", "&use_crypto=perhaps")}) {
    res = server.get(bad);
    EXPECT_EQ(res->status, 422) << bad;
    EXPECT_EQ(body_of(res)["detail"][0]["loc"][0], "query");
  }
}

TEST(HttpApi, RuntimeOptionsFollowTheSettings) {
  struct Case {
    std::map<std::string, std::string> settings;
    std::string expected;
  };
  // Each setting shows up in the answer; the manifest byte limit keeps the same value in both
  // cases because neither sets it.
  for (const auto& c : std::vector<Case>{
           {{{"USE_CRYPTO_FLOW_DEFAULT", "false"}, {"CHECK_CACHE", "on"}},
            R"({"use_crypto_default": false, "check_cache": true, "upload_limits": {"max_file_bytes": 21474836480, )"
            R"("max_total_bytes": 107374182400, "max_files": 100000, "max_manifest_bytes": 10485760}})"},
           {{{"USE_CRYPTO_FLOW_DEFAULT", "true"},
             {"CHECK_CACHE", "off"},
             {"BROWSER_UPLOAD_MAX_FILE_BYTES", "10"},
             {"BROWSER_UPLOAD_MAX_TOTAL_BYTES", "25"},
             {"BROWSER_UPLOAD_MAX_FILES", "3"}},
            R"({"use_crypto_default": true, "check_cache": false, "upload_limits": {"max_file_bytes": 10, )"
            R"("max_total_bytes": 25, "max_files": 3, "max_manifest_bytes": 10485760}})"}}) {
    ApiServer server(c.settings);
    EXPECT_EQ(server.get(kApi + "/runtime-options")->body, c.expected);
  }
}

// Task creation with a recording queue, so every failure path of the hand-over can be driven.
struct RecordingQueue {
  // Each hand-over is recorded as task id, config path and dataset path, in call order.
  std::vector<std::vector<std::string>> calls;
  std::string answer = "entry-1";
  // When set, every call throws with this text after being recorded.
  std::optional<std::string> failure;
  EnqueueFunction function() {
    return [this](const std::string& task, const std::string& config, const std::string& dataset) {
      calls.push_back({task, config, dataset});
      if (failure) throw std::runtime_error(*failure);
      return answer;
    };
  }
};

// The crypto text is spliced in raw before the closing brace, so "null" or other text can be sent
// as the field's value.
std::string create_body(const fs::path& config, const fs::path& dataset, const std::string& crypto = "") {
  core::Json body = core::Json::object();
  body["config_path"] = config.string();
  body["dataset_path"] = dataset.string();
  std::string text = core::dump_json(body);
  if (!crypto.empty()) text = text.substr(0, text.size() - 1) + ", \"use_crypto\": " + crypto + "}";
  return text;
}

TEST(HttpApi, CreateTaskValidatesTheBodyAndReportsAllPathRulesTogether) {
  RecordingQueue queue;
  ApiServer server({}, queue.function());
  const auto config = server.dir() / "m.json";
  const auto dataset = server.dir() / "ds";
  write_file(config, testing::manifest_json());
  fs::create_directories(dataset);
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::vector<std::string>> locs;
    std::vector<std::string> messages;  // empty: not checked
  };
  // Both path fields are always checked, so each case reports every failing field in body order.
  // Malformed JSON or a non-object gives one issue located at ["body"].
  const std::vector<Case> cases = {
      {"swapped kinds",
       create_body(dataset, config),
       {{"body", "config_path"}, {"body", "dataset_path"}},
       {"config_path not found or not a file", "dataset_path not found or not a directory"}},
      {"both missing on disk",
       create_body(server.dir() / "x.json", server.dir() / "nope"),
       {{"body", "config_path"}, {"body", "dataset_path"}},
       {"config_path not found or not a file", "dataset_path not found or not a directory"}},
      {"empty object", "{}", {{"body", "config_path"}, {"body", "dataset_path"}}, {}},
      {"wrong types",
       R"({"config_path": 1, "dataset_path": null, "use_crypto": "yes"})",
       {{"body", "config_path"}, {"body", "dataset_path"}, {"body", "use_crypto"}},
       {}},
      {"one type failure, one path failure",
       R"({"config_path": [], "dataset_path": "/no/such/dir"})",
       {{"body", "config_path"}, {"body", "dataset_path"}},
       {}},
      {"malformed JSON", R"({"config_path": )", {{"body"}}, {}},
      {"not an object", R"(["a"])", {{"body"}}, {}},
  };
  for (const auto& c : cases) {
    const auto res = server.post(kApi + "/tasks", c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 422) << c.name;
    const auto detail = body_of(res)["detail"];
    ASSERT_EQ(detail.size(), c.locs.size()) << c.name << " " << res->body;
    for (std::size_t i = 0; i < c.locs.size(); ++i) {
      EXPECT_EQ(detail[i]["loc"].get<std::vector<std::string>>(), c.locs[i]) << c.name;
      if (!c.messages.empty()) {
        EXPECT_EQ(detail[i]["msg"], c.messages[i]) << c.name;
      }
    }
  }
  // Validation fails before anything is stored or queued.
  EXPECT_EQ(task_count(server.db()), 0);
  EXPECT_TRUE(queue.calls.empty());
}

TEST(HttpApi, CreateTaskAppliesTheCryptoFlagAndSuffixRules) {
  // Each case table is run under both defaults of the crypto flag.
  for (const bool crypto_default : {false, true}) {
    RecordingQueue queue;
    ApiServer server({{"USE_CRYPTO_FLOW_DEFAULT", crypto_default ? "true" : "false"}}, queue.function());
    const auto dataset = server.dir() / "ds";
    fs::create_directories(dataset);
    for (const std::string name : {"m.json", "M.ENC", "m.enc", "m.txt"})
      write_file(server.dir() / name, "{}");
    const std::string need_enc = R"({"detail": "use_crypto=true 时配置文件必须为 .enc"})";
    const std::string need_json = R"({"detail": "use_crypto=false 时配置文件应为 .json"})";
    struct Case {
      std::string file;
      std::string crypto;   // "" = omitted
      std::string refusal;  // "" = accepted
      bool stored_crypto;
    };
    // An omitted flag and an explicit null both take the default. Under a true default, "m.json"
    // is refused and "M.ENC" is accepted; under a false one, the reverse. An explicit flag always
    // overrides the default, and "m.txt" is refused only when the flag is true.
    const std::vector<Case> cases = {
        {"M.ENC", "false", need_json, false},
        {"m.json", "true", need_enc, true},
        {"m.txt", "true", need_enc, true},
        {"m.enc", "true", "", true},
        {"m.txt", "false", "", false},
        {"m.json", "null", crypto_default ? need_enc : "", false},
        {"m.json", "", crypto_default ? need_enc : "", false},
        {"M.ENC", "", crypto_default ? "" : need_json, true},
    };
    for (const auto& c : cases) {
      const auto before = task_count(server.db());
      const auto res = server.post(kApi + "/tasks", create_body(server.dir() / c.file, dataset, c.crypto));
      const auto label = c.file + " use_crypto=" + c.crypto + " default=" + std::to_string(crypto_default);
      if (!c.refusal.empty()) {
        EXPECT_EQ(res->status, 400) << label;
        EXPECT_EQ(res->body, c.refusal) << label;
        EXPECT_EQ(task_count(server.db()), before) << label;
        continue;
      }
      ASSERT_EQ(res->status, 200) << label << " " << res->body;
      const auto id = body_of(res)["task_id"].get<std::string>();
      EXPECT_EQ(read_task(server.db(), id).use_crypto, c.stored_crypto) << label;
    }
  }
}

TEST(HttpApi, CreateTaskStoresNormalisedPathsAndTheQueueEntry) {
  RecordingQueue queue;
  ApiServer server({}, queue.function());
  write_file(server.dir() / "cfg" / "m.json", "{}");
  fs::create_directories(server.dir() / "ds" / "inner");
  const auto dir = server.dir().string();
  // Doubled slashes, "." parts and a trailing slash in the request must not reach the stored row
  // or the queue.
  const auto res = server.post(kApi + "/tasks", create_body(dir + "//cfg/./m.json", dir + "/./ds//inner/"));
  ASSERT_EQ(res->status, 200) << res->body;
  const auto body = body_of(res);
  const auto id = body["task_id"].get<std::string>();
  // A new task is answered as pending, with exactly these two keys.
  EXPECT_EQ(res->body, R"({"task_id": ")" + id + R"(", "status": "pending"})");
  const auto row = read_task(server.db(), id);
  EXPECT_EQ(row.config_path, dir + "/cfg/m.json");
  EXPECT_EQ(row.dataset_path, dir + "/ds/inner");
  // The id returned by the queue is stored on the task row.
  EXPECT_EQ(row.queue_task_id, "entry-1");
  EXPECT_EQ(row.status, model::TaskStatus::PENDING);
  EXPECT_EQ(row.progress, 0);
  ASSERT_EQ(queue.calls.size(), 1u);
  EXPECT_EQ(queue.calls[0], (std::vector<std::string>{id, dir + "/cfg/m.json", dir + "/ds/inner"}));
}

TEST(HttpApi, NormalisedPathForms) {
  // Purely textual: "//" collapses, "." parts and a trailing slash go, and ".." is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a//b/./c/", "/a/b/c"}, {"a/./b", "a/b"}, {"/", "/"}, {"./", "."}, {"//x", "/x"},
      {"a/../b", "a/../b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(core::normalize_path_text(in), out) << in;
}

// The entry is in the real queue but its id cannot be stored (the store refuses the write): the
// entry is revoked, the task flagged cancelled and ended "failed".
TEST(HttpApi, CreateTaskRevokesTheEntryWhoseIdCannotBeStored) {
  // The enqueue lambda must reach the server it is passed to, so it reads a pointer set once
  // construction is done.
  ApiServer* self = nullptr;  // the server's own queue, once it is made
  ApiServer server({}, [&self](const std::string& task, const std::string& config, const std::string& dataset) {
    const auto id = self->tasks().run_checker_task(task, config, dataset);
    store::Connection raw(self->db());
    // After the real queue accepts the entry, this trigger makes every write of a queue id abort,
    // so storing the id fails.
    raw.exec("CREATE TRIGGER refuse_queue_id BEFORE UPDATE OF queue_task_id ON checker_task "
             "WHEN NEW.queue_task_id IS NOT NULL BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    return id;
  });
  self = &server;
  write_file(server.dir() / "m.json", "{}");
  fs::create_directories(server.dir() / "ds");
  const auto res = server.post(kApi + "/tasks", create_body(server.dir() / "m.json", server.dir() / "ds"));
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(body_of(res)["detail"], "检测任务队列状态保存失败");
  // The entry left in the real queue is revoked, so no pending queue task remains.
  EXPECT_TRUE(server.tasks().pending_checker_queue_tasks().empty());
  store::Session session(server.db());
  const auto rows = session.list_tasks(10, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, model::TaskStatus::FAILED);
  EXPECT_EQ(rows[0].summary, "task queue state could not be persisted");
  EXPECT_FALSE(rows[0].queue_task_id);
  // Cancellation is also requested for the task, in case the entry is picked up anyway.
  EXPECT_TRUE(server.cancellations().is_requested(rows[0].id));
}

TEST(HttpApi, CreateTaskEnqueueFailuresEndTheTaskFailed) {
  struct Case {
    std::string name;
    std::optional<std::string> failure;
    std::string answer;
    std::string detail;
    std::string summary;
  };
  // The 21-byte "task enqueue failed: " prefix plus 1500 'e' is cut to 1000, and the expectations
  // use a 1000 cut. In the wide case, 21 + 979 'x' reaches 1000 before any multi-byte character.
  const std::string long_error(1500, 'e');
  const std::string wide_error = std::string(990, 'x') + "错误错误错误错误错误错误";
  const std::vector<Case> cases = {
      {"enqueue raises", "queue file locked", "", "检测任务入队失败",
       "task enqueue failed: queue file locked"},
      {"long error cut to 1000 characters", long_error, "", "检测任务入队失败",
       ("task enqueue failed: " + long_error).substr(0, 1000)},
      {"cut never splits a character", wide_error, "", "检测任务入队失败",
       "task enqueue failed: " + wide_error.substr(0, 979)},
      {"empty entry id", std::nullopt, "", "检测任务队列状态保存失败",
       "task queue state could not be persisted"},
  };
  for (const auto& c : cases) {
    RecordingQueue queue;
    queue.failure = c.failure;
    queue.answer = c.answer;
    ApiServer server({}, queue.function());
    write_file(server.dir() / "m.json", "{}");
    fs::create_directories(server.dir() / "ds");
    const auto res = server.post(kApi + "/tasks", create_body(server.dir() / "m.json", server.dir() / "ds"));
    EXPECT_EQ(res->status, 503) << c.name;
    EXPECT_EQ(body_of(res)["detail"], c.detail) << c.name;
    store::Session session(server.db());
    const auto rows = session.list_tasks(10, 0);
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].status, model::TaskStatus::FAILED) << c.name;
    EXPECT_EQ(rows[0].progress, 100) << c.name;
    EXPECT_EQ(rows[0].summary, c.summary) << c.name;
    EXPECT_TRUE(rows[0].finished_at) << c.name;
    // Cancellation is requested only when the queue returned an entry, that is, when no failure
    // was thrown.
    EXPECT_EQ(server.cancellations().is_requested(rows[0].id), !c.failure) << c.name;
    // Ended as every failed task ends: with its task_failed event.
    const auto events = session.events(rows[0].id);
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back().event_type, "task_failed") << c.name;
    // The task_failed event's message is the summary cut to 300 UTF-8 characters.
    EXPECT_EQ(events.back().event_message, std::string(core::utf8_prefix(c.summary, 300))) << c.name;
    EXPECT_EQ(events.back().progress_after, 100) << c.name;
  }
}

TEST(HttpApi, WrongMethodOnAnApiPathIsNotAllowed) {
  ApiServer server;
  auto client = server.client();
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string allow;
  };
  // A known path with the wrong method answers 405, with Allow listing the registered methods in
  // registration order. An unknown path answers 404 with no Allow header, and every answer carries
  // "detail".
  const Case cases[] = {
      {"PUT", kApi + "/tasks", 405, "POST, GET"},
      {"DELETE", kApi + "/tasks/some-id/status", 405, "GET"},
      {"POST", kApi + "/runtime-options", 405, "GET"},
      {"GET", kApi + "/browser-upload-sessions", 405, "POST"},
      {"PUT", kApi + "/browser-upload-sessions/abc", 405, "DELETE"},
      {"GET", kApi + "/no-such-endpoint", 404, ""},
      {"POST", kApi + "/tasks/some-id/no-such-part", 404, ""},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    const auto res = client.send(req);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->get_header_value("Allow"), c.allow) << c.method << " " << c.path;
    EXPECT_TRUE(body_of(res).contains("detail")) << res->body;
  }
}

TEST(HttpApi, AMissingBodyIsAValidationError) {
  ApiServer server;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // The three framings are: zero length, no framing headers, and a content type alone. Each
  // reaches the handler with an empty body, which fails as invalid JSON with loc ["body"].
  for (const std::string framing : {"Content-Length: 0\r\n", "", "Content-Type: application/json\r\n"}) {
    const std::string answer = testing::raw_exchange(
        server.port(), "POST " + kApi + "/tasks HTTP/1.1\r\n" + host + framing + "Connection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 422", 0), 0u) << framing << answer;
    EXPECT_NE(answer.find(R"({"detail": [{"loc": ["body"])"), std::string::npos) << answer;
  }
  EXPECT_EQ(task_count(server.db()), 0);
}

TEST(HttpApi, ShutdownRefusesCreationWhileReadsGoOn) {
  RecordingQueue queue;
  ApiServer server({}, queue.function());
  write_file(server.dir() / "m.json", "{}");
  fs::create_directories(server.dir() / "ds");
  add_task(server.db(), "success");
  // After shutdown is requested, creation is refused before the queue is called, while listing
  // still answers.
  server.cancellations().request_shutdown();
  const auto res = server.post(kApi + "/tasks", create_body(server.dir() / "m.json", server.dir() / "ds"));
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, R"({"detail": "application is shutting down"})");
  EXPECT_TRUE(queue.calls.empty());
  const auto list = server.get(kApi + "/tasks");
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(body_of(list)["total"], 1);
}

TEST(HttpApi, TaskRunsThroughTheRealQueueToItsReport) {
  ApiServer server;
  const auto dataset = server.dir() / "ds";
  write_file(dataset / "a.txt", "abc");
  write_file(server.dir() / "m.json", testing::manifest_json());
  server.tasks().start_checker_consumer();
  const auto res = server.post(kApi + "/tasks", create_body(server.dir() / "m.json", dataset));
  ASSERT_EQ(res->status, 200) << res->body;
  const auto id = body_of(res)["task_id"].get<std::string>();

  core::Json status;
  // 3000 polls of 20 ms bound the wait at about 60 s.
  for (int attempt = 0; attempt < 3000; ++attempt) {  // bounded; the check itself takes well under a second
    status = body_of(server.get(kApi + "/tasks/" + id + "/status"))["task"];
    if (status["status"] == "success" || status["status"] == "failed") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(status["status"], "success") << status.dump();
  EXPECT_EQ(status["progress"], 100);
  EXPECT_TRUE(status["current_module"].is_null());
  const auto detail = body_of(server.get(kApi + "/tasks/" + id))["task"];
  EXPECT_FALSE(detail["modules"].empty());
  EXPECT_EQ(status["completed_module_count"], detail["modules"].size());
  const auto events = body_of(server.get(kApi + "/tasks/" + id + "/events"))["events"];
  EXPECT_FALSE(events.empty());
  const auto report = server.get(kApi + "/tasks/" + id + "/report");
  ASSERT_EQ(report->status, 200);
  EXPECT_TRUE(body_of(report).contains("overall_verify_pass"));
  const auto download = server.get(kApi + "/tasks/" + id + "/report/download");
  ASSERT_EQ(download->status, 200);
  // A task run without crypto downloads its JSON report, byte for byte the stored result file.
  EXPECT_EQ(download->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(download->body, testing::read_file(read_task(server.db(), id).result_file_path.value()));
}

TEST(HttpApi, TaskListFiltersAloneAndCombined) {
  ApiServer server;
  const auto day = core::Timestamp{} + std::chrono::seconds(1796083200);  // 2026-12-01 00:00:00
  const auto make = [&](const std::string& status, const std::string& summary, std::optional<std::string> name,
                        std::optional<std::string> dataset_id, const std::string& path, core::Timestamp created) {
    const auto id = add_task(server.db(), status, created);
    change_task(server.db(), id, [&](store::CheckerTask& t) {
      t.summary = summary;
      t.dataset_name = name;
      t.dataset_id = dataset_id;
      t.dataset_path = path;
    });
    return id;
  };
  // The creation times are 1 µs before the day, its start, noon and the next midnight, so the date
  // bounds can be traced exactly.
  const auto t1 = make("success", engine::kPassSummary, "猫图 cats", "ds-A", "/data/cats", day - 1us);
  const auto t2 = make("success", engine::kFailSummary, "dogs", "ds-B", "/data/dogs_100%", day);
  const auto t3 = make("running", "", std::nullopt, std::nullopt, "/srv/Cats_more", day + 12h);
  const auto t4 = make("failed", "task execution failed: x", "birds", "ds-C", "/x/birds", day + 24h);
  struct Case {
    std::string query;
    std::vector<std::string> ids;  // newest first
  };
  // q matches name, dataset id or path, ignoring ASCII case, and treats "%" and "_" as plain
  // characters. created_from of the day gives t2, t3 and t4. created_to of the day runs to its
  // last microsecond, so it excludes t4 at the next midnight, and the day before keeps only t1.
  // Empty values filter nothing.
  const std::vector<Case> cases = {
      {"", {t4, t3, t2, t1}},
      {"q=cats", {t3, t1}},  // name or path, letters in any case
      {"q=CATS", {t3, t1}},
      {"q=%E7%8C%AB", {t1}},  // 猫
      {"q=ds-b", {t2}},
      {"q=100%25", {t2}},   // "%" and "_" are themselves, not patterns
      {"q=_", {t3, t2}},
      {"q=nothing", {}},
      {"status=success", {t2, t1}},
      {"status=failed", {t4}},
      {"verdict=pass", {t1}},
      {"verdict=fail", {t2}},
      {"created_from=2026-12-01", {t4, t3, t2}},
      {"created_to=2026-12-01", {t3, t2, t1}},  // a date runs to its end
      {"created_to=2026-11-30", {t1}},
      {"created_from=2026-12-01T06:00:00&created_to=2026-12-01%2012:00:00", {t3}},  // inclusive
      {"q=cats&status=success&created_to=2026-11-30", {t1}},
      {"q=data&verdict=fail", {t2}},
      {"status=running&verdict=pass", {}},
      {"q=&status=&verdict=&created_from=&created_to=", {t4, t3, t2, t1}},  // empty values filter nothing
  };
  for (const auto& c : cases) {
    const auto res = server.get(kApi + "/tasks?" + c.query);
    ASSERT_EQ(res->status, 200) << c.query << res->body;
    const auto body = body_of(res);
    std::vector<std::string> ids;
    for (const auto& item : body["items"]) ids.push_back(item["task_id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
    EXPECT_EQ(body["total"], c.ids.size()) << c.query;
  }
  // The filter's total, not the page's.
  const auto page = body_of(server.get(kApi + "/tasks?status=success&limit=1"));
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["total"], 2);
  const auto all = body_of(server.get(kApi + "/tasks"))["items"];
  EXPECT_EQ(all[3]["verdict"], "pass");
  EXPECT_EQ(all[3]["dataset_path"], "/data/cats");
  EXPECT_EQ(all[2]["verdict"], "fail");
  EXPECT_TRUE(all[1]["verdict"].is_null());  // running
  EXPECT_TRUE(all[0]["verdict"].is_null());  // failed

  // Each bad value gives one issue at its own parameter: a status in the wrong case, an impossible
  // date, a one-digit month, or trailing text after trimming.
  for (const std::string query : {"status=done", "status=SUCCESS", "verdict=maybe", "created_from=2026-13-01",
                                  "created_from=2026-02-30", "created_to=yesterday", "created_to=2026-12-01T25:00:00",
                                  "created_from=2026-1-01", "created_to=%202026-12-01x"}) {
    const auto res = server.get(kApi + "/tasks?" + query);
    ASSERT_EQ(res->status, 422) << query;
    const auto detail = body_of(res)["detail"];
    ASSERT_EQ(detail.size(), 1u) << query;
    EXPECT_EQ(detail[0]["loc"], core::Json::array({"query", query.substr(0, query.find('='))})) << query;
  }
  // Three bad filters and the bad limit come back together as four issues.
  const auto several = body_of(server.get(kApi + "/tasks?status=x&verdict=y&limit=0&created_to=z"))["detail"];
  EXPECT_EQ(several.size(), 4u);
}

// The status's timing of a running task: the phase from its stored document, the phase's start from
// its newest phase-opening event, the time left from the phase's percent.
TEST(HttpApi, StatusTimingFollowsThePhase) {
  ApiServer server;
  const auto now = core::utc_now();
  // Rewrites an event's stored creation time so that phase starts can be placed in the past.
  const auto set_event_time = [&server](const std::string& event_id, core::Timestamp at) {
    store::Session session(server.db());
    store::Statement stmt(session.raw(), "UPDATE checker_task_event SET created_at = ? WHERE id = ?");
    stmt.bind_all(store::db_timestamp(at), event_id).run();
  };
  const auto running = add_task(server.db(), "running");
  change_task(server.db(), running, [&](store::CheckerTask& t) {
    t.started_at = now - 40s;
    t.progress_detail_json = R"({"check_code": "quality", "completed": 355, "total": 367, "percent": 12.0})";
  });
  {
    store::Session session(server.db());
    const auto started = session.add_event(running, model::TaskEventType::TASK_STARTED, "task started", 1);
    const auto opened = session.add_event(running, model::TaskEventType::MODULE_STARTED, "{}", 40);
    const auto progress = session.add_event(running, model::TaskEventType::MODULE_PROGRESS, "{}", 42);  // opens nothing
    session.commit();
    set_event_time(started.id, now - 40s);
    set_event_time(opened.id, now - 20s);
    set_event_time(progress.id, now - 1s);
  }
  auto timing = body_of(server.get(kApi + "/tasks/" + running + "/status"))["timing"];
  EXPECT_NEAR(timing["elapsed_seconds"].get<double>(), 40.0, 2.0);
  EXPECT_EQ(timing["phase"], "quality");
  EXPECT_NEAR(timing["phase_elapsed_seconds"].get<double>(), 20.0, 2.0);
  EXPECT_EQ(timing["completed"], 355);
  EXPECT_EQ(timing["total"], 367);
  EXPECT_NEAR(timing["rate_per_second"].get<double>(), 355.0 / 20.0, 2.0);
  // The time left comes from the phase's percent, not from completed and total: 20 s × (100 − 12)
  // / 12 ≈ 147 s.
  EXPECT_NEAR(timing["eta_seconds"].get<double>(), 20.0 * 88.0 / 12.0, 15.0);

  // Loading the manifest and scanning: no document yet.
  const auto scanning = add_task(server.db(), "running");
  change_task(server.db(), scanning, [&](store::CheckerTask& t) { t.started_at = now - 5s; });
  {
    store::Session session(server.db());
    session.add_event(scanning, model::TaskEventType::TASK_STARTED, "task started", 1);
    session.commit();
  }
  timing = body_of(server.get(kApi + "/tasks/" + scanning + "/status"))["timing"];
  // With no document and TASK_STARTED as the opening event, the phase is "scan" and there are no
  // counts or time left.
  EXPECT_EQ(timing["phase"], "scan");
  EXPECT_TRUE(timing["completed"].is_null());
  EXPECT_TRUE(timing["eta_seconds"].is_null());

  // Not running: no phase; pending has not begun.
  const auto pending = add_task(server.db(), "pending");
  // A pending task has no start, so every timing figure is null.
  EXPECT_EQ(core::dump_json(body_of(server.get(kApi + "/tasks/" + pending + "/status"))["timing"]),
            R"({"elapsed_seconds": null, "phase": null, "phase_elapsed_seconds": null, "completed": null, )"
            R"("total": null, "rate_per_second": null, "eta_seconds": null})");
  const auto finished = add_task(server.db(), "success");
  change_task(server.db(), finished, [&](store::CheckerTask& t) {
    t.started_at = now - 90s;
    t.finished_at = now - 30s;
    t.progress_detail_json = R"({"check_code": "quality", "completed": 1, "total": 2, "percent": 50.0})";
  });
  timing = body_of(server.get(kApi + "/tasks/" + finished + "/status"))["timing"];
  // A finished task's elapsed time is finish minus start, 90 s − 30 s = 60 s, and its phase is
  // null despite the stored document.
  EXPECT_EQ(timing["elapsed_seconds"], 60.0);
  EXPECT_TRUE(timing["phase"].is_null());
}

// A finished task's detail answers the same info and manifest figures after the server restarts as
// it did when the task had just run; a task not yet run has no manifest.
TEST(HttpApi, DetailCarriesInfoAndManifestTheSameLiveAndReloaded) {
  testing::TempDir data;
  const std::map<std::string, std::string> settings = {{"APP_DATA_DIR", data.path().string()}};
  const auto dataset = data / "ds";
  write_file(dataset / "a.txt", "abc");
  // The manifest's own figures, which the detail answer must report in normalised form.
  write_file(data / "m.json", testing::manifest_json({{"data_scale", R"({"min": 1, "max": 2.5})"},
                                                      {"data_scale_unit", "\" gb \""},
                                                      {"file_corruption_tolerance", "0.05"}}));
  std::string id;
  std::string live;
  {
    ApiServer server(settings);
    server.tasks().start_checker_consumer();
    const auto res = server.post(kApi + "/tasks", create_body(data / "m.json", dataset));
    ASSERT_EQ(res->status, 200) << res->body;
    id = body_of(res)["task_id"].get<std::string>();
    const auto pending = body_of(server.get(kApi + "/tasks/" + id));
    EXPECT_EQ(pending["info"]["dataset_path"], dataset.string());
    for (int attempt = 0; attempt < 3000; ++attempt) {
      const auto status = body_of(server.get(kApi + "/tasks/" + id + "/status"))["task"]["status"];
      if (status == "success" || status == "failed") break;
      std::this_thread::sleep_for(20ms);
    }
    // Captured while the first server is alive, to compare with the answer after the restart.
    live = server.get(kApi + "/tasks/" + id)->body;
  }
  const auto detail = core::Json::parse(live);
  ASSERT_EQ(detail["task"]["status"], "success") << live;
  std::vector<std::string> keys;
  for (const auto& [key, value] : detail.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"task", "info", "manifest"}));
  // The figures are normalised: the integer min becomes 1.0 and the spaced lower-case unit becomes
  // "GB".
  EXPECT_EQ(core::dump_json(detail["manifest"]),
            R"({"dataset_name": "测试数据集", "dataset_id": "ds-1", "modal_type": "text", )"
            R"("data_scale": {"min": 1.0, "max": 2.5}, "data_scale_unit": "GB", "file_corruption_tolerance": 0.05, )"
            R"("data_duplication_tolerance": 0.0})");
  const auto& info = detail["info"];
  EXPECT_EQ(info["dataset_id"], "ds-1");
  EXPECT_EQ(info["dataset_name"], "测试数据集");
  EXPECT_EQ(info["dataset_path"], dataset.string());
  EXPECT_EQ(info["config_path"], (data / "m.json").string());
  EXPECT_EQ(info["use_crypto"], false);
  EXPECT_TRUE(core::parse_timestamp(info["started_at"].get<std::string>()));
  EXPECT_TRUE(core::parse_timestamp(info["finished_at"].get<std::string>()));

  ApiServer restarted(settings);
  // The same data folder gives a byte-identical detail after the restart.
  EXPECT_EQ(restarted.get(kApi + "/tasks/" + id)->body, live);
  const auto waiting = add_task(restarted.db(), "pending");
  const auto fresh = body_of(restarted.get(kApi + "/tasks/" + waiting));
  EXPECT_TRUE(fresh["manifest"].is_null());
  EXPECT_TRUE(fresh["info"]["started_at"].is_null());
  EXPECT_TRUE(fresh["info"]["dataset_id"].is_null());
}

TEST(WebShell, AnswersWithoutABuiltUi) {
  ApiServer server;
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Without a built UI, the root answers a JSON status and the favicon answers 204. Other non-API
  // paths answer "ui not built" and unknown API paths answer "not found", each with 404.
  const std::vector<Case> cases = {
      {"/", 200, R"({"name": "corvane", "status": "ok", "docs": "/docs"})"},
      {"/favicon.ico", 204, ""},
      {"/tasks/123", 404, R"({"detail": "ui not built"})"},
      {"/assets/app.js", 404, R"({"detail": "ui not built"})"},
      {"/api/v1/unknown", 404, R"({"detail": "not found"})"},
      {"/api/v1/checkers/tasks/x/unknown", 404, R"({"detail": "not found"})"},
  };
  for (const auto& c : cases) {
    const auto res = server.get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
  }
}

TEST(WebShell, ServesTheBuiltUiAndItsRoutes) {
  testing::TempDir ui;
  write_file(ui / "index.html", "<html>corvane</html>");
  write_file(ui.path() / "assets" / "app.js", "console.log(1)");
  ApiServer server({}, {}, ui.path());
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type_prefix;
  };
  // With a UI, page routes return index.html and existing assets are served. A missing asset or an
  // unknown API path answers 404 as JSON.
  const std::vector<Case> cases = {
      {"/", 200, "<html>corvane</html>", "text/html"},
      {"/tasks/123", 200, "<html>corvane</html>", "text/html"},
      {"/settings", 200, "<html>corvane</html>", "text/html"},
      {"/assets/app.js", 200, "console.log(1)", ""},
      {"/assets/missing.js", 404, "", "application/json"},
      {"/api/v1/checkers/nothing", 404, R"({"detail": "not found"})", "application/json"},
      {"/favicon.ico", 204, "", ""},
  };
  for (const auto& c : cases) {
    const auto res = server.get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body) << c.path;
    }
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.type_prefix, 0), 0u)
        << c.path << " " << res->get_header_value("Content-Type");
  }
}

// The hashes were made with `openssl dgst -sha256 -binary | base64` of each element's text.
TEST(WebShell, PagePolicyAllowsExactlyThePageOwnInlineCode) {
  const std::string base = kContentSecurityPolicy;
  struct Case {
    std::string page;
    std::string policy;
  };
  // Pages without inline code keep the base policy. Each inline script or style element adds its
  // hash under script-src or style-src, tag case does not matter, and a script with src adds none.
  // A misnamed element or an unclosed script adds nothing.
  const std::vector<Case> cases = {
      {"<html><p>no code</p></html>", base},
      {R"(<script type="module" src="/assets/a.js"></script><link rel="stylesheet" href="/a.css">)", base},
      {"<script>alert(1)</script>",
       base + "; script-src 'self' 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='"},
      {"<SCRIPT data-x=\"1\">alert(1)</SCRIPT><style>body { color: red; }</style>",
       base + "; script-src 'self' 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='" +
           "; style-src 'self' 'sha256-XeYlw2NVzOfB1UCIJqCyGr+0n7bA4fFslFpvKu84IAw='"},
      {"<script>\nlet a = 1;\n</script><script src=\"/x.js\"></script><script></script>",
       base + "; script-src 'self' 'sha256-wCpX6PRaV2tYabHPuD0EVrhGyeiYQpOhQOJ8OhOtDwA='" +
           " 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
      // Not a script element; an unclosed one allows nothing.
      {"<scripts>alert(1)</scripts><script>alert(1)", base},
  };
  for (const auto& c : cases) EXPECT_EQ(content_security_policy_for(c.page), c.policy) << c.page;
}

TEST(ServeCommand, ServesUntilSigtermThenLeavesNoActiveTask) {
  testing::TestSettings settings;
  const auto dataset = settings.data_dir() / "ds";
  write_file(dataset / "a.txt", "abc");
  write_file(settings.data_dir() / "m.json", testing::manifest_json());
  {
    // A running row is seeded before start-up to stand for a run that ended without finishing its
    // task.
    store::init_db(settings->DATABASE_PATH);
    add_task(settings->DATABASE_PATH, "running");  // left behind by a crashed run
  }
  const int port = testing::free_loopback_port();
  testing::ServeProcess serve(settings.data_dir(), port);
  const auto url = "http://127.0.0.1:" + std::to_string(port);
  // The first line the process writes to standard output names the address it serves.
  ASSERT_EQ(serve.line(), "Corvane is serving at " + url + "\n");

  // The single-instance lock refuses a second copy on the same data folder.
  const auto second = testing::run_corvane({"serve", "--port", std::to_string(testing::free_loopback_port())},
                                           {{"APP_DATA_DIR", settings.data_dir().string()}});
  // A second process on the same data folder exits with code 2 and writes its refusal to standard
  // error.
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_NE(second.err.find("已经在运行"), std::string::npos) << second.err;

  httplib::Client client(kHost, port);
  const auto list = client.Get(kApi + "/tasks");
  ASSERT_TRUE(list);
  const auto items = body_of(list)["items"];
  ASSERT_EQ(items.size(), 1u);
  // Start-up marks the leftover running task as failed, with the start-up summary.
  EXPECT_EQ(items[0]["status"], "failed");
  EXPECT_EQ(items[0]["summary"], engine::kStartupSummary);
  const auto created =
      client.Post(kApi + "/tasks", create_body(settings.data_dir() / "m.json", dataset), "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200) << created->body;

  // After a clean exit on SIGTERM, no task is left active, and both the old and the new task are
  // stored.
  EXPECT_EQ(serve.terminate(), 0);
  store::Session session(settings->DATABASE_PATH);
  EXPECT_EQ(session.count_active_tasks(), 0);
  EXPECT_EQ(session.count_tasks(), 2);
}

// A port another program already serves: the server cannot bind it, and that program's answers
// are not taken for its own; the start-up ends at once.
TEST(ServeCommand, AnotherProgramOnThePortIsNotTakenForTheServer) {
  testing::TestSettings settings;
  httplib::Server other;
  other.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // The other server takes the port first, so the serve command cannot bind it.
  const int port = other.bind_to_any_port(kHost);
  ASSERT_GT(port, 0);
  std::thread other_thread([&] { other.listen_after_bind(); });
  const auto started = std::chrono::steady_clock::now();
  const auto result = testing::run_corvane({"serve", "--port", std::to_string(port)},
                                           {{"APP_DATA_DIR", settings.data_dir().string()}});
  const auto took = std::chrono::steady_clock::now() - started;
  other.stop();
  other_thread.join();
  // Exit code 1 with the "not ready" message, no "serving at" line, and the whole start-up attempt
  // ends within 10 s.
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_NE(result.err.find("web service not ready: http://127.0.0.1:" + std::to_string(port)), std::string::npos)
      << result.err;
  EXPECT_EQ(result.out.find("serving at"), std::string::npos) << result.out;
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace corvane::api
