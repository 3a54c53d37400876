// Cancel, delete, check again and compare, driven over loopback against the real queue, pipeline,
// task store, upload sessions and FFmpeg.
#include "api/task_actions_api.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/cancellation.h"
#include "core/settings.h"
#include "engine/task_lifecycle.h"
#include "store/finding_store.h"
#include "store/task_store.h"
#include "support/api_server.h"
#include "support/av_fixtures.h"
#include "support/file_modes.h"
#include "support/test_support.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using testing::ApiServer;
using testing::write_file;

// Route prefixes the requests below are built from; each task action hangs below kTasks, a slash
// and the task id.
const std::string kTasks = "/api/v1/checkers/tasks";
const std::string kUploads = "/api/v1/checkers/browser-upload-sessions";

// Parses an answer's body as JSON; every route exercised here answers with a JSON body, refusals
// included.
Json body_of(const httplib::Result& res) { return Json::parse(res->body); }

// task_url("abc", "/cancel") gives "/api/v1/checkers/tasks/abc/cancel"; without `rest` it is the
// task's own URL, which the delete route uses.
std::string task_url(const std::string& id, const std::string& rest = "") { return kTasks + "/" + id + rest; }

// Creates a task through the same POST route clients use, so it enters the real queue. Returns the
// new id, reporting any status other than 200 without stopping the test.
std::string create(const ApiServer& server, const fs::path& manifest, const fs::path& dataset) {
  Json body = Json::object();
  body["config_path"] = manifest.string();
  body["dataset_path"] = dataset.string();
  const auto res = server.post(kTasks, body.dump());
  EXPECT_EQ(res->status, 200) << res->body;
  return body_of(res)["task_id"].get<std::string>();
}

// Asks for a new run of a finished task's folder; the answer names a fresh task id.
std::string recheck(const ApiServer& server, const std::string& id) {
  const auto res = server.post(task_url(id, "/recheck"), "");
  EXPECT_EQ(res->status, 200) << res->body;
  return body_of(res)["task_id"].get<std::string>();
}

// The task's status object once it has left "pending" and "running" (bounded wait).
Json wait_finished(const ApiServer& server, const std::string& id, std::chrono::seconds limit = 120s) {
  // Polls every 20 ms until the deadline; on timeout the last status read is returned, so the
  // caller's assertion shows the stuck state.
  const auto until = std::chrono::steady_clock::now() + limit;
  Json status;
  do {
    status = body_of(server.get(task_url(id, "/status")))["task"];
    // Only success and failed end a task; pending and running keep the loop going.
    if (status["status"] == "success" || status["status"] == "failed") break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return status;
}

// The event types of a task in the order the events route lists them, so tests can check both what
// was recorded and the sequence.
std::vector<std::string> event_types(const ApiServer& server, const std::string& id) {
  std::vector<std::string> types;
  const auto body = body_of(server.get(task_url(id, "/events")));
  for (const auto& event : body["events"]) types.push_back(event["event_type"]);
  return types;
}

// Reads the stored row directly, without the API; value() throws for an unknown id, so this is
// only called on tasks that exist.
store::CheckerTask row(const ApiServer& server, const std::string& id) {
  return store::Session(server.db()).get_task(id).value();
}

// Rows of the task in each table that holds rows of tasks.
std::map<std::string, std::int64_t> rows_of(const ApiServer& server, const std::string& id) {
  std::map<std::string, std::int64_t> counts;
  store::Connection db(server.db());
  // The five tables and the column naming the task in each; checker_task keys on its own id.
  for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>>{
           {"checker_task", "id"},
           {"checker_task_event", "task_id"},
           {"checker_module_result", "task_id"},
           {"checker_issue", "task_id"},
           {"checker_finding", "task_id"}}) {
    // Table and column names come only from the fixed list above; the task id is bound as a
    // parameter.
    auto stmt = db.prepare("SELECT count(*) FROM " + table + " WHERE " + column + " = ?");
    stmt.bind(1, id);
    stmt.step();
    counts[table] = stmt.column_int(0);
  }
  return counts;
}

// Writes a task row straight into the store with the given status, never queued, so it never runs;
// used to plant tasks in states the routes must refuse or skip.
std::string insert_task(const ApiServer& server, const std::string& status, const std::string& dataset_path) {
  store::Session session(server.db());
  store::CheckerTask task;
  task.config_path = "/m.json";
  task.dataset_path = dataset_path;
  task.status = model::enum_from_text<model::TaskStatus>(status);
  const auto id = session.insert_task(task).id;
  session.commit();
  return id;
}

// The processes whose command line names `path`, with their program.
std::vector<std::string> processes_naming(const fs::path& path) {
  std::vector<std::string> found;
  std::error_code ec;
  // Entries of /proc that are not processes, or processes that exit meanwhile, read as empty with
  // no arguments and match nothing; an iteration error ends the scan.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    // Splits the NUL-separated arguments: "ffmpeg\0-i\0clip.mp4\0" gives three, and the trailing
    // NUL adds none because the loop stops at the end.
    for (std::size_t at = 0; at < text.size();) {
      const auto end_at = text.find('\0', at);
      args.push_back(text.substr(at, end_at - at));
      at = end_at == std::string::npos ? text.size() : end_at + 1;
    }
    // Only an argument equal to the whole path counts; the first argument, the program, is what
    // gets recorded.
    if (std::find(args.begin(), args.end(), path.string()) != args.end()) found.push_back(args.front());
  }
  return found;
}

// Without a started consumer the created task stays queued, so the cancel meets it pending.
TEST(TaskActions, CancelledPendingTaskLosesItsQueueEntryAndNeverRuns) {
  ApiServer server;  // the real queue, its consumer not yet started
  write_file(server.dir() / "ds" / "a.txt", "abc");
  write_file(server.dir() / "m.json", testing::manifest_json());
  const auto id = create(server, server.dir() / "m.json", server.dir() / "ds");
  // One waiting entry shows the task was queued but not yet taken.
  ASSERT_EQ(server.tasks().queue().waiting().size(), 1u);

  const auto res = server.post(task_url(id, "/cancel"), "");
  EXPECT_EQ(res->status, 200);
  // A pending task is failed by the request itself, so the answer already carries the final
  // status.
  EXPECT_EQ(res->body, R"({"task_id": ")" + id + R"(", "status": "failed"})");
  EXPECT_TRUE(server.tasks().queue().waiting().empty());
  EXPECT_FALSE(server.cancellations().is_requested(id)) << "an entry that will never run leaves no flag behind";

  // The expected refusals: cancelling the same task again conflicts because it is finished, and an
  // unknown id is not found.
  struct Refusal {
    std::string id;
    int status;
    std::string body;
  };
  for (const auto& r : {Refusal{id, 409, R"({"detail": "task already finished"})"},
                        Refusal{"no-such-task", 404, R"({"detail": "task not found"})"}}) {
    const auto again = server.post(task_url(r.id, "/cancel"), "");
    EXPECT_EQ(again->status, r.status) << r.id;
    EXPECT_EQ(again->body, r.body) << r.id;
  }

  // The consumer takes entries in order: once a later task is done, the revoked one was passed over.
  server.tasks().start_checker_consumer();
  const auto later = create(server, server.dir() / "m.json", server.dir() / "ds");
  EXPECT_EQ(wait_finished(server, later)["status"], "success");
  const auto status = body_of(server.get(task_url(id, "/status")))["task"];
  EXPECT_EQ(status["status"], "failed");
  EXPECT_EQ(status["summary"], "task cancelled by user");
  // A cancelled pending task records only the cancellation and the failure, with no run events
  // between them.
  EXPECT_EQ(event_types(server, id), (std::vector<std::string>{"task_cancelled", "task_failed"}));
}

TEST(TaskActions, CancelledRunningTaskEndsItsDecoderAndFailsAsCancelled) {
  // The system's ffmpeg reading its input at its own pace (-re): a 30-second clip decodes for 30 s.
  testing::TempDir tools;
  // Wrapper scripts found through FFMPEG_BIN_DIR; exec replaces the shell, so /proc shows
  // /usr/bin/ffmpeg itself with the clip among its arguments.
  write_file(tools / "ffmpeg", "#!/bin/sh\nexec /usr/bin/ffmpeg -re \"$@\"\n");
  write_file(tools / "ffprobe", "#!/bin/sh\nexec /usr/bin/ffprobe \"$@\"\n");
  fs::permissions(tools / "ffmpeg", testing::kRunnable);
  fs::permissions(tools / "ffprobe", testing::kRunnable);
  ApiServer server({{"FFMPEG_BIN_DIR", tools.path().string()}, {"MEDIA_VIDEO_HWACCEL", "off"}});
  const auto clip = server.dir() / "ds" / "clip.mp4";
  testing::write_av_fixture(clip, 30.0);
  write_file(server.dir() / "m.json", testing::manifest_json({{"modal_type", "\"video\""}}));
  server.tasks().start_checker_consumer();
  const auto id = create(server, server.dir() / "m.json", server.dir() / "ds");

  // The probe wrapper also names the clip but runs /usr/bin/ffprobe, so only a running
  // /usr/bin/ffmpeg counts as decoding.
  const auto decoding = [&] {
    const auto programs = processes_naming(clip);
    return std::find(programs.begin(), programs.end(), "/usr/bin/ffmpeg") != programs.end();
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!decoding() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(decoding()) << "the clip's decode never started";

  const auto cancelled_at = std::chrono::steady_clock::now();
  const auto res = server.post(task_url(id, "/cancel"), "");
  // A running task is not failed by the request; the answer still says running, and the pipeline
  // ends it.
  EXPECT_EQ(res->body, R"({"task_id": ")" + id + R"(", "status": "running"})");
  // The 10 s limit is a third of the 30 s clip, so success within it shows the decode was cut
  // short.
  const auto status = wait_finished(server, id, 10s);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelled_at).count();
  EXPECT_EQ(status["status"], "failed") << status.dump();
  EXPECT_EQ(status["summary"], "task cancelled by user");
  EXPECT_LT(seconds, 10.0);
  EXPECT_TRUE(processes_naming(clip).empty()) << "the decoder outlived its task";
  const auto types = event_types(server, id);
  EXPECT_NE(std::find(types.begin(), types.end(), "task_cancelled"), types.end());
  // A cancelled run ends in task_failed and never in task_finished.
  EXPECT_EQ(types.back(), "task_failed");
  EXPECT_EQ(std::count(types.begin(), types.end(), "task_finished"), 0);
}

// A dataset uploaded through a browser session (two equal files: the duplicate check fails), checked,
// checked again, and deleted.
TEST(TaskActions, RecheckRunsAgainAndDeleteRemovesTheTaskWithItsFilesAndUploadSession) {
  ApiServer server;
  auto client = server.client();
  // Opens an upload session and puts two files with the same content; %2F encodes a slash, so the
  // relative paths are set/a.txt and set/b.txt.
  const auto session = body_of(server.post(kUploads, ""))["session_id"].get<std::string>();
  for (const std::string name : {"set%2Fa.txt", "set%2Fb.txt"})
    ASSERT_EQ(client.Put(kUploads + "/" + session + "/dataset?relative_path=" + name, "same", "text/plain")->status, 200);
  // The dataset path the upload route reports is the path the tasks name.
  const fs::path uploaded = body_of(server.get(kUploads + "/" + session + "/dataset"))["path"].get<std::string>();
  // The session folder under the resolved upload folder; its existence shows whether a deletion
  // took the session along.
  const fs::path session_folder = fs::weakly_canonical((*server.settings()).BROWSER_UPLOAD_DIR) / session;
  write_file(server.dir() / "m.json", testing::manifest_json());
  write_file(server.dir() / "other" / "c.txt", "c");

  const auto first = create(server, server.dir() / "m.json", uploaded);
  // The first task is still pending because the consumer has not started, so delete and then
  // recheck are refused with 409.
  const auto active = client.Delete(task_url(first));
  EXPECT_EQ(active->status, 409);
  EXPECT_EQ(active->body, R"({"detail": "task is still active"})");
  EXPECT_EQ(server.post(task_url(first, "/recheck"), "")->status, 409);

  server.tasks().start_checker_consumer();
  ASSERT_EQ(wait_finished(server, first)["status"], "success");
  // The recheck and the task on `other` share one consumer and are waited on together.
  const auto second = recheck(server, first);
  const auto other = create(server, server.dir() / "m.json", server.dir() / "other");
  const auto second_status = wait_finished(server, second);
  ASSERT_EQ(second_status["status"], "success");
  ASSERT_EQ(wait_finished(server, other)["status"], "success");
  EXPECT_NE(second, first);
  // Both runs of the same folder reach the same summary text.
  EXPECT_EQ(second_status["summary"], "检测完成，结论：不通过（检测到异常）。");
  EXPECT_EQ(second_status["summary"], body_of(server.get(task_url(first, "/status")))["task"]["summary"]);
  // The recheck reuses the first task's manifest, folder and use_crypto.
  EXPECT_EQ(row(server, second).config_path, row(server, first).config_path);
  EXPECT_EQ(row(server, second).dataset_path, row(server, first).dataset_path);
  EXPECT_EQ(row(server, second).use_crypto, row(server, first).use_crypto);

  {
    // A finding added by hand to the first task, so its deletion has checker_finding rows to
    // remove.
    store::Session store(server.db());
    store::add_findings(store, first, {model::Finding{model::CheckCode::DUPLICATE, model::IssueSeverity::ERROR,
                                                      "duplicate_file", "same content", "set/b.txt", {}, {}, {}}});
    store.commit();
  }
  // The first task's report file, which must be gone after its deletion.
  const auto first_report = row(server, first).result_file_path.value();
  // A snapshot of the second task's row counts; it must hold issues (the duplicate check failed)
  // for the comparison after deletion to mean anything.
  const auto kept = rows_of(server, second);
  ASSERT_GT(kept.at("checker_issue"), 0);

  const auto deleted = client.Delete(task_url(first));
  EXPECT_EQ(deleted->status, 200);
  EXPECT_EQ(deleted->body, R"({"task_id": ")" + first + R"(", "deleted": true})");
  for (const auto& [table, count] : rows_of(server, first)) EXPECT_EQ(count, 0) << table;
  EXPECT_FALSE(fs::exists(first_report));
  EXPECT_EQ(rows_of(server, second), kept) << "another task's rows stay";
  EXPECT_TRUE(fs::exists(row(server, second).result_file_path.value()));
  EXPECT_TRUE(fs::is_directory(session_folder)) << "the session stays while another task names it";
  // A second delete of the same id finds nothing.
  EXPECT_EQ(client.Delete(task_url(first))->status, 404);

  // Deleting the last task that names the session removes the session folder with it.
  EXPECT_EQ(client.Delete(task_url(second))->status, 200);
  EXPECT_FALSE(fs::exists(session_folder));
  EXPECT_EQ(client.Delete(task_url(other))->status, 200);
  EXPECT_TRUE(fs::exists(server.dir() / "other" / "c.txt")) << "a folder outside the upload sessions is never removed";
}

// Images in one folder across two runs: fixed.png broken then repaired, broken.png broken anew,
// bad.png broken in both, ok.png fine in both.
TEST(TaskActions, CompareTellsFixedNewAndStillFailingFilesOverTheApiAndTheCommandLine) {
  ApiServer server;
  const auto ds = server.dir() / "ds";
  // Four valid images are written first; ok.png's bytes then serve as the good image and its first
  // half as the broken one.
  for (const std::string name : {"ok", "fixed", "broken", "bad"}) testing::write_av_fixture(ds / (name + ".png"));
  const auto good_png = testing::read_file(ds / "ok.png");
  // Half the bytes, e.g. 500 of a 1000-byte PNG, which the quality check fails.
  const auto truncated = good_png.substr(0, good_png.size() / 2);
  write_file(ds / "fixed.png", truncated);
  write_file(ds / "bad.png", truncated);
  write_file(server.dir() / "m.json", testing::manifest_json({{"modal_type", "\"image\""}}));
  server.tasks().start_checker_consumer();

  const auto first = create(server, server.dir() / "m.json", ds);
  ASSERT_EQ(wait_finished(server, first)["status"], "success");
  // A single run of a folder has nothing to compare with.
  const auto none_earlier = server.get(task_url(first, "/compare"));
  EXPECT_EQ(none_earlier->status, 404);
  EXPECT_EQ(none_earlier->body, R"({"detail": "no earlier task on this dataset"})");

  // Between the two runs: a successful task on another folder and a failed one on this folder,
  // neither of which is an earlier run to compare with.
  insert_task(server, "success", (server.dir() / "elsewhere").string());
  // The failed task's id is kept for the refusals below.
  const auto failed = insert_task(server, "failed", ds.string());
  // Repairs fixed.png and breaks broken.png before the second run.
  write_file(ds / "fixed.png", good_png);
  write_file(ds / "broken.png", truncated);
  // Rechecking the first task makes the second run name the same ds folder.
  const auto second = recheck(server, first);
  ASSERT_EQ(wait_finished(server, second)["status"], "success");

  const auto res = server.get(task_url(second, "/compare"));
  ASSERT_EQ(res->status, 200) << res->body;
  const auto comparison = body_of(res);
  EXPECT_EQ(comparison["task_id"], second);
  // The base is the first task, not the later failed run of this folder or the successful run
  // elsewhere.
  EXPECT_EQ(comparison["base_task_id"], first);
  std::vector<std::string> codes;
  for (const auto& check : comparison["checks"]) codes.push_back(check["check_code"]);
  // Checks come in this order, so index 2 below is quality and index 0 is scale.
  EXPECT_EQ(codes, (std::vector<std::string>{"scale", "modality", "quality", "duplicate", "schema"}));
  const auto& quality = comparison["checks"][2];
  EXPECT_EQ(quality["verify_pass"], false);
  EXPECT_EQ(quality["base_verify_pass"], false);
  // Counted by file: fixed.png failed before and passes now (fixed), broken.png the reverse (new),
  // bad.png fails both times (still failing), ok.png counts nowhere.
  EXPECT_EQ(quality["fixed"], 1);
  EXPECT_EQ(quality["new"], 1);
  EXPECT_EQ(quality["still_failing"], 1);
  EXPECT_EQ(quality["fixed_examples"], Json::array({"fixed.png"}));
  EXPECT_EQ(quality["new_examples"], Json::array({"broken.png"}));
  EXPECT_EQ(quality["still_failing_examples"], Json::array({"bad.png"}));
  const auto& scale = comparison["checks"][0];
  EXPECT_EQ(scale["status"], scale["base_status"]);
  // Scale is the same in both runs, so all its counts are zero.
  EXPECT_EQ(scale["fixed"].get<int>() + scale["new"].get<int>() + scale["still_failing"].get<int>(), 0);

  // Asked the other way round, fixed and new trade places.
  const auto reverse = body_of(server.get(task_url(first, "/compare?with=" + second)))["checks"][2];
  EXPECT_EQ(reverse["fixed_examples"], Json::array({"broken.png"}));
  EXPECT_EQ(reverse["new_examples"], Json::array({"fixed.png"}));

  struct Refusal {
    std::string url;
    int status;
    std::string body;
  };
  // A failed task can be neither a base nor the task compared, and an unknown base is not found.
  for (const auto& r : {Refusal{task_url(second, "/compare?with=" + failed), 409, R"({"detail": "task not finished"})"},
                        Refusal{task_url(failed, "/compare"), 409, R"({"detail": "task not finished"})"},
                        Refusal{task_url(second, "/compare?with=nope"), 404, R"({"detail": "task not found"})"}}) {
    const auto refused = server.get(r.url);
    EXPECT_EQ(refused->status, r.status) << r.url;
    EXPECT_EQ(refused->body, r.body) << r.url;
  }

  // The command line reads the server's data folder, so it sees the same tasks.
  const std::map<std::string, std::string> env{{"APP_DATA_DIR", server.dir().string()}};
  // compare on the command line, task then base, prints the same counts and examples as the API.
  const auto cli = testing::run_corvane({"compare", second, first}, env);
  EXPECT_EQ(cli.exit_code, 0) << cli.err;
  EXPECT_NE(cli.out.find("quality: fail -> fail, fixed 1, new 1, still failing 1\n"
                         "    fixed: fixed.png\n    new: broken.png\n    still failing: bad.png\n"),
            std::string::npos)
      << cli.out;
  const auto unknown = testing::run_corvane({"compare", second, "nope"}, env);
  // An unknown task makes the command exit with 2 and print the refusal on stderr.
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "task not found\n");
}

TEST(TaskActions, ForeignPagesCannotCancelDeleteOrRecheck) {
  ApiServer server;
  // A pending and a finished task planted in the store, never queued.
  const auto pending = insert_task(server, "pending", "/data");
  const auto finished = insert_task(server, "success", "/data");
  auto client = server.client();
  // A page of another site, and a typed address or bookmark (no page at all).
  for (const std::string site : {"cross-site", "same-site", "none"}) {
    // Sec-Fetch-Site tells where a browser request came from; each of these three values is
    // refused.
    const httplib::Headers headers{{"Sec-Fetch-Site", site}, {"Sec-Fetch-Mode", "cors"}};
    const auto cancel = client.Post(task_url(pending, "/cancel"), headers, "", "application/json");
    const auto recheck_res = client.Post(task_url(finished, "/recheck"), headers, "", "application/json");
    const auto remove = client.Delete(task_url(finished), headers);
    for (const auto* res : {&cancel, &recheck_res, &remove}) {
      EXPECT_EQ((*res)->status, 403) << site;
      EXPECT_EQ((*res)->body, R"({"detail": "origin not allowed"})") << site;
    }
  }
  // The refusals changed nothing: both statuses stay and no cancellation flag was set.
  EXPECT_EQ(row(server, pending).status, model::TaskStatus::PENDING);
  EXPECT_EQ(row(server, finished).status, model::TaskStatus::SUCCESS);
  EXPECT_FALSE(server.cancellations().is_requested(pending));
  // This application's own page may.
  const httplib::Headers own{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}};
  // The same requests marked same-origin go through.
  EXPECT_EQ(client.Post(task_url(pending, "/cancel"), own, "", "application/json")->status, 200);
  EXPECT_EQ(client.Delete(task_url(finished), own)->status, 200);
}

}  // namespace
}  // namespace corvane::api
