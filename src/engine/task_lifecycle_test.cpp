/*
 * Tests the lifecycle against a real task database and queue file created per test. The fixture
 * opens the queue and lifecycle only on first use, so a test can enqueue, close the queue and
 * reopen it as a later start would. Cases cover failure truncation, startup reconciliation, the
 * two shutdown steps, the consumer running the pipeline, and a check process killed mid-run.
 */
#include "engine/task_lifecycle.h"

#include <signal.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/cancellation.h"
#include "core/process.h"
#include "core/settings.h"
#include "engine/task_failure.h"
#include "store/task_store.h"
#include "support/test_support.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TaskLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from an initialised database at the settings' path.
    store::init_db(settings_->DATABASE_PATH);
  }
  void TearDown() override { close_queue(); }

  // The lifecycle over the test's own queue file, opened on first use.
  engine::TaskLifecycle& lifecycle() {
    // The lifecycle keeps a reference to the queue, so the queue is built first. close_queue
    // resets the lifecycle before the queue for the same reason.
    if (!queue_) {
      queue_.emplace(settings_->QUEUE_DB_PATH, "corvane");
      tasks_.emplace(settings_.engine(), *queue_);
    }
    return *tasks_;
  }
  void close_queue() {
    tasks_.reset();
    queue_.reset();
  }

  // Inserts and commits a task row in its own session, so lifecycle sessions see it.
  std::string add_task(const std::string& status, std::optional<std::string> queue_task_id = std::nullopt) {
    store::Session session(settings_->DATABASE_PATH);
    store::CheckerTask task;
    task.config_path = "m.json";
    task.dataset_path = "data";
    task.status = model::enum_from_text<model::TaskStatus>(status);
    task.queue_task_id = std::move(queue_task_id);
    const auto id = session.insert_task(task).id;
    session.commit();
    return id;
  }

  store::CheckerTask task(const std::string& id) {
    store::Session session(settings_->DATABASE_PATH);
    return session.get_task(id).value();
  }

  std::vector<store::CheckerTaskEvent> events(const std::string& id) {
    store::Session session(settings_->DATABASE_PATH);
    return session.events(id);
  }

  testing::TestSettings settings_;
  std::optional<engine::TaskQueue> queue_;
  // Qualified as engine:: because the fixture class itself is named TaskLifecycle.
  std::optional<engine::TaskLifecycle> tasks_;
};

TEST_F(TaskLifecycle, MarkTaskFailedWritesTheFailedStateAndItsEvent) {
  const auto id = add_task("running", "entry-1");
  {
    store::Session session(settings_->DATABASE_PATH);
    // Gives the row a progress detail, so the test can check that failing clears it.
    session.update_task_progress(id, 40, std::string(R"({"check_code": "scale"})"));
    session.commit();
  }
  // 995 ASCII characters plus 24 multi-byte characters make 1019 characters. The summary keeps the
  // first 1000: 995 x plus 5 of the others. The event keeps 300, all x, which shows truncation
  // counts characters, not bytes.
  const std::string reason = std::string(995, 'x') + "错误错误错误错误错误错误错误错误";
  store::Session session(settings_->DATABASE_PATH);
  EXPECT_TRUE(mark_task_failed(session, id, reason));
  // An unknown task id returns false and writes nothing, so only one event appears below.
  EXPECT_FALSE(mark_task_failed(session, "no-such-task", reason));
  session.commit();
  const auto row = task(id);
  EXPECT_EQ(row.status, model::TaskStatus::FAILED);
  EXPECT_EQ(row.progress, 100);
  EXPECT_FALSE(row.progress_detail_json);
  EXPECT_EQ(row.summary, std::string(995, 'x') + "错误错误错");  // 1000 characters
  EXPECT_TRUE(row.finished_at);
  // The queue id written earlier survives, because failing writes only its own columns.
  EXPECT_EQ(row.queue_task_id, "entry-1");
  const auto written = events(id);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].event_type, "task_failed");
  EXPECT_EQ(written[0].event_message, std::string(300, 'x'));
  EXPECT_EQ(written[0].progress_after, 100);
}

TEST_F(TaskLifecycle, StartupReconciliationKeepsOnlyQueuedPendingTasks) {
  const auto running = add_task("running");
  const auto queued = add_task("pending", "stale-entry-id");
  // Pending with a stored id that no waiting entry has, so reconciliation treats it as an orphan.
  const auto orphan = add_task("pending", "gone");
  const auto done = add_task("success");
  // Only queued gets a real entry; its row still holds the stale id, which reconciliation
  // replaces.
  const auto entry = lifecycle().run_checker_task(queued, "m.json", "data");

  // running and orphan are failed; queued stays pending and done is not active, so the count is 2.
  EXPECT_EQ(lifecycle().reconcile_startup_tasks(kStartupSummary), 2);
  for (const auto& id : {running, orphan}) {
    const auto row = task(id);
    EXPECT_EQ(row.status, model::TaskStatus::FAILED);
    EXPECT_EQ(row.progress, 100);
    EXPECT_EQ(row.summary, kStartupSummary);
    EXPECT_TRUE(row.finished_at);
    ASSERT_EQ(events(id).size(), 1u);
    EXPECT_EQ(events(id)[0].event_type, "task_failed");
    EXPECT_EQ(events(id)[0].event_message, kStartupSummary);
    EXPECT_EQ(events(id)[0].progress_after, 100);
  }
  EXPECT_EQ(task(queued).status, model::TaskStatus::PENDING);
  EXPECT_EQ(task(queued).queue_task_id, entry);
  EXPECT_EQ(task(done).status, model::TaskStatus::SUCCESS);
  EXPECT_EQ(lifecycle().pending_checker_queue_tasks(), (std::map<std::string, std::string>{{queued, entry}}));
}

TEST_F(TaskLifecycle, ShutdownFailsPendingTasksAndFlagsTheRunningOne) {
  const auto running = add_task("running");
  const auto first = add_task("pending");
  const auto second = add_task("pending");
  const auto first_entry = lifecycle().run_checker_task(first, "m.json", "data");
  {
    store::Session session(settings_->DATABASE_PATH);
    session.update_task_queue_id(first, first_entry);
    session.commit();
  }
  // This task is found only through the waiting map, since its row has no queue id.
  lifecycle().run_checker_task(second, "m.json", "data");  // its row never learnt the entry id

  // Both pending tasks are revoked and failed. The running one is only flagged, so the count is 2
  // and it stays RUNNING.
  EXPECT_EQ(lifecycle().request_application_shutdown(kShutdownSummary), 2);
  EXPECT_TRUE(settings_.cancellations().shutdown_requested());
  EXPECT_TRUE(lifecycle().queue().waiting().empty());
  EXPECT_EQ(task(first).status, model::TaskStatus::FAILED);
  EXPECT_EQ(task(second).summary, kShutdownSummary);
  EXPECT_EQ(task(running).status, model::TaskStatus::RUNNING);

  // The second shutdown step fails the one task left active; a repeat finds none.
  EXPECT_EQ(lifecycle().finalize_interrupted_tasks(kShutdownSummary), 1);
  EXPECT_EQ(task(running).status, model::TaskStatus::FAILED);
  EXPECT_EQ(events(running).back().event_message, kShutdownSummary);
  EXPECT_EQ(lifecycle().finalize_interrupted_tasks(kShutdownSummary), 0);

  lifecycle().revoke_queue_task("");                  // nothing to do
  lifecycle().revoke_queue_task("no-such-entry-id");  // logged, never raised
}

TEST_F(TaskLifecycle, ConsumerRunsQueuedTasksThroughThePipeline) {
  testing::TempDir work;
  testing::write_file(work / "data" / "a.txt", "abc");
  testing::write_file(work / "m.json", testing::manifest_json());
  const auto id = add_task("pending");
  lifecycle().start_checker_consumer();
  lifecycle().run_checker_task(id, (work / "m.json").string(), (work / "data").string());
  // Polls for up to 200 × 25 ms, about five seconds, for the consumer to finish the run.
  for (int i = 0; i < 200 && task(id).status != model::TaskStatus::SUCCESS; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(task(id).status, model::TaskStatus::SUCCESS);
  EXPECT_TRUE(lifecycle().queue().waiting().empty());
}

// A check killed mid-run leaves its task "running"; the next start fails it, and entries still
// waiting in the queue file are kept.
TEST_F(TaskLifecycle, KilledCheckIsReconciledAtTheNextStart) {
  testing::TempDir work;
  const auto dataset = work / "big";
  fs::create_directories(dataset);
  for (int i = 0; i < 12; ++i) {
    const auto file = dataset / (std::string("f").append(std::to_string(i)));
    testing::write_file(file, "");
    // Each file is 256 MiB (256 << 20 bytes), 3 GiB in all, so the check runs long enough to be
    // killed mid-run.
    fs::resize_file(file, std::uintmax_t{256} << 20);  // sparse: costs no disk, still read in full
  }
  testing::write_file(work / "m.json", testing::manifest_json({{"data_scale", "{\"min\": 0, \"max\": 1000000}"}}));
  const auto waiting_task = add_task("pending");
  // The entry is written to the queue file, then the queue is closed, so the reconciliation below
  // reopens it the way a fresh start would.
  const auto entry = lifecycle().run_checker_task(waiting_task, "m.json", "data");
  close_queue();

  auto environment = core::current_environment();
  // APP_DATA_DIR points the child at the test's data directory, so it writes to the same task
  // database this test reads.
  environment["APP_DATA_DIR"] = settings_.data_dir().string();
  core::ChildProcess child({{CORVANE_BINARY, "check", (work / "m.json").string(), dataset.string()},
                            environment,
                            "",
                            core::OutputMode::DISCARD,
                            core::OutputMode::DISCARD});
  std::string killed_task;
  // Waits up to 2000 × 5 ms for a running task that has progressed and written at least one event,
  // proving the child is inside the run.
  for (int i = 0; i < 2000 && killed_task.empty(); ++i) {
    store::Session session(settings_->DATABASE_PATH);
    for (const auto& t : session.active_tasks())
      if (t.status == model::TaskStatus::RUNNING && t.progress >= 1 && !session.events(t.id).empty()) killed_task = t.id;
    if (killed_task.empty()) std::this_thread::sleep_for(5ms);
  }
  ::kill(child.pid(), SIGKILL);
  const auto ended = child.wait();
  ASSERT_FALSE(killed_task.empty()) << "the check never started";
  ASSERT_EQ(ended.term_signal, SIGKILL) << "the check ended before it was killed";
  EXPECT_EQ(task(killed_task).status, model::TaskStatus::RUNNING);

  // Only the killed task is failed; the pending task keeps its entry from the reopened queue file.
  EXPECT_EQ(lifecycle().reconcile_startup_tasks(kStartupSummary), 1);
  EXPECT_EQ(task(killed_task).status, model::TaskStatus::FAILED);
  EXPECT_EQ(task(killed_task).summary, kStartupSummary);
  EXPECT_EQ(task(waiting_task).status, model::TaskStatus::PENDING);
  EXPECT_EQ(lifecycle().pending_checker_queue_tasks(), (std::map<std::string, std::string>{{waiting_task, entry}}));
}

}  // namespace
}  // namespace corvane::engine
