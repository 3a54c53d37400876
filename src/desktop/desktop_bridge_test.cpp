/*
 * Tests the desktop bridge from the suffix rule and the result objects up to whole bridge calls,
 * and also the close guard. The BridgeCalls fixture creates a fresh task store in SetUp, inserts
 * finished tasks with real report files through its own session, and drives the bridge through
 * ScriptedDialogs. The dialogs answer from a queue at once unless `hold` is set, so most calls
 * finish before `call` returns. The tests check outcomes through the answered JSON, the recorded
 * dialog requests and the files left on disk.
 */
#include "desktop/desktop_bridge.h"

#include <gtest/gtest.h>

#include <deque>

#include "desktop/close_guard.h"
#include "store/task_store.h"
#include "support/test_support.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;

TEST(DesktopBridge, SuffixIsForcedAsTheSaveDialogNeedsIt) {
  const struct {
    const char* chosen;
    const char* suffix;
    const char* expected;
  } cases[] = {
      {"/home/u/report", ".json", "/home/u/report.json"},          // no suffix: appended
      {"/home/u/report.JSON", ".json", "/home/u/report.JSON"},     // same suffix in capitals: unchanged
      {"/home/u/report.txt", ".json", "/home/u/report.json"},      // another suffix: replaced
      {"/home/u/r.result.json", "enc", "/home/u/r.result.enc"},    // leading "." added to the suffix
      {"/home/u/archive.tar.gz", ".enc", "/home/u/archive.tar.enc"},
      {"/home/u/.hidden", ".json", "/home/u/.hidden.json"},        // a dot file has no suffix
      {"relative/name", ".json", "relative/name.json"},
  };
  // Each failure prints the chosen path. Only the last suffix counts: "archive.tar.gz" with ".enc"
  // loses ".gz" and becomes "archive.tar.enc". A leading-dot name such as ".hidden" has no suffix,
  // so ".json" is appended.
  for (const auto& c : cases) EXPECT_EQ(ensure_file_suffix(c.chosen, c.suffix), c.expected) << c.chosen;
}

TEST(DesktopBridge, ResultObjectsCarryOnlyTheirMembers) {
  // The dumps are compared as text, so the member order (ok first) and the absence of unused
  // members, such as `path` in a cancel, are part of what the page receives.
  EXPECT_EQ(BridgeResult::success("/a").to_json().dump(), R"({"ok":true,"path":"/a"})");
  EXPECT_EQ(BridgeResult::cancel().to_json().dump(), R"({"ok":false,"cancelled":true})");
  EXPECT_EQ(BridgeResult::failure("x").to_json().dump(), R"({"ok":false,"error":"x"})");
}

// File dialogs answered by the test: each request is recorded and answered from a queue, at once
// or (hold) only when the test calls release().
class ScriptedDialogs : public FileDialogs {
 public:
  // What has_window answers; set to false, the bridge must report the missing window instead of
  // asking for a dialog.
  bool window = true;
  std::deque<DialogOutcome> answers;
  // One entry per dialog request, e.g. "folder <title> <accept>"; tests check it stays empty to
  // show that a call was refused before any dialog.
  std::vector<std::string> requests;
  SaveDialogRequest last_save;
  // While true, the callback is kept in `held` and answered only by release(), which keeps a
  // dialog open across other calls.
  bool hold = false;
  DialogCallback held;

  bool has_window() const override { return window; }
  void pick_folder(const std::string& title, const std::string& accept, DialogCallback done) override {
    answer("folder " + title + " " + accept, std::move(done));
  }
  void open_file(DialogCallback done) override { answer("file", std::move(done)); }
  void open_folder(DialogCallback done) override { answer("directory", std::move(done)); }
  void save_file(const SaveDialogRequest& request, DialogCallback done) override {
    last_save = request;
    answer("save", std::move(done));
  }
  // Call only while a request is held: std::exchange leaves `held` empty, and calling an empty
  // std::function throws std::bad_function_call.
  void release() { std::exchange(held, nullptr)(next()); }

 private:
  DialogOutcome next() {
    // An exhausted queue answers as a cancel, so a test that sets no answers sees cancelled
    // dialogs.
    DialogOutcome outcome = answers.empty() ? DialogOutcome::cancelled() : answers.front();
    if (!answers.empty()) answers.pop_front();
    return outcome;
  }
  void answer(std::string request, DialogCallback done) {
    requests.push_back(std::move(request));
    if (hold)
      held = std::move(done);
    else
      done(next());
  }
};

class BridgeCalls : public ::testing::Test {
 protected:
  // The task tables must exist before finished_task inserts rows or the bridge looks a task up.
  void SetUp() override { store::init_db(settings_->DATABASE_PATH); }

  Json call(const std::string& method, Json args = Json::array()) {
    Json answer;
    // The callback fills the local `answer`; if the bridge has not answered by the time `call`
    // returns, the caller gets a null Json.
    bridge_.call(method, args, [&answer](BridgeResult result) { answer = result.to_json(); });
    return answer;
  }

  // A finished task whose report (plain or encrypted) is a real file; answers its id.
  std::string finished_task(bool crypto, const std::optional<std::string>& report_name) {
    store::Session session(settings_->DATABASE_PATH);
    store::CheckerTask task;
    task.config_path = "m.json";
    task.dataset_path = "d";
    task.use_crypto = crypto;
    task.status = model::TaskStatus::SUCCESS;
    const std::string id = session.insert_task(task).id;
    if (report_name) {
      const fs::path report = work_.path() / *report_name;
      testing::write_file(report, "{\"task\": \"" + id + "\"}");
      // The report is dated 48 hours back, so a copy that kept the source's times can be told
      // apart from one stamped at copy time.
      fs::last_write_time(report, fs::file_time_type::clock::now() - std::chrono::hours(48));
      (crypto ? task.encrypted_file_path : task.result_file_path) = report.string();
      task.id = id;
      session.update_task(task);
    }
    session.commit();
    return id;
  }

  testing::TestSettings settings_;
  testing::TempDir work_;
  ScriptedDialogs dialogs_;
  // Declared after settings_ and dialogs_ because members are initialised in declaration order and
  // the bridge needs both.
  DesktopBridge bridge_{dialogs_, settings_->DATABASE_PATH};
};

TEST_F(BridgeCalls, PickersAnswerPathCancelOrError) {
  // The three answers are used by the next three calls in order: chosen, cancelled, failed.
  dialogs_.answers = {DialogOutcome::chosen("/data/set"), DialogOutcome::cancelled(),
                      DialogOutcome::failed("no portal")};
  EXPECT_EQ(call("select_dataset_path"), Json::parse(R"({"ok":true,"path":"/data/set"})"));
  EXPECT_EQ(call("select_dataset_path"), Json::parse(R"({"ok":false,"cancelled":true})"));
  // The folder picker's failure gets the kFolderPickerFailed prefix, while the plain file dialog's
  // failure at the end of this group is passed on bare.
  EXPECT_EQ(call("select_dataset_path")["error"], "打开目录选择器失败: no portal");
  EXPECT_EQ(dialogs_.requests.front(), "folder 选择数据集目录 选择");

  dialogs_.answers = {DialogOutcome::chosen("/m.json"), DialogOutcome::chosen("/dir"), DialogOutcome::failed("boom")};
  EXPECT_EQ(call("select_file")["path"], "/m.json");
  EXPECT_EQ(call("select_directory")["path"], "/dir");
  EXPECT_EQ(call("select_file"), Json::parse(R"({"ok":false,"error":"boom"})"));

  // The answer queue is empty here; the error must come from the window check, not from a dialog.
  dialogs_.window = false;
  EXPECT_EQ(call("select_file")["error"], "窗口未就绪");
  EXPECT_EQ(call("select_directory")["error"], "窗口未就绪");
}

TEST_F(BridgeCalls, BadCallsAreErrorResultsWithoutADialog) {
  // Each case is refused before a dialog: an unknown method, arguments that are too many or not an
  // array, or save_report without exactly one non-empty string.
  const std::pair<const char*, Json> cases[] = {
      {"format_disk", Json::array()},
      {"select_file", Json::array({"extra"})},
      {"select_dataset_path", Json::object()},
      {"save_report", Json::array()},
      {"save_report", Json::array({42})},
      {"save_report", Json::array({""})},
      {"save_report", Json::array({"a", "b"})},
  };
  for (const auto& [method, args] : cases) {
    const Json answer = call(method, args);
    EXPECT_EQ(answer["ok"], false) << method << " " << args.dump();
    EXPECT_TRUE(answer["error"].is_string() && !answer["error"].get<std::string>().empty()) << answer.dump();
  }
  EXPECT_TRUE(dialogs_.requests.empty());
}

TEST_F(BridgeCalls, OneDialogAtATime) {
  // The first dialog stays open, so the second call must be refused at once with the busy text.
  dialogs_.hold = true;
  dialogs_.answers = {DialogOutcome::chosen("/x")};
  Json first;
  bridge_.call("select_directory", Json::array(), [&first](BridgeResult r) { first = r.to_json(); });
  EXPECT_EQ(call("select_file")["error"], "已有一个对话框打开，请先关闭它");
  // Answering the held dialog delivers the first result and frees the bridge, so the following
  // call opens a dialog again.
  dialogs_.release();
  EXPECT_EQ(first["path"], "/x");
  dialogs_.hold = false;
  dialogs_.answers = {DialogOutcome::chosen("/y")};
  EXPECT_EQ(call("select_file")["path"], "/y");
}

TEST_F(BridgeCalls, SaveReportRefusesWhatCannotBeSaved) {
  // Four refusals: an unknown id, a crypto task without an encrypted report, a plain task without
  // a report, and a report file deleted after being recorded.
  const std::string crypto_skipped = finished_task(true, std::nullopt);
  const std::string no_report = finished_task(false, std::nullopt);
  const std::string gone = finished_task(false, "gone.result.json");
  fs::remove(work_.path() / "gone.result.json");
  EXPECT_EQ(call("save_report", {"no-such-task"})["error"], "报告不存在或尚未生成");
  EXPECT_EQ(call("save_report", {crypto_skipped})["error"], "加密报告生成失败，无法下载 .enc 文件");
  EXPECT_EQ(call("save_report", {no_report})["error"], "报告不存在或尚未生成");
  EXPECT_EQ(call("save_report", {gone})["error"], "报告文件不存在");
  EXPECT_TRUE(dialogs_.requests.empty());

  const std::string ok = finished_task(false, "ok.result.json");
  // A report that can be saved still needs the window before the save dialog is asked for.
  dialogs_.window = false;
  EXPECT_EQ(call("save_report", {ok})["error"], "窗口未就绪");
}

TEST_F(BridgeCalls, SaveReportCopiesToTheChosenPathWithItsSuffix) {
  const std::string plain = finished_task(false, "p.result.json");
  const std::string sealed = finished_task(true, "s.result.enc");
  const fs::path out = work_.path() / "out";
  // In order: a path in folders that do not exist yet with no suffix, a path with ".JSON" that
  // must become ".enc", and a cancel.
  dialogs_.answers = {DialogOutcome::chosen((out / "new" / "mine").string()),
                      DialogOutcome::chosen((out / "sealed.JSON").string()), DialogOutcome::cancelled()};

  const Json saved = call("save_report", {plain});
  // The suggested name is the source report's file name.
  EXPECT_EQ(dialogs_.last_save.suggested_name, "p.result.json");
  EXPECT_EQ(dialogs_.last_save.filter_name, "JSON 报告 (*.json)");
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["path"], (out / "new" / "mine.json").string());  // parent folders made, suffix added
  EXPECT_EQ(testing::read_file(out / "new" / "mine.json"), testing::read_file(work_.path() / "p.result.json"));
  // Equal times prove that the source's times were kept, because the source was dated 48 hours
  // back.
  EXPECT_EQ(fs::last_write_time(out / "new" / "mine.json"), fs::last_write_time(work_.path() / "p.result.json"));

  const Json encrypted = call("save_report", {sealed});
  EXPECT_EQ(dialogs_.last_save.filter_name, "加密报告 (*.enc)");
  // ".JSON" differs from ".enc" even without regard to case, so it is replaced rather than kept.
  EXPECT_EQ(encrypted["path"], (out / "sealed.enc").string());

  EXPECT_EQ(call("save_report", {plain}), Json::parse(R"({"ok":false,"cancelled":true})"));
  // Called directly, without a dialog: an empty path and a path ending in "/" both name no file.
  EXPECT_EQ(copy_report(work_.path() / "p.result.json", "", ".json").error, "保存路径无效");
  EXPECT_EQ(copy_report(work_.path() / "p.result.json", out.string() + "/", ".json").error, "保存路径无效");
}

// copy_report run by a child process as "nobody", so that the folder's permissions bite although
// the tests run as root; answers the result's error, or nullopt when privileges cannot be dropped.
std::optional<std::string> copy_error_as_nobody(const fs::path& source, const fs::path& chosen) {
  return testing::output_as_nobody([&] { return copy_report(source, chosen.string(), ".json").error; });
}

TEST_F(BridgeCalls, SaveIntoAReadOnlyFolderIsAClearErrorAndLeavesNothing) {
  // Everyone may enter the work folder and read the source, but only the owner (root) may write in
  // `locked`, so "nobody" can see the folder yet cannot create files in it.
  const std::string plain = finished_task(false, "p.result.json");
  const fs::path locked = work_.path() / "locked";
  fs::create_directories(locked);
  testing::write_file(locked / "old.json", "keep me");
  fs::permissions(work_.path(), fs::perms::all);
  fs::permissions(work_.path() / "p.result.json", fs::perms::owner_read | fs::perms::others_read);
  fs::permissions(locked, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // "old" gets ".json" forced, so the target is the existing old.json, which must survive the
  // failed copy.
  const auto error = copy_error_as_nobody(work_.path() / "p.result.json", locked / "old");
  if (!error) GTEST_SKIP() << "cannot drop privileges";
  // The error names the full target path and carries the system's own message.
  EXPECT_NE(error->find("无法保存报告到 " + (locked / "old.json").string()), std::string::npos) << *error;
  EXPECT_NE(error->find("Permission denied"), std::string::npos) << *error;
  EXPECT_EQ(testing::read_file(locked / "old.json"), "keep me");
  // A single entry means that no temporary or partial file was left beside old.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(locked), fs::directory_iterator()), 1);
}

TEST(CloseGuard, AsksOnlyWhileTasksAreActiveAndOnlyUntilApproved) {
  int active = 0;
  std::vector<std::string> questions;
  std::deque<bool> answers;
  // Each question is recorded and answered from `answers` in order; popping an empty deque would
  // be undefined, so every test queues enough answers.
  CloseGuard guard([&active] { return active; }, [&](const std::string& question) {
    questions.push_back(question);
    const bool yes = answers.front();
    answers.pop_front();
    return yes;
  });
  EXPECT_TRUE(guard.on_closing());  // nothing running: no question
  EXPECT_TRUE(questions.empty());

  CloseGuard busy([] { return 2; }, [&](const std::string& question) {
    questions.push_back(question);
    const bool yes = answers.front();
    answers.pop_front();
    return yes;
  });
  // One answer per question: the first refuses, the second approves.
  answers = {false, true};
  EXPECT_FALSE(busy.on_closing());  // "No": stays open
  EXPECT_TRUE(busy.on_closing());   // "Yes"
  // Once approved, the guard allows closing without asking, so only two questions were recorded.
  EXPECT_TRUE(busy.on_closing());   // approved: not asked again
  ASSERT_EQ(questions.size(), 2u);
  // The question carries the active count that the counter returned, here 2.
  EXPECT_EQ(questions[0], "当前有 2 个检测任务正在执行。\n关闭后将中断本次检测，是否仍然退出？");

  // A counter that throws leaves the count unknown; the guard still asks, and approve() lets the
  // next close through without a question.
  CloseGuard unknown([]() -> int { throw std::runtime_error("database is locked"); },
                     [&](const std::string& question) {
                       questions.push_back(question);
                       return false;
                     });
  EXPECT_FALSE(unknown.on_closing());  // not knowing is asked too, never closed silently
  unknown.approve();
  EXPECT_TRUE(unknown.on_closing());
}

}  // namespace
}  // namespace corvane::desktop
