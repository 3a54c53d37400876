#include "host/application_host.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/cancellation.h"
#include "core/process.h"
#include "core/settings.h"
#include "engine/task_lifecycle.h"
#include "store/sqlite_db.h"
#include "store/task_store.h"
#include "support/test_support.h"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Controls that record each step in order; the consumer's wait uses up all the time it is given.
struct RecordingControls {
  std::vector<std::string> steps;
  std::vector<milliseconds> wait_limits;

  ServiceControls make() {
    ServiceControls c;
    c.request_shutdown = [this] { steps.push_back("request_shutdown"); return 2; };
    c.stop_consumer = [this] { steps.push_back("stop_consumer"); };
    c.stop_server = [this] { steps.push_back("stop_server"); };
    c.wait_consumer = [this](milliseconds left) {
      steps.push_back("wait_consumer");
      wait_limits.push_back(left);
      std::this_thread::sleep_for(left);
      return false;
    };
    c.wait_server = [this](milliseconds left) {
      steps.push_back("wait_server");
      wait_limits.push_back(left);
      return true;
    };
    c.finalize_interrupted = [this] { steps.push_back("finalize"); return 1; };
    c.release_instance = [this] { steps.push_back("release"); };
    return c;
  }
};

TEST(StopSequence, StepsRunInOrderOnceAndShareOneBudget) {
  RecordingControls recorded;
  StopSequence sequence(recorded.make(), 300ms, "test");
  EXPECT_TRUE(sequence.request_stop());   // the window's "closed" event
  EXPECT_FALSE(sequence.request_stop());  // a second request does nothing
  const StopReport report = sequence.finish();
  const StopReport again = sequence.finish();

  EXPECT_EQ(recorded.steps, (std::vector<std::string>{"request_shutdown", "stop_consumer", "stop_server",
                                                       "wait_consumer", "wait_server", "finalize", "release"}));
  ASSERT_EQ(recorded.wait_limits.size(), 2u);
  EXPECT_LE(recorded.wait_limits[0], 300ms);
  EXPECT_GT(recorded.wait_limits[0], 200ms);
  EXPECT_EQ(recorded.wait_limits[1], 0ms);  // the consumer used the budget up: the server gets none
  EXPECT_EQ(report.cancelled_pending, 2);
  EXPECT_EQ(report.finalized, 1);
  EXPECT_FALSE(report.consumer_ended);
  EXPECT_TRUE(report.server_ended);
  EXPECT_EQ(again.finalized, report.finalized);
}

TEST(StopSequence, FinishWithoutARequestRunsTheRequestFirst) {
  RecordingControls recorded;
  ServiceControls controls = recorded.make();
  controls.stop_server = nullptr;  // a host without a server (check)
  controls.wait_server = nullptr;
  StopSequence sequence(std::move(controls), 0ms, "test");
  sequence.finish();
  EXPECT_EQ(recorded.steps,
            (std::vector<std::string>{"request_shutdown", "stop_consumer", "wait_consumer", "finalize", "release"}));
}

TEST(ApplicationHost, ReadinessNeedsASuccessfulAnswerWithinTheBudget) {
  // A listener that accepts connections and never answers: not ready when the budget is spent.
  int port = 0;
  const int listener = testing::listen_loopback(port);
  ASSERT_GE(listener, 0);

  std::promise<void> running;
  const auto still_running = running.get_future().share();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_http_ready("127.0.0.1", port, 1500ms, still_running));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);

  // A server thread that has already ended: given up at once, whoever answers on the port.
  std::promise<void> ended;
  ended.set_value();
  EXPECT_FALSE(wait_http_ready("127.0.0.1", port, 30s, ended.get_future().share()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A stop request while waiting: given up within the attempt under way.
  std::atomic<bool> interrupted{false};
  std::thread requester([&interrupted] {
    std::this_thread::sleep_for(300ms);
    interrupted = true;
  });
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_http_ready("127.0.0.1", port, 30s, still_running, &interrupted));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  requester.join();
  ::close(listener);
}

// A task a previous run left waiting: its row "pending" and its queue entry, on a small text
// dataset that passes.
struct WaitingTask {
  std::string id;
  std::string entry;
};

WaitingTask add_waiting_task(const testing::TestSettings& settings, const testing::TempDir& work) {
  testing::write_file(work / "manifest.json", testing::manifest_json());
  testing::write_file(work / "dataset" / "a.txt", "hello\n");
  store::init_db(settings->DATABASE_PATH);
  engine::TaskQueue queue(settings->QUEUE_DB_PATH);
  store::Session session(settings->DATABASE_PATH);
  store::CheckerTask task;
  task.config_path = (work / "manifest.json").string();
  task.dataset_path = (work / "dataset").string();
  task.status = model::TaskStatus::PENDING;
  WaitingTask waiting;
  waiting.id = session.insert_task(task).id;
  waiting.entry = queue.enqueue(waiting.id, task.config_path, task.dataset_path);
  session.update_task_queue_id(waiting.id, waiting.entry);
  session.commit();
  return waiting;
}

// The task's status, and whether its entry still waits in the queue.
std::pair<std::string, bool> task_state(const testing::TestSettings& settings, const WaitingTask& task) {
  std::string status;
  {
    store::Session session(settings->DATABASE_PATH);
    status = model::to_text(session.get_task(task.id).value().status);
  }
  engine::TaskQueue queue(settings->QUEUE_DB_PATH);
  const auto waiting = engine::TaskLifecycle(settings.engine(), queue).pending_checker_queue_tasks();
  const auto it = waiting.find(task.id);
  return {status, it != waiting.end() && it->second == task.entry};
}

TEST(ApplicationHost, APortTakenByAnotherProgramIsNotReadyAtOnceAndNoTaskIsTouched) {
  testing::TestSettings settings;
  testing::TempDir work;
  const auto task = add_waiting_task(settings, work);
  int port = 0;
  const int listener = testing::listen_loopback(port);
  ASSERT_GE(listener, 0);

  HostOptions options;
  options.settings = *settings;
  options.port = port;
  ApplicationHost service(options);
  ASSERT_TRUE(service.acquire_instance());
  try {
    service.start();
    FAIL() << "started on a taken port";
  } catch (const ServiceNotReady& e) {
    EXPECT_EQ(std::string(e.what()), "web service not ready: http://127.0.0.1:" + std::to_string(port));
  }
  const StopReport report = service.stop();
  EXPECT_EQ(report.cancelled_pending, 0);
  EXPECT_EQ(report.finalized, 0);
  EXPECT_FALSE(service.engine_config().cancellations->shutdown_requested());
  EXPECT_EQ(task_state(settings, task), std::make_pair(std::string("pending"), true));
  // The lock went with the stop.
  EXPECT_TRUE(core::platform::try_single_instance_lock(settings.data_dir()));
  ::close(listener);
}

TEST(ApplicationHost, AStopRequestBeforeTheStartEndsItBeforeAnyStep) {
  testing::TestSettings settings;
  testing::TempDir work;
  const auto task = add_waiting_task(settings, work);
  HostOptions options;
  options.settings = *settings;
  options.port = 0;
  ApplicationHost service(options);
  ASSERT_TRUE(service.acquire_instance());
  EXPECT_TRUE(service.interrupt_start());
  EXPECT_THROW(service.start(), StartInterrupted);
  EXPECT_TRUE(service.url().empty()) << "the server was started";
  service.stop();
  EXPECT_EQ(task_state(settings, task), std::make_pair(std::string("pending"), true));
}

// `corvane serve` over the data folder, its environment plus `env`; the outcome once it ended
// within `limit` (killed after it otherwise).
core::ProcessOutcome run_serve(const std::filesystem::path& data, int port,
                               std::chrono::milliseconds limit = 40s,
                               const std::function<void(core::ChildProcess&)>& meanwhile = {}) {
  core::ProcessCommand command;
  command.argv = {CORVANE_BINARY, "serve", "--port", std::to_string(port)};
  auto env = core::current_environment();
  env["APP_DATA_DIR"] = data.string();
  command.environment = std::move(env);
  core::ChildProcess child(command);
  if (meanwhile) meanwhile(child);
  core::ProcessLimits limits;
  limits.timeout = limit;
  return child.wait(limits);
}

// How many lines of the log hold `text`.
int log_lines_with(const std::filesystem::path& log, const std::string& text) {
  std::ifstream in(log);
  int count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
  return count;
}

// Waits until the log holds more than `before` lines with `text`.
bool wait_for_log_line(const std::filesystem::path& log, const std::string& text, std::chrono::milliseconds wait,
                       int before = 0) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (log_lines_with(log, text) <= before) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A start-up that fails, or that SIGTERM interrupts, ends the program without touching the task a
// previous run left waiting; the next start that succeeds runs it.
TEST(ApplicationHostStartUp, AFailedOrInterruptedStartLeavesWaitingTasksToTheNextStart) {
  testing::TestSettings settings;
  testing::TempDir work;
  const auto task = add_waiting_task(settings, work);
  const auto data = settings.data_dir();
  const auto db = settings->DATABASE_PATH;
  const auto log = settings->APP_LOG_FILE;

  struct Case {
    std::string name;
    int status;
    std::string error;  // on standard error
    std::function<core::ProcessOutcome()> run;
  };
  const Case cases[] = {
      {"the port is taken", 1, "web service not ready",
       [&] {
         int port = 0;
         const int listener = testing::listen_loopback(port);
         auto outcome = run_serve(data, port);
         ::close(listener);
         return outcome;
       }},
      {"the task store cannot be brought up to date", 1, "there is already a table named",
       [&] {
         // An object where the store's index must go: every start fails until it is gone.
         store::Connection(db).exec(
             "DROP INDEX ix_checker_task_created_at; CREATE VIEW ix_checker_task_created_at AS SELECT 1");
         auto outcome = run_serve(data, testing::free_loopback_port());
         store::Connection(db).exec("DROP VIEW ix_checker_task_created_at");
         return outcome;
       }},
      {"SIGTERM while the task store is busy", 0, "",
       [&] {
         // Another program holds the store's write lock: the start-up waits there for it.
         std::optional<store::Connection> holder(std::in_place, db);
         std::optional<store::Transaction> busy(std::in_place, *holder);
         const int starts_before = log_lines_with(log, "web service starting");
         return run_serve(data, testing::free_loopback_port(), 40s, [&](core::ChildProcess& child) {
           EXPECT_TRUE(wait_for_log_line(log, "web service starting", 20s, starts_before));
           ::kill(child.pid(), SIGTERM);
           std::this_thread::sleep_for(300ms);
           busy.reset();
           holder.reset();
         });
       }},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = c.run();
    EXPECT_FALSE(outcome.timed_out) << c.name;
    EXPECT_EQ(outcome.status_code(), c.status) << c.name << ": " << outcome.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.name;
    EXPECT_EQ(outcome.out.find("serving at"), std::string::npos) << c.name << ": " << outcome.out;
    if (!c.error.empty()) {
      EXPECT_NE(outcome.err.find(c.error), std::string::npos) << c.name << ": " << outcome.err;
    }
    EXPECT_EQ(task_state(settings, task), std::make_pair(std::string("pending"), true)) << c.name;
  }
  EXPECT_EQ(log_lines_with(log, "start-up interrupted by a stop request"), 1);

  // The next start runs it.
  std::string status;
  const auto outcome = run_serve(data, testing::free_loopback_port(), 60s, [&](core::ChildProcess& child) {
    const auto line = child.read_line(30s);
    EXPECT_EQ(line.value_or("").rfind("Corvane is serving at ", 0), 0u) << line.value_or("(nothing)");
    for (int i = 0; i < 300 && status != "success" && status != "failed"; ++i) {
      std::this_thread::sleep_for(100ms);
      store::Session session(db);
      status = model::to_text(session.get_task(task.id).value().status);
    }
    ::kill(child.pid(), SIGTERM);
  });
  EXPECT_EQ(status, "success");
  EXPECT_EQ(outcome.status_code(), 0) << outcome.err;
}

// Only a lock that another copy holds is "already running"; any other failure to take it is
// named, and the program ends with an error.
TEST(ApplicationHostStartUp, ALockErrorIsNamedAndNotTakenForASecondCopy) {
  testing::TempDir data;
  const auto lock_file = data / core::platform::kInstanceLockFileName;
  std::filesystem::create_directories(lock_file);  // a lock file that cannot be opened for writing
  const auto result =
      testing::run_corvane({"serve", "--port", std::to_string(testing::free_loopback_port())},
                           {{"APP_DATA_DIR", data.path().string()}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "cannot lock " + lock_file.string() + ": Is a directory\n");
  EXPECT_TRUE(result.out.empty()) << result.out;
}

}  // namespace
}  // namespace corvane::host
