// The desktop window as a user meets it, on a private X server: `corvane` opens the window on its
// own service and shows the UI, the page's DesktopApi reaches the file dialogs and saves reports,
// a second start is refused, closing during a check asks first and then stops everything, a taken
// port and a missing display are handled. The window is driven through its test control file (run
// JavaScript in the page, answer the open file dialog) and through X (close requests, key presses).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "core/process.h"
#include "store/sqlite_db.h"
#include "store/task_store.h"
#include "support/test_support.h"
#include "support/x_session.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using testing::TempDir;
using testing::write_file;

constexpr const char* kTitle = "Corvane v1.1.0";
constexpr const char* kControlPrefix = "test-control: ";

// One `corvane` (bare: the desktop window) over a data folder, with its test control file.
class DesktopApp {
 public:
  DesktopApp(const std::string& display, const fs::path& data, int port,
             std::map<std::string, std::string> extra_env = {}) {
    const auto control = data / ("control-" + std::to_string(port) + ".fifo");
    fs::remove(control);
    if (mkfifo(control.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Read-write, so opening does not wait for the program to open its end.
    control_fd_ = open(control.c_str(), O_RDWR | O_CLOEXEC);
    core::ProcessCommand command;
    command.argv = {CORVANE_BINARY, "desktop", "--port", std::to_string(port)};
    auto env = core::current_environment();
    env.erase("WAYLAND_DISPLAY");
    env["DISPLAY"] = display;
    env["APP_DATA_DIR"] = data.string();
    env["CORVANE_DESKTOP_TEST_CONTROL"] = control.string();
    env["GSETTINGS_BACKEND"] = "memory";
    env["NO_AT_BRIDGE"] = "1";
    for (auto& [name, value] : extra_env) {
      if (value.empty())
        env.erase(name);
      else
        env[name] = value;
    }
    command.environment = std::move(env);
    command.stderr_mode = core::OutputMode::DISCARD;
    child_ = std::make_unique<core::ChildProcess>(command);
  }
  ~DesktopApp() {
    if (child_) child_->stop(2s, 2s);
    if (control_fd_ >= 0) close(control_fd_);
  }

  int pid() const { return child_->pid(); }

  // The next line of standard output that starts with `prefix`, without the prefix.
  std::optional<std::string> line_starting(const std::string& prefix, std::chrono::milliseconds wait = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = child_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
    }
    return std::nullopt;
  }

  // Sends one control command and answers its reply.
  Json control(const std::string& command) {
    const std::string line = command + "\n";
    if (write(control_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Json();
    const auto reply = line_starting(kControlPrefix);
    return reply ? Json::parse(*reply, nullptr, false) : Json();
  }
  // Runs `body` as an async function in the page; its JSON result (or null).
  Json js(const std::string& body) {
    const auto reply = control("js " + body);
    return reply.is_object() && reply.contains("result") ? reply["result"] : Json();
  }

  // Waits until the page of the service has loaded and the UI has rendered into it.
  bool wait_page(int port, std::chrono::seconds wait = 60s) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto state = js(
          "return {href: location.href, ready: document.readyState, "
          "rendered: (document.body && document.body.innerText || '').trim().length, "
          "bridge: typeof window.DesktopApi};");
      if (state.is_object() && state["href"].get<std::string>().rfind(origin, 0) == 0 && state["ready"] == "complete" &&
          state["rendered"].get<int>() > 0 && state["bridge"] == "object")
        return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }

  // Starts a bridge call without waiting for it, answers its dialog with `answer` (empty: cancel),
  // and answers the call's result.
  Json call_with_dialog(const std::string& call, const std::string& answer) {
    js("window.__pending = " + call + "; return true;");
    // The dialog opens on the next turns of the window's loop.
    for (int attempt = 0; attempt < 50; ++attempt) {
      const auto reply = control("answer " + answer);
      if (reply.value("answered", false)) break;
      std::this_thread::sleep_for(100ms);
    }
    return js("return await window.__pending;");
  }

  // The exit status once the program ended within `wait` (nullopt when it did not; it is left
  // running then).
  std::optional<int> wait_exit(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      siginfo_t info{};
      // WNOWAIT: looks without reaping, so the child's own wait below still sees the end.
      if (waitid(P_PID, static_cast<id_t>(child_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
        return child_->wait().status_code();
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  int control_fd_ = -1;
  std::unique_ptr<core::ChildProcess> child_;
};

class DesktopWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x_ = testing::XSession::start().release(); }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    if (!x_) GTEST_SKIP() << "Xvfb is not available";
  }
  // Waits until at most `count` windows with the main title are left (a key press reaches a
  // dialog a moment after xdotool returns).
  static bool wait_at_most(std::size_t count, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (x_->wait_windows(kTitle, count + 1, 0ms).size() > count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  static bool wait_no_window(std::chrono::milliseconds wait) { return wait_at_most(0, wait); }

  static testing::XSession* x_;
  TempDir data_;
};

testing::XSession* DesktopWindow::x_ = nullptr;

// Object members compared without regard to their order.
bool same_json(const Json& a, const Json& b) { return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump()); }

struct FinishedTask {
  std::string id;
  std::string report;  // its report file
};

// A finished check in `data`: a text dataset and its manifest.
FinishedTask finished_task(const fs::path& data, const TempDir& work) {
  write_file(work / "manifest.json", testing::manifest_json());
  write_file(work / "dataset" / "a.txt", "hello\n");
  const auto result = testing::run_corvane(
      {"check", (work / "manifest.json").string(), (work / "dataset").string(), "--json"},
      {{"APP_DATA_DIR", data.string()}});
  const Json doc = Json::parse(result.out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("task_id") || !doc["result_file_path"].is_string()) return {};
  return {doc["task_id"].get<std::string>(), doc["result_file_path"].get<std::string>()};
}

TEST_F(DesktopWindow, ShowsTheUiAndItsBridgeReachesTheDialogsAndSavesReports) {
  TempDir work;
  const auto task = finished_task(data_.path(), work);
  ASSERT_FALSE(task.id.empty());

  const int port = testing::free_loopback_port();
  DesktopApp app(x_->display(), data_.path(), port);
  ASSERT_TRUE(x_->wait_window(kTitle, 60s)) << "no window titled " << kTitle;
  ASSERT_TRUE(app.wait_page(port)) << "the UI did not load in the window";
  // Kept for people to look at: the window as a user first sees it.
  const auto artifacts = fs::path(CORVANE_BINARY).parent_path() / "test-artifacts";
  fs::create_directories(artifacts);
  // The first paint follows the page's load: a blank window compresses to a few kilobytes.
  const auto shot = artifacts / "desktop-window.png";
  for (int attempt = 0; attempt < 40; ++attempt) {
    ASSERT_TRUE(x_->save_screenshot(shot));
    if (fs::file_size(shot) > 20000) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GT(fs::file_size(shot), 20000u) << "the window shows no UI: " << shot;
  // The page's own requests pass the service's guard, also where a request names a file to open.
  EXPECT_EQ(app.js("const r = await fetch('/api/v1/checkers/config-preview?path=' + encodeURIComponent(" +
                   Json((work / "manifest.json").string()).dump() + ")); return r.status;"),
            200);

  const auto folder = work / "dataset";
  struct Case {
    std::string call;
    std::string answer;
    Json expected;
  };
  const auto saved = work / "out" / "nested" / "report";
  const Case cases[] = {
      {"window.DesktopApi.select_dataset_path()", folder.string(), {{"ok", true}, {"path", folder.string()}}},
      {"window.DesktopApi.select_dataset_path()", "", {{"ok", false}, {"cancelled", true}}},
      {"window.DesktopApi.select_file()", (work / "manifest.json").string(),
       {{"ok", true}, {"path", (work / "manifest.json").string()}}},
      {"window.DesktopApi.select_directory()", work.path().string(), {{"ok", true}, {"path", work.path().string()}}},
      // The save dialog's choice gets the report's suffix; missing folders are created.
      {"window.DesktopApi.save_report('" + task.id + "')", saved.string(),
       {{"ok", true}, {"path", saved.string() + ".json"}}},
  };
  for (const auto& c : cases) {
    const auto result = app.call_with_dialog(c.call, c.answer);
    EXPECT_TRUE(same_json(result, c.expected)) << c.call << " answered with '" << c.answer << "': " << result.dump();
  }
  EXPECT_EQ(testing::read_file(saved.string() + ".json"), testing::read_file(task.report));

  // Calls that open no dialog answer at once with an error the page can show.
  const struct {
    std::string call;
    std::string error;
  } refused[] = {
      {"window.DesktopApi.save_report('no-such-task')", "报告不存在或尚未生成"},
      {"window.DesktopApi.save_report(42)", ""},
      {"window.DesktopApi.save_report()", ""},
  };
  for (const auto& r : refused) {
    const auto result = app.js("return await " + r.call + ";");
    ASSERT_TRUE(result.is_object()) << r.call;
    EXPECT_EQ(result.value("ok", true), false) << r.call;
    const auto error = result.value("error", std::string());
    EXPECT_FALSE(error.empty()) << r.call << ": " << result.dump();
    if (!r.error.empty()) {
      EXPECT_EQ(error, r.error) << r.call;
    }
  }
}

TEST_F(DesktopWindow, SecondStartIsRefusedWithAWarningAndTheFirstKeepsRunning) {
  const int port = testing::free_loopback_port();
  DesktopApp first(x_->display(), data_.path(), port);
  ASSERT_TRUE(x_->wait_window(kTitle, 60s));
  ASSERT_TRUE(first.wait_page(port));

  DesktopApp second(x_->display(), data_.path(), testing::free_loopback_port());
  // The warning box carries the window's title: two windows now, the box on top.
  const auto windows = x_->wait_windows(kTitle, 2, 30s);
  ASSERT_EQ(windows.size(), 2u) << "no warning box for the second start";
  EXPECT_TRUE(x_->press_keys(windows.front(), "Return"));
  EXPECT_EQ(second.wait_exit(10s), 0);
  EXPECT_TRUE(x_->has_window(kTitle));
  EXPECT_TRUE(first.wait_page(port, 5s)) << "the first window stopped answering";
}

// A check that stays running: its media file goes to a stand-in ffprobe that records its process
// id and sleeps.
TEST_F(DesktopWindow, ClosingDuringACheckAsksFirstThenStopsEverythingWithinTheBudget) {
  TempDir work, tools;
  const auto pid_file = work / "ffprobe.pid";
  const std::string pid = "'" + pid_file.string() + "'";
  write_file(tools / "ffprobe", "#!/bin/sh\necho $$ > " + pid + ".part && mv " + pid + ".part " + pid + "\nexec sleep 60\n");
  write_file(tools / "ffmpeg", "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(tools / "ffprobe", fs::perms::owner_all);
  fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
  write_file(work / "manifest.json", testing::manifest_json({{"modal_type", "\"video\""}}));
  write_file(work / "dataset" / "clip.mp4", std::string(4096, 'v'));

  const int port = testing::free_loopback_port();
  DesktopApp app(x_->display(), data_.path(), port, {{"FFMPEG_BIN_DIR", tools.path().string()}});
  ASSERT_TRUE(x_->wait_window(kTitle, 60s));
  ASSERT_TRUE(app.wait_page(port));
  const Json created = app.js(
      "const r = await fetch('/api/v1/checkers/tasks', {method: 'POST', headers: {'Content-Type': "
      "'application/json'}, body: JSON.stringify({config_path: " +
      Json((work / "manifest.json").string()).dump() + ", dataset_path: " + Json((work / "dataset").string()).dump() +
      "})}); return {status: r.status, body: await r.json()};");
  ASSERT_TRUE(created.is_object() && created.value("status", 0) / 100 == 2) << created.dump();
  const Json body = created["body"];
  const std::string task_id = body.contains("task_id") ? body["task_id"].get<std::string>()
                                                      : body.value("id", std::string());
  ASSERT_FALSE(task_id.empty()) << body.dump();
  for (int i = 0; i < 300 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(pid_file)) << "the check never reached its media probe";
  const pid_t probe = std::stoi(testing::read_file(pid_file));

  // Close → the question; Return takes the preselected "No": the window stays, the check runs on.
  const auto main_window = x_->wait_window(kTitle, 1s);
  ASSERT_TRUE(main_window);
  ASSERT_TRUE(x_->request_close(*main_window));
  auto windows = x_->wait_windows(kTitle, 2, 10s);
  ASSERT_EQ(windows.size(), 2u) << "no question before closing";
  EXPECT_TRUE(x_->press_keys(windows.front(), "Return"));
  EXPECT_TRUE(wait_at_most(1, 5s)) << "the question stayed";
  EXPECT_TRUE(x_->has_window(kTitle)) << "the window closed although the user said no";
  EXPECT_FALSE(app.wait_exit(1s)) << "the program ended although the user said no";
  EXPECT_EQ(kill(probe, 0), 0) << "the running check was stopped although the user said no";

  // Close again → asked again; "Yes" ends the program within the stop budget (plus start-up of
  // the exit), the task is failed, not left running, and the probe is gone with it.
  ASSERT_TRUE(x_->request_close(*main_window));
  windows = x_->wait_windows(kTitle, 2, 10s);
  ASSERT_EQ(windows.size(), 2u) << "no question the second time";
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(x_->press_keys(windows.front(), "alt+y"));
  EXPECT_EQ(app.wait_exit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_TRUE(wait_no_window(5s));
  bool probe_gone = false;
  for (int i = 0; i < 50 && !probe_gone; ++i) {
    probe_gone = kill(probe, 0) != 0;
    if (!probe_gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(probe_gone) << "the media probe outlived the program";

  const auto tasks = testing::run_corvane({"tasks"}, {{"APP_DATA_DIR", data_.path().string()}});
  const auto line_start = tasks.out.find(task_id);
  ASSERT_NE(line_start, std::string::npos) << tasks.out;
  const auto line = tasks.out.substr(line_start, tasks.out.find('\n', line_start) - line_start);
  EXPECT_NE(line.find("failed"), std::string::npos) << line;
}

// The error box ends the program whether the user dismisses it or the program is told to stop.
TEST_F(DesktopWindow, TakenPortIsShownInAnErrorBoxAndNothingIsLeftRunning) {
  for (const bool by_signal : {false, true}) {
    int port = 0;
    const int holder = testing::listen_loopback(port);
    ASSERT_GE(holder, 0);

    DesktopApp app(x_->display(), data_.path(), port);
    const auto box = x_->wait_window(kTitle, 30s);
    ASSERT_TRUE(box) << "no error box";
    if (by_signal)
      kill(app.pid(), SIGTERM);
    else
      EXPECT_TRUE(x_->press_keys(*box, "Return"));
    EXPECT_EQ(app.wait_exit(10s), 1) << (by_signal ? "SIGTERM" : "Return");
    EXPECT_TRUE(wait_no_window(5s));
    close(holder);
  }
}

// SIGTERM ends the program cleanly while it starts (here while another program holds the task
// store's write lock) and while its window is open.
TEST_F(DesktopWindow, StopSignalEndsTheProgramWhileStartingAndWithItsWindowOpen) {
  const auto db = data_ / "checker.db";
  store::init_db(db, true);
  {
    std::optional<store::Connection> holder(std::in_place, db);
    std::optional<store::Transaction> busy(std::in_place, *holder);
    DesktopApp app(x_->display(), data_.path(), testing::free_loopback_port());
    const auto log = data_ / "logs" / "app.log";
    bool starting = false;
    for (int i = 0; i < 400 && !starting; ++i) {
      starting = fs::exists(log) && testing::read_file(log).find("desktop app starting") != std::string::npos;
      if (!starting) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(starting) << "the program never began its start-up";
    kill(app.pid(), SIGTERM);
    std::this_thread::sleep_for(300ms);
    busy.reset();
    holder.reset();
    EXPECT_EQ(app.wait_exit(10s), 0);
    EXPECT_FALSE(x_->has_window(kTitle)) << "a window opened after the stop request";
    EXPECT_NE(testing::read_file(log).find("start-up interrupted by a stop request"), std::string::npos);
  }

  const int port = testing::free_loopback_port();
  DesktopApp app(x_->display(), data_.path(), port);
  ASSERT_TRUE(x_->wait_window(kTitle, 60s));
  ASSERT_TRUE(app.wait_page(port));
  kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(10s), 0);
  EXPECT_TRUE(wait_no_window(5s));
}

// A display is set, but no window can be opened on it: the program ends with status 1 and says
// why in its log and on standard error, instead of serving in the background unseen.
TEST_F(DesktopWindow, ADisplayWithoutAUsableWindowEndsWithTheReason) {
  TempDir copies;
  const auto without_module = copies / "without-module" / "corvane";
  const auto broken_module = copies / "broken-module" / "corvane";
  for (const auto& program : {without_module, broken_module}) {
    fs::create_directories(program.parent_path());
    fs::copy_file(CORVANE_BINARY, program);
  }
  write_file(broken_module.parent_path() / "libcorvane_gtk.so", "not a shared library\n");
  struct Case {
    fs::path program;
    std::string display;
    std::string reason;
  };
  const Case cases[] = {
      {without_module, x_->display(), "the window module cannot be loaded: "},
      {broken_module, x_->display(), "the window module cannot be loaded: "},
      // A display nobody serves: GTK cannot open it.
      {CORVANE_BINARY, ":" + std::to_string(900 + (getpid() % 90)), "GTK cannot open the display (DISPLAY=:"},
  };
  for (const auto& c : cases) {
    TempDir data;
    const int port = testing::free_loopback_port();
    core::ProcessCommand command;
    command.argv = {c.program.string(), "desktop", "--port", std::to_string(port)};
    auto env = core::current_environment();
    env.erase("WAYLAND_DISPLAY");
    env["DISPLAY"] = c.display;
    env["APP_DATA_DIR"] = data.path().string();
    command.environment = std::move(env);
    core::ProcessLimits limits;
    limits.timeout = 30s;
    const auto outcome = core::run_process(command, limits);
    const std::string label = c.program.string() + " on " + c.display;
    EXPECT_FALSE(outcome.timed_out) << label << ": still running (serving unseen?)";
    EXPECT_EQ(outcome.status_code(), 1) << label << ": " << outcome.err;
    const std::string line = "desktop window cannot be opened: " + c.reason;
    EXPECT_NE(outcome.err.find(line), std::string::npos) << label << ": " << outcome.err;
    const auto log = data / "logs" / "app.log";
    EXPECT_NE(fs::exists(log) ? testing::read_file(log).find(line) : std::string::npos, std::string::npos) << label;
    EXPECT_EQ(outcome.out.find("serving at"), std::string::npos) << label << ": " << outcome.out;
  }
}

// Only the top frame of the application's page reaches the bridge: page scripts never see the
// message handler, and a frame below the top one gets no bridge and cannot post to the program.
// (Frames of another origin cannot even load: the window refuses every navigation, about:srcdoc
// included, that leaves the application's address.)
TEST_F(DesktopWindow, FramesBelowTheTopOneCannotReachTheBridge) {
  const int port = testing::free_loopback_port();
  DesktopApp app(x_->display(), data_.path(), port);
  ASSERT_TRUE(x_->wait_window(kTitle, 60s));
  ASSERT_TRUE(app.wait_page(port));

  // What a frame's own scripts find, and whether posting a call to the handler got through.
  // (`win` is the frame's window; the page's policy forbids eval, so the frame's globals are read
  // from the top frame's script, as any script of the same origin could.)
  const std::string probe =
      "const handlers = win.webkit && win.webkit.messageHandlers;"
      "const handler = handlers && handlers.corvaneBridge;"
      "let posted = false;"
      "try { handler.postMessage(JSON.stringify({id: 900, method: 'select_file', args: []})); posted = true; }"
      "catch (e) {}"
      "return {handler: typeof handler, api: typeof win.DesktopApi, posted};";
  const Json top =
      app.js("const win = window;" + probe.substr(0, probe.find("let posted")) + "return {handler: typeof handler};");
  EXPECT_TRUE(same_json(top, Json{{"handler", "undefined"}})) << top.dump();

  const Json same_origin = app.js(
      "const frame = document.createElement('iframe'); document.body.appendChild(frame);"
      "const win = frame.contentWindow;" + probe);
  EXPECT_TRUE(same_json(same_origin, Json{{"handler", "undefined"}, {"api", "undefined"}, {"posted", false}}))
      << same_origin.dump();

  // No call got through: no file dialog is waiting for an answer, and the top frame's own bridge
  // still works.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(app.control("answer ").value("answered", true));
  const auto result = app.call_with_dialog("window.DesktopApi.select_file()", "");
  EXPECT_TRUE(same_json(result, Json{{"ok", false}, {"cancelled", true}})) << result.dump();
}

TEST_F(DesktopWindow, WithoutADisplayItServesAndPrintsTheAddress) {
  const int port = testing::free_loopback_port();
  DesktopApp app(x_->display(), data_.path(), port, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(app.line_starting("Corvane is serving at "), "http://127.0.0.1:" + std::to_string(port));
  const auto health = testing::raw_exchange(port, "GET /api/v1/checkers/runtime-options HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health.substr(0, 200);
  kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(10s), 0);
}

}  // namespace
}  // namespace corvane
