/*
 * Exercises TaskService against a real TaskQueue and a store whose tables SetUp creates. The first
 * test checks two things. create alone writes a pending row with no queue entry. create_and_submit
 * leaves exactly one waiting entry, and that entry's id is on both the stored row and the returned
 * task. The second test adds an SQLite trigger that aborts any write of a non-null queue id. It
 * then checks that the entry is revoked, the row ended failed with the queue-state summary, and
 * the task flagged in the cancellation state.
 */
#include "engine/task_service.h"

#include <gtest/gtest.h>

#include "core/cancellation.h"
#include "engine/task_queue.h"
#include "store/sqlite_db.h"
#include "support/test_support.h"

namespace corvane::engine {
namespace {

// The service with a queue of its own: entries and revocations must
// reach the queue it was given.
class TaskServiceWithQueue : public ::testing::Test {
 protected:
  // Runs before each test, so stored() and the service find the task table in place.
  void SetUp() override { store::init_db(settings_->DATABASE_PATH); }

  // Reads the row back through a fresh session, so what is checked is what was committed; value()
  // throws when the row does not exist.
  store::CheckerTask stored(const std::string& id) {
    store::Session session(settings_->DATABASE_PATH);
    return session.get_task(id).value();
  }

  testing::TestSettings settings_;
  // Declared before queue_, so the folder exists before the queue opens its file inside it.
  testing::TempDir queue_dir_;
  TaskQueue queue_{queue_dir_ / "queue.db", "service-test"};
  const NewTaskRequest request_{"/data/m.enc", "/data/set", true};
};

TEST_F(TaskServiceWithQueue, CreatesTheRowAndSubmitsItToTheGivenQueue) {
  const auto own = TaskService::create(settings_->DATABASE_PATH, request_);
  // create on its own must not enqueue anything.
  EXPECT_TRUE(queue_.waiting().empty());  // a task its caller runs itself has no entry
  EXPECT_EQ(stored(own.id).status, model::TaskStatus::PENDING);
  EXPECT_FALSE(stored(own.id).queue_task_id);

  const auto task = TaskService(settings_.engine(), queue_).create_and_submit(request_);
  const auto row = stored(task.id);
  EXPECT_EQ(row.config_path, request_.config_path);
  EXPECT_EQ(row.dataset_path, request_.dataset_path);
  EXPECT_TRUE(row.use_crypto);
  EXPECT_EQ(row.status, model::TaskStatus::PENDING);
  EXPECT_EQ(row.progress, 0);
  const auto waiting = queue_.waiting();
  ASSERT_EQ(waiting.size(), 1u);
  // The id must reach both the stored row and the returned task, so the answer reflects the row
  // after the queue id was written.
  EXPECT_EQ(row.queue_task_id, waiting[0].id);
  EXPECT_EQ(task.queue_task_id, waiting[0].id);
  EXPECT_EQ(waiting[0].task_id, task.id);
  EXPECT_EQ(waiting[0].config_path, request_.config_path);
  EXPECT_EQ(waiting[0].dataset_path, request_.dataset_path);
}

TEST_F(TaskServiceWithQueue, RevokesTheEntryFromTheGivenQueueWhenItsIdCannotBeStored) {
  // A plain connection outside any Session, used only to install the trigger on the store's file.
  store::Connection raw(settings_.data_dir() / "checker.db");
  // The trigger fires only when a non-null id is written, so storing the entry id fails while the
  // later update that ends the row failed still goes through.
  raw.exec("CREATE TRIGGER refuse_queue_id BEFORE UPDATE OF queue_task_id ON checker_task "
           "WHEN NEW.queue_task_id IS NOT NULL BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  try {
    TaskService(settings_.engine(), queue_).create_and_submit(request_);
    FAIL() << "the hand-over should have broken";
  } catch (const TaskSubmitError& e) {
    EXPECT_EQ(e.step(), TaskSubmitError::Step::QUEUE_STATE);
  }
  // The revoked entry must be gone from the queue the service was given.
  EXPECT_TRUE(queue_.waiting().empty());
  store::Session session(settings_->DATABASE_PATH);
  const auto rows = session.list_tasks(10, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, model::TaskStatus::FAILED);
  EXPECT_EQ(rows[0].summary, "task queue state could not be persisted");
  // The flag stays in the test settings' cancellation state after the call has thrown.
  EXPECT_TRUE(settings_.cancellations().is_requested(rows[0].id));
}

}  // namespace
}  // namespace corvane::engine
