/*
 * Drives run_task end to end over small temporary datasets and manifests, then reads the task row,
 * its events, module results, issues and findings back through fresh store sessions. The
 * TaskPipeline fixture creates the database at the test settings' path before each test, inserts
 * one task row per scenario and offers readers for the stored state. Standalone tests cover
 * _safe_run, _normalize_issue_paths and two engines running in parallel threads. ProgressReporting
 * reuses the fixture to feed the check and task progress reporters directly, checking their
 * throttling, percent mapping, detail copying and cancellation.
 */
#include "engine/task_pipeline.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "core/cancellation.h"
#include "core/settings.h"
#include "engine/progress_reporter.h"
#include "engine/task_actions.h"
#include "store/check_cache.h"
#include "store/finding_store.h"
#include "store/task_store.h"
#include "support/test_support.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::write_file;

// Each test gets its own settings (database, output folder, cancellations) and a scratch folder,
// so rows and reports of one test never meet another's.
class TaskPipeline : public ::testing::Test {
 protected:
  // The schema must exist before make_task or any reader opens a Session on DATABASE_PATH.
  void SetUp() override {
    store::init_db(settings_->DATABASE_PATH);
  }

  // Only the manifest path, dataset path and crypto flag are set; everything else keeps the row's
  // defaults. The commit puts the row in the store before run_task opens its own session to look
  // it up.
  std::string make_task(const fs::path& manifest, const fs::path& dataset, bool crypto = false) {
    store::Session session(settings_->DATABASE_PATH);
    store::CheckerTask task;
    task.config_path = manifest.string();
    task.dataset_path = dataset.string();
    task.use_crypto = crypto;
    const auto id = session.insert_task(task).id;
    session.commit();
    return id;
  }

  // Types come back in the order session.events yields them, which the tests compare as exact
  // sequences.
  std::vector<std::string> event_types(const std::string& id) {
    store::Session session(settings_->DATABASE_PATH);
    std::vector<std::string> out;
    for (const auto& e : session.events(id)) out.push_back(e.event_type);
    return out;
  }

  // value() turns a missing row into an exception instead of an empty default the assertions would
  // misread.
  store::CheckerTask task(const std::string& id) {
    store::Session session(settings_->DATABASE_PATH);
    return session.get_task(id).value();
  }

  // Declared before work_, so the settings exist before the scratch folder.
  testing::TestSettings settings_;
  testing::TempDir work_;
};

// One text file and the default manifest: every check passes, and the full event trail, progress
// slices and stored results are pinned down.
TEST_F(TaskPipeline, RunsTheChecksAndWritesTheReport) {
  const auto dataset = work_ / "data";
  write_file(dataset / "a.txt", "abc");
  const auto manifest = work_ / "m.json";
  write_file(manifest, testing::manifest_json());
  const auto id = make_task(manifest, dataset);
  // The observer must see the same events in the same order as the store holds them.
  std::vector<std::string> observed;
  const auto result = run_task(settings_.engine(), id, manifest.string(), dataset.string(),
                               [&](const store::CheckerTaskEvent& e) { observed.push_back(e.event_type); });

  const auto row = task(id);
  EXPECT_EQ(row.status, model::TaskStatus::SUCCESS);
  EXPECT_EQ(row.progress, 100);
  // The live progress detail is cleared once the task has finished.
  EXPECT_FALSE(row.progress_detail_json);
  EXPECT_EQ(row.dataset_id, "ds-1");
  EXPECT_EQ(row.dataset_name, "测试数据集");
  EXPECT_EQ(row.summary, kPassSummary);
  EXPECT_EQ(result.status, model::TaskStatus::SUCCESS);
  ASSERT_TRUE(row.result_file_path);
  // The report is named after the task id inside the settings' output folder.
  EXPECT_EQ(fs::path(*row.result_file_path), settings_->OUTPUT_DIR / (id + ".result.json"));
  // use_crypto was left false, so no encrypted copy is written.
  EXPECT_FALSE(row.encrypted_file_path);
  ASSERT_TRUE(row.started_at && row.finished_at);

  const auto report = Json::parse(testing::read_file(*row.result_file_path));
  // The dataset hash is compared as a literal string.
  EXPECT_EQ(report["dataset_hash"], "46404d817af4114937e1f9e45ee81b7cf0bca69e8394fe8e7e8e5fde6b0e265f");
  EXPECT_EQ(report["metric_details"]["data_scale"]["verify_pass"], true);
  EXPECT_EQ(report["metric_details"]["data_duplication"]["verify_detail"]["total_data_count"], 1);

  // Each of the first four checks writes started, a 0 % progress, a 100 % progress and finished;
  // schema writes one progress only, since its stage begins already at 100 %. Two task_progress
  // events then cover the dataset hash before the report steps.
  const std::vector<std::string> expected = {
      "task_started",     "scanned",         "module_started",  "module_progress", "module_progress",
      "module_finished",  "module_started",  "module_progress", "module_progress", "module_finished",
      "module_started",   "module_progress", "module_progress", "module_finished", "module_started",
      "module_progress",  "module_progress", "module_finished", "module_started",  "module_progress",
      "module_finished",  "task_progress",   "task_progress",   "report_building", "report_generated",
      "report_ready",     "task_finished"};
  EXPECT_EQ(event_types(id), expected);
  EXPECT_EQ(observed, expected);

  store::Session session(settings_->DATABASE_PATH);
  const auto events = session.events(id);
  // events[0] is task_started, so index 1 is the scan summary with its file count.
  EXPECT_EQ(events[1].event_message, "scanned files: all=1");
  // The module_started message uses an integer percent, while the reporter's own documents use a
  // float (0.0 in events[3]).
  EXPECT_EQ(events[2].event_message, R"({"check_code": "scale", "completed": 0, "total": 1, "percent": 0})");
  EXPECT_EQ(events[3].event_message, R"({"check_code": "scale", "completed": 0, "total": 1, "percent": 0.0})");
  EXPECT_EQ(events[4].event_message, R"({"check_code": "scale", "completed": 1, "total": 1, "percent": 100.0})");
  // 20 is the top of the scale check's slice of the 0–100 scale, reached at its 100 %.
  EXPECT_EQ(events[4].progress_after, 20);
  EXPECT_EQ(events[5].event_message, "scale done");
  // The one file is a text file: no media to probe, so the modality check is done at once.
  EXPECT_EQ(events[6].event_message, R"({"check_code": "modality", "completed": 0, "total": 1, "percent": 0})");
  EXPECT_EQ(events[8].event_message, R"({"check_code": "modality", "completed": 1, "total": 1, "percent": 100.0})");
  EXPECT_EQ(events[9].event_message, "modality done");
  // The quality check reads the text file (before the duplicate check hashes files) and reports its
  // phase and the video counters.
  EXPECT_EQ(events[12].event_message,
            R"({"check_code": "quality", "completed": 1, "total": 1, "percent": 100.0, "phase": "text", )"
            R"("completed_video_files": 0, "remaining_video_files": 0, "total_video_files": 0, "active_video_files": 0})");
  // The quality check's slice ends at 60.
  EXPECT_EQ(events[12].progress_after, 60);
  // No JSON file: the schema stage's total is 0, so it starts at 100 %.
  EXPECT_EQ(events[18].event_message, R"({"check_code": "schema", "completed": 0, "total": 0, "percent": 100})");
  EXPECT_EQ(events[19].event_message, R"({"check_code": "schema", "completed": 0, "total": 0, "percent": 100.0})");
  // The dataset hash is reported as a task phase over one file, not as a check.
  EXPECT_EQ(events[21].event_message, R"({"phase": "dataset_hash", "completed": 0, "total": 1, "percent": 0.0})");
  EXPECT_EQ(events.back().event_message, kPassSummary);
  const auto modules = session.module_results(id);
  // One module result per check, in the plan's order.
  ASSERT_EQ(modules.size(), 5u);
  EXPECT_EQ(modules[0].check_code, "scale");
  EXPECT_EQ(modules[1].check_code, "modality");
  EXPECT_EQ(modules[1].status, "normal");
  EXPECT_EQ(modules[2].check_code, "quality");
  EXPECT_EQ(modules[2].status, "normal");
  EXPECT_EQ(modules[3].check_code, "duplicate");
  EXPECT_EQ(modules[4].check_code, "schema");
  EXPECT_EQ(modules[4].status, "skipped");
  // metrics_json is compared as the exact serialised string, key order and float formatting
  // included.
  EXPECT_EQ(modules[3].metrics_json,
            R"({"total_files": 1, "duplicated_files": 0, "duplication_rate": 0.0, "max_duplicate_cluster": 1})");

  // Delivered again: a finished task is left as it is.
  const auto count = session.events(id).size();
  // The same session is reused so the event count before and after the second run is read the same
  // way.
  run_task(settings_.engine(), id, manifest.string(), dataset.string());
  EXPECT_EQ(session.events(id).size(), count);
  EXPECT_EQ(task(id).status, model::TaskStatus::SUCCESS);
}

// JSON records are checked against the manifest's metadata; findings carry dataset-relative
// record paths, and the text files read by the inspection are not read again for the hash.
TEST_F(TaskPipeline, SchemaFindingsAreStoredWithRecordPaths) {
  // The JSON Lines file holds two records and the JSON array two more, giving the four checked
  // records below.
  const auto dataset = work_ / "data";
  write_file(dataset / "sub" / "r.jsonl", "{\"id\": 1}\n{\"id\": \"x\"}\n");
  write_file(dataset / "r.json", "[{\"id\": 1}, {}]");
  const auto manifest = work_ / "m.json";
  // The manifest's metadata declares one required field "id".
  write_file(manifest, testing::manifest_json({}, R"([{"ename": "id", "data_type": 2, "is_require": 1}])"));
  const auto id = make_task(manifest, dataset);
  run_task(settings_.engine(), id, manifest.string(), dataset.string());
  store::Session session(settings_->DATABASE_PATH);
  const auto modules = session.module_results(id);
  ASSERT_EQ(modules.size(), 5u);
  EXPECT_EQ(modules[4].check_code, "schema");
  EXPECT_EQ(modules[4].status, "abnormal");
  EXPECT_EQ(modules[4].metrics_json,
            R"({"checked_records": 4, "issue_count": 2, "mismatch_file_count": 2, "parse_errors": 0})");
  std::vector<std::string> paths;
  for (const auto& issue : session.issues(id))
    if (issue.field_path) paths.push_back(*issue.file_path + " " + *issue.field_path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"r.json#1 id", "sub/r.jsonl:2 id"}));
  const auto report = Json::parse(testing::read_file(*task(id).result_file_path));
  EXPECT_EQ(report["metric_details"]["metadata_verify"]["verify_pass"], false);
  EXPECT_EQ(report["metric_details"]["metadata_verify"]["verify_detail"]["total_data_count"], 4);
}

// Two text files share content and two empty files share content, so each pair forms one duplicate
// cluster.
TEST_F(TaskPipeline, DuplicatesAreStoredWithDatasetRelativePaths) {
  const auto dataset = work_ / "data";
  write_file(dataset / "one.txt", "same");
  write_file(dataset / "sub" / "深层" / "two.txt", "same");
  write_file(dataset / "empty1", "");
  write_file(dataset / "sub" / "empty2", "");
  const auto manifest = work_ / "m.json";
  // The manifest's duplication tolerance is set to 0.5 for this dataset.
  write_file(manifest, testing::manifest_json({{"data_duplication_tolerance", "0.5"}}));
  const auto id = make_task(manifest, dataset);
  run_task(settings_.engine(), id, manifest.string(), dataset.string());
  store::Session session(settings_->DATABASE_PATH);
  std::vector<std::string> paths;
  for (const auto& issue : session.issues(id)) {
    if (issue.issue_code != "duplicate_file") continue;  // the files without suffix are no text
    paths.push_back(issue.file_path.value_or(""));
    // The absolute dataset folder must not appear in any stored issue path.
    EXPECT_EQ(paths.back().find(dataset.string()), std::string::npos);
  }
  std::sort(paths.begin(), paths.end());
  // Each cluster yields one duplicate_file issue, here on the file under sub/.
  EXPECT_EQ(paths, (std::vector<std::string>{"sub/empty2", "sub/深层/two.txt"}));
  const auto report = Json::parse(testing::read_file(*task(id).result_file_path));
  EXPECT_EQ(report["metric_details"]["data_duplication"]["verify_pass"], true);
  EXPECT_EQ(report["metric_details"]["data_duplication"]["error_details"].size(), 2u);
}

// Each case starts a fresh task that must end failed, with progress at 100 and a summary that
// begins with the expected reason.
TEST_F(TaskPipeline, FailuresEndTheTaskFailedWithTheirReason) {
  const auto dataset = work_ / "data";
  write_file(dataset / "a.txt", "abc");
  write_file(work_ / "bad.json", "{\"dataset\": ");
  write_file(work_ / "ok.json", testing::manifest_json());
  write_file(work_ / "secret.enc", "cipher");
  struct Case {
    fs::path manifest;
    bool crypto;
    enum { NONE, TASK, SHUTDOWN } cancel_first;  // the task's own cancellation, or the application's
    std::string reason_prefix;
  };
  // Malformed manifest, missing manifest, a crypto task given a .json manifest, a crypto task
  // whose .enc file does not decrypt, a task cancelled before it runs, and an application shutdown
  // requested before it runs.
  const Case cases[] = {
      {work_ / "bad.json", false, Case::NONE, "task execution failed: no complete json object/array found"},
      {work_ / "missing.json", false, Case::NONE, "task execution failed: "},
      {work_ / "ok.json", true, Case::NONE, "task execution failed: 加密流程要求配置文件后缀为 .enc"},
      {work_ / "secret.enc", true, Case::NONE, "task execution failed: "},  // not SM4 ciphertext
      {work_ / "ok.json", false, Case::TASK, kUserCancelledReason},
      {work_ / "ok.json", false, Case::SHUTDOWN, kShutdownReason},
  };
  for (const auto& c : cases) {
    const auto id = make_task(c.manifest, dataset, c.crypto);
    // Requests are made before run_task, so the run meets a cancellation already pending.
    if (c.cancel_first == Case::TASK) settings_.cancellations().request(id);
    if (c.cancel_first == Case::SHUTDOWN) settings_.cancellations().request_shutdown();
    run_task(settings_.engine(), id, c.manifest.string(), dataset.string());
    const auto row = task(id);
    EXPECT_EQ(row.status, model::TaskStatus::FAILED) << c.reason_prefix;
    // A failed task still ends at progress 100.
    EXPECT_EQ(row.progress, 100);
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(row.summary.rfind(c.reason_prefix, 0), 0u) << row.summary;
    EXPECT_TRUE(row.finished_at);
    store::Session session(settings_->DATABASE_PATH);
    const auto events = session.events(id);
    EXPECT_EQ(events.back().event_type, "task_failed");
    // The task_failed message must be a leading part of the summary, at most 900 bytes long.
    EXPECT_EQ(events.back().event_message, row.summary.substr(0, 300 * 3).substr(0, events.back().event_message.size()));
    // A shutdown is not a per-task request, so there is nothing per task to see cleared.
    if (c.cancel_first != Case::SHUTDOWN) {
      EXPECT_FALSE(settings_.cancellations().is_requested(id));  // cleared at the end of the run
    }
    // Clears every request and the shutdown flag so nothing carries into the next case.
    settings_.cancellations().reset();
  }
  // A missing row throws instead of ending failed; the catch checks the message and rethrows so
  // EXPECT_THROW still sees the exception type.
  EXPECT_THROW(
      {
        try {
          run_task(settings_.engine(), "no-such-task", "m", "d");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "task not found: no-such-task");
          throw;
        }
      },
      std::runtime_error);
}

// A file that lists but cannot be read lets the modality check report it, turns the duplicate
// check into "unknown", and then fails the task when the dataset hash reads it.
TEST_F(TaskPipeline, UnreadableFileMakesTheDuplicateCheckUnknownAndFailsTheHash) {
  const auto dataset = work_ / "data";
  write_file(dataset / "a.txt", "abc");
  // A file that lists but cannot be read: no permission for anyone, and root's override taken away
  // while the task runs.
  write_file(dataset / "unreadable.bin", "xyz");
  // No permission bits for anyone on the second file.
  fs::permissions(dataset / "unreadable.bin", fs::perms::none);
  // While this guard lives, reads by root honour the permission bits; the test is skipped where
  // that cannot be arranged.
  testing::RootReadsChecked reads_checked;
  if (!reads_checked.active()) GTEST_SKIP() << "file permissions cannot be made to bite here";
  const auto manifest = work_ / "m.json";
  write_file(manifest, testing::manifest_json());
  const auto id = make_task(manifest, dataset);
  run_task(settings_.engine(), id, manifest.string(), dataset.string());
  const auto row = task(id);
  EXPECT_EQ(row.status, model::TaskStatus::FAILED);
  EXPECT_EQ(row.summary.rfind("task execution failed: ", 0), 0u) << row.summary;
  store::Session session(settings_->DATABASE_PATH);
  const auto modules = session.module_results(id);
  ASSERT_EQ(modules.size(), 5u);
  EXPECT_EQ(modules[3].check_code, "duplicate");
  EXPECT_EQ(modules[3].status, "unknown");
  EXPECT_EQ(modules[3].message.rfind("module execution failed: ", 0), 0u);
  std::vector<std::string> codes;
  for (const auto& issue : session.issues(id)) codes.push_back(issue.issue_code);
  // The modality issue comes from the .bin file's name; the duplicate check's failure is the issue
  // _safe_run adds.
  EXPECT_EQ(codes, (std::vector<std::string>{"extension_mismatch", "module_execution_failed"}));
  // The module failure concerns no single file, so its issue has no path.
  EXPECT_FALSE(session.issues(id)[1].file_path);
  // The check's failure is a finding too, kept although the task failed afterwards.
  std::vector<std::string> findings;
  // Findings are listed back from the store with each one's check code, issue code and path, "-"
  // standing for no path.
  for (const auto& stored : store::list_findings(session, id, {}, {}, 100, 0))
    findings.push_back(std::string(model::to_text(stored.finding.check_code)) + " " + stored.finding.issue_code + " " +
                       stored.finding.file_path.value_or("-"));
  EXPECT_EQ(findings, (std::vector<std::string>{"modality extension_mismatch unreadable.bin",
                                                "duplicate module_execution_failed -"}));
}

// Any exception other than cancellation becomes an "unknown" result whose message carries the
// exception's text and whose single issue detail names its type.
TEST(SafeRun, TurnsErrorsIntoUnknownResultsButLetsCancellationThrough) {
  const auto failed = _safe_run(model::CheckCode::QUALITY, []() -> model::ModuleResultDTO {
    throw std::out_of_range("index 7 out of range");
  });
  EXPECT_EQ(failed.status, model::ModuleStatus::UNKNOWN);
  EXPECT_EQ(failed.message, "module execution failed: index 7 out of range");
  ASSERT_EQ(failed.issues.size(), 1u);
  EXPECT_EQ(failed.issues[0].issue_code, "module_execution_failed");
  EXPECT_NE(failed.issues[0].detail.find("std::out_of_range"), std::string::npos);
  // Cancellation is rethrown, so a cancelled task is not stored as a check that merely failed.
  EXPECT_THROW(_safe_run(model::CheckCode::QUALITY,
                         []() -> model::ModuleResultDTO { throw core::TaskCancellationRequested(); }),
               core::TaskCancellationRequested);
}

// Stored issue paths become relative to the dataset root, keep their ":line" or "#index" suffix
// and use forward slashes.
TEST(NormalizeIssuePaths, MakesPathsDatasetRelative) {
  testing::TempDir root;
  write_file(root / "a" / "b.png", "x");
  testing::TempDir other;
  write_file(other / "outside.json", "x");
  // Null and empty stay as they are; a path outside the root keeps only its file name; a path
  // under the root is made relative even when no such file exists; a leading "./" or ".\" is
  // dropped.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {(root / "a" / "b.png").string(), "a/b.png"},
      {(other / "outside.json").string(), "outside.json"},
      {(root / "gone" / "x.txt").string(), "gone/x.txt"},
      {(root / "a" / "r.jsonl").string() + ":12", "a/r.jsonl:12"},
      {(other / "outside.json").string() + "#0", "outside.json#0"},
      {".\\x\\y.json", "x/y.json"},
      {"./a/b.png", "a/b.png"},
      {"a\\b.png", "a/b.png"},
  };
  for (const auto& [input, expected] : cases) {
    // The input goes in as the issue's file path; the other fields only fill the issue.
    std::vector<model::IssueDetailDTO> issues = {{model::IssueSeverity::WARN, "c", "d", input, std::nullopt}};
    _normalize_issue_paths(issues, root.path().string());
    EXPECT_EQ(issues[0].file_path, expected) << input.value_or("<null>");
  }
}

// Nothing process-wide configures a run: two engines over two data folders run side by side in
// one process, each with its own task store, reports and check cache, and neither sees the other's.
TEST(TaskPipelineConfig, TwoEnginesInOneProcessKeepToTheirOwnFolders) {
  const testing::TestSettings first;
  const testing::TestSettings second(std::map<std::string, std::string>{{"CHECK_CACHE", "off"}});
  testing::TempDir work;
  write_file(work / "data" / "a.txt", "abc");
  write_file(work / "m.json", testing::manifest_json());
  std::vector<std::string> ids;
  std::vector<std::thread> runs;
  for (const auto* settings : {&first, &second}) {
    // Each engine gets its own initialised database and its own task row pointing at the same
    // manifest and data.
    store::init_db((*settings)->DATABASE_PATH);
    store::Session session((*settings)->DATABASE_PATH);
    store::CheckerTask task;
    task.config_path = (work / "m.json").string();
    task.dataset_path = (work / "data").string();
    ids.push_back(session.insert_task(task).id);
    session.commit();
  }
  for (std::size_t i = 0; i < 2; ++i) {
    // engine() is called on the main thread and the copy is moved into the thread, so each run
    // owns its configuration.
    const auto config = (i == 0 ? first : second).engine();
    runs.emplace_back([config, id = ids[i], &work] {
      run_task(config, id, (work / "m.json").string(), (work / "data").string());
    });
  }
  for (auto& run : runs) run.join();

  for (std::size_t i = 0; i < 2; ++i) {
    const auto& settings = i == 0 ? first : second;
    store::Session session(settings->DATABASE_PATH);
    const auto own = session.get_task(ids[i]);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, model::TaskStatus::SUCCESS) << own->summary;
    EXPECT_EQ(fs::path(own->result_file_path.value()), settings->OUTPUT_DIR / (ids[i] + ".result.json"));
    // Neither store may hold the other engine's task, and neither output folder the other's
    // report.
    EXPECT_FALSE(session.get_task(ids[1 - i])) << "the other engine's task is in this store";
    EXPECT_FALSE(fs::exists(settings->OUTPUT_DIR / (ids[1 - i] + ".result.json")));
  }
  // The cache file sits at the default path derived from each engine's database path.
  EXPECT_TRUE(fs::exists(store::default_check_cache_path(first->DATABASE_PATH)));
  EXPECT_FALSE(fs::exists(store::default_check_cache_path(second->DATABASE_PATH))) << "its cache is off";
}

// The fixture task is only a row for reporters to write to; run_task is never called on it, so its
// manifest is never read.
class ProgressReporting : public TaskPipeline {
 protected:
  void SetUp() override {
    TaskPipeline::SetUp();
    id_ = make_task(work_ / "m.json", work_.path());
  }
  std::vector<store::CheckerTaskEvent> events() {
    store::Session session(settings_->DATABASE_PATH);
    return session.events(id_);
  }
  std::string id_;
};

// Reporter events and stored detail are throttled by a minimum interval, and events are written
// only when the whole percent changes; 100 % bypasses both limits.
TEST_F(ProgressReporting, ThrottlesByTimeAndWholePercent) {
  using namespace std::chrono_literals;
  store::Session session(settings_->DATABASE_PATH);
  TaskRecorder recorder(session, id_);
  // Scale check mapped onto the task range 1–20, with at least 150 ms between stored updates.
  CheckProgressReporter reporter(recorder, {}, model::CheckCode::SCALE, 1, 20, 150ms);
  // The first report is always stored, with its event.
  reporter.report(0, 1000);
  reporter.report(100, 1000);  // 10.0 %: within the interval, dropped
  EXPECT_EQ(events().size(), 1u);
  std::this_thread::sleep_for(200ms);
  reporter.report(100, 1000);  // 10.0 %: stored with an event
  reporter.report(104, 1000);  // 10.4 %: within the interval, dropped
  std::this_thread::sleep_for(200ms);
  reporter.report(104, 1000);  // 10.4 %: stored, same whole percent, no event
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(task(id_).progress_detail_json,
            R"({"check_code": "scale", "completed": 104, "total": 1000, "percent": 10.4})");
  EXPECT_EQ(task(id_).progress, 2);  // 1 + floor(19 × 0.104)
  // Reported progress never goes backwards.
  reporter.report(50, 1000);         // lower: raised to 10.4, nothing stored
  EXPECT_EQ(task(id_).progress_detail_json,
            R"({"check_code": "scale", "completed": 104, "total": 1000, "percent": 10.4})");
  std::this_thread::sleep_for(200ms);
  reporter.report(500, 1000);  // 50 %: range 1–20 gives 1 + 9
  EXPECT_EQ(task(id_).progress, 10);
  // 2000 of 1000 is capped to 1000, giving 100 % and the range's top, 20, even though less than
  // 150 ms have passed.
  reporter.report(2000, 1000);  // capped at the total, 100 % is never held back
  EXPECT_EQ(task(id_).progress_detail_json,
            R"({"check_code": "scale", "completed": 1000, "total": 1000, "percent": 100.0})");
  EXPECT_EQ(task(id_).progress, 20);
  // Events at 0 %, 10 %, 50 % and 100 %; the 10.4 % update changed the detail only.
  EXPECT_EQ(events().size(), 4u);
  EXPECT_EQ(events().back().event_type, "module_progress");
  EXPECT_EQ(events().back().progress_after, 20);
}

// With a zero interval every report is stored; the detail's percent overrides completed/total,
// rounded to two places (31.254 to 31.25).
TEST_F(ProgressReporting, DetailPercentAndVideoCountersAreCopied) {
  using namespace std::chrono_literals;
  store::Session session(settings_->DATABASE_PATH);
  TaskRecorder recorder(session, id_);
  CheckProgressReporter reporter(recorder, {}, model::CheckCode::QUALITY, 40, 60, 0ms);
  const Json detail = {{"active_video_files", 1}, {"percent", 31.254}, {"phase", "video"}, {"total_video_files", 5},
                       {"unrelated", true}};
  // Only phase and the video counters are copied, in a fixed key order after percent; unrelated
  // keys are dropped.
  reporter.report(12, 40, &detail);
  EXPECT_EQ(task(id_).progress_detail_json,
            R"({"check_code": "quality", "completed": 12, "total": 40, "percent": 31.25, "phase": "video", )"
            R"("total_video_files": 5, "active_video_files": 1})");
  const Json odd = {{"percent", "lots"}};
  CheckProgressReporter other(recorder, {}, model::CheckCode::SCHEMA, 80, 90, 0ms);
  // With a total of 0 the stage counts as done.
  other.report(0, 0);  // total 0 → 100 %
  EXPECT_EQ(task(id_).progress_detail_json, R"({"check_code": "schema", "completed": 0, "total": 0, "percent": 100.0})");
  CheckProgressReporter third(recorder, {}, model::CheckCode::SCHEMA, 80, 90, 0ms);
  third.report(5, 10, &odd);  // a percent that is not a number counts as 0
  EXPECT_EQ(task(id_).progress_detail_json, R"({"check_code": "schema", "completed": 5, "total": 10, "percent": 0.0})");
  // The start document for an empty stage carries an integer percent of 100, unlike the reporter's
  // float 100.0.
  EXPECT_EQ(model::to_json(check_start_document(model::CheckCode::SCHEMA, 0)).dump(), R"({"check_code":"schema","completed":0,"total":0,"percent":100})");
}

// The task reporter checks the cancellation callback on every report and throws once the task is
// cancelled.
TEST_F(ProgressReporting, IsACancellationPoint) {
  store::Session session(settings_->DATABASE_PATH);
  TaskRecorder recorder(session, id_);
  // Dataset-hash phase mapped onto the task range 90–96, with no throttling.
  TaskProgressReporter reporter(recorder, settings_.cancellations().callback(id_), "dataset_hash", 90, 96,
                                std::chrono::milliseconds(0));
  reporter.report(1, 2);
  // Halfway through 90–96: 90 + 3 = 93.
  EXPECT_EQ(task(id_).progress, 93);
  settings_.cancellations().request(id_);
  EXPECT_THROW(reporter.report(2, 2), core::TaskCancellationRequested);
  // Clears the request so no pending cancellation outlives the test.
  settings_.cancellations().clear(id_);
}

}  // namespace
}  // namespace corvane::engine
