/*
 * A queue of task entries kept in one SQLite table, where rows move from 'waiting' to 'taken' or
 * 'revoked' and each TaskQueue object filters them by its queue name. The queue object and its one
 * consumer thread share a State that holds the connection with its mutex and the wake, stop and
 * done flags with theirs. enqueue inserts a row and then raises the wake flag. The consumer clears
 * that flag, takes the oldest waiting row, and runs the runner outside every lock; when it finds
 * nothing it waits for a wake, a stop or the poll interval. start_consumer, stop_consumer,
 * wait_consumer and the destructor coordinate through the done flag, which the loop sets only as
 * it leaves.
 */
#include "engine/task_queue.h"

#include <condition_variable>
#include <stdexcept>
#include <utility>

#include "core/logging.h"
#include "core/platform/platform.h"
#include "core/time_util.h"
#include "store/sqlite_db.h"
#include "store/task_store.h"

namespace corvane::engine {

namespace {

// How often an idle consumer looks for entries enqueued by another process; entries enqueued
// through this object wake it at once.
constexpr std::chrono::milliseconds kPollInterval{500};
// How long the destructor lets a stopping consumer end before detaching it.
constexpr std::chrono::milliseconds kDestructorGrace{200};

// seq AUTOINCREMENT fixes the enqueue order, and the index covers the WHERE and ORDER BY of
// take_next and waiting(). IF NOT EXISTS lets reopening a file keep its rows, and the CHECK allows
// no state beyond the three.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS queue_entry (\n"
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  id TEXT NOT NULL UNIQUE,\n"
    "  queue TEXT NOT NULL,\n"
    "  task_id TEXT NOT NULL,\n"
    "  config_path TEXT NOT NULL,\n"
    "  dataset_path TEXT NOT NULL,\n"
    "  state TEXT NOT NULL DEFAULT 'waiting' CHECK (state IN ('waiting', 'taken', 'revoked')),\n"
    "  enqueued_at TEXT NOT NULL,\n"
    "  taken_at TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS ix_queue_entry_queue_state_seq ON queue_entry (queue, state, seq);";

// Column order matters: read_entry reads these as indexes 0–3, and take_next, which puts seq
// first, reads them as 1–4.
constexpr const char* kEntryColumns = "id, task_id, config_path, dataset_path";

QueueEntry read_entry(const store::Statement& s) {
  return QueueEntry{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3)};
}

// Creates missing parent folders (the test's "sub" directory, for example), turns on WAL and
// applies the schema; on an existing file the schema statements change nothing.
store::Connection open_queue_file(const std::filesystem::path& file) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  store::Connection conn(file);
  conn.enable_wal();
  conn.exec(kSchema);
  return conn;
}

}  // namespace

// done starts true, so wait_consumer on a queue whose consumer was never started returns true at
// once.
struct TaskQueue::State {
  State(const std::filesystem::path& file, std::string queue_name)
      : name(std::move(queue_name)),
        db(open_queue_file(file)),
        log(core::get_logger("corvane.engine.task_queue")) {}

  const std::string name;

  // A single connection serves every caller in this process, and each method holds this mutex for
  // all of its statements.
  std::mutex db_mutex;  // guards db
  store::Connection db;

  // The consumer clears wake before each take, so an enqueue made while it takes or runs an entry
  // leaves wake set and the wait that follows returns at once.
  std::mutex wake_mutex;            // guards wake, stop, done
  std::condition_variable wake_cv;  // signalled on wake or stop
  std::condition_variable done_cv;  // signalled when done
  bool wake = false;
  bool stop = false;
  bool done = true;

  std::shared_ptr<spdlog::logger> log;

  bool stopping() {
    std::lock_guard lock(wake_mutex);
    return stop;
  }

  // With waits of seq 1 (waiting), 2 (revoked) and 3 (waiting), a call returns seq 1 and marks it
  // taken; the next returns 3; then nullopt. The empty case still commits, which ends the
  // transaction.
  std::optional<QueueEntry> take_next() {
    std::lock_guard lock(db_mutex);
    // BEGIN IMMEDIATE makes select-and-mark one step for every process using the file.
    store::Transaction tx(db);
    auto select = db.prepare(std::string("SELECT seq, ") + kEntryColumns +
                             " FROM queue_entry WHERE queue = ? AND state = 'waiting' ORDER BY seq LIMIT 1");
    select.bind(1, name);
    if (!select.step()) {
      tx.commit();
      return std::nullopt;
    }
    const std::int64_t seq = select.column_int(0);
    QueueEntry entry{select.column_text(1), select.column_text(2), select.column_text(3),
                     select.column_text(4)};
    select.reset();
    auto mark = db.prepare("UPDATE queue_entry SET state = 'taken', taken_at = ? WHERE seq = ?");
    mark.bind_all(store::db_timestamp(core::utc_now()), seq).run();
    tx.commit();
    return entry;
  }

  // Returns an entry taken by a consumer that was told to stop before running it.
  void put_back(const std::string& id) {
    std::lock_guard lock(db_mutex);
    auto stmt = db.prepare(
        "UPDATE queue_entry SET state = 'waiting', taken_at = NULL WHERE id = ? AND state = 'taken'");
    stmt.bind(1, id).run();
  }
};

TaskQueue::TaskQueue(std::filesystem::path file, std::string name)
    : state_(std::make_shared<State>(file, std::move(name))) {}

// If the consumer has not set done within the grace period, it is still inside the runner.
// Detaching lets the destructor return, and the copy of state_ captured by the thread's lambda
// keeps State alive.
TaskQueue::~TaskQueue() {
  stop_consumer();
  if (wait_consumer(kDestructorGrace)) return;
  std::lock_guard lock(consumer_mutex_);
  if (consumer_.joinable()) {
    state_->log->warn("queue consumer still running an entry; detaching it");
    consumer_.detach();  // the thread keeps the shared state alive until it ends
  }
}

// The row is written and the db lock released before wake is raised, so a consumer woken by it
// finds the row. A consumer in another process has no access to this condition variable and sees
// the row at its next poll.
std::string TaskQueue::enqueue(const std::string& task_id, const std::string& config_path,
                               const std::string& dataset_path) {
  const std::string id = store::new_uuid();
  {
    std::lock_guard lock(state_->db_mutex);
    auto stmt = state_->db.prepare(
        "INSERT INTO queue_entry (id, queue, task_id, config_path, dataset_path, state, enqueued_at) "
        "VALUES (?, ?, ?, ?, ?, 'waiting', ?)");
    stmt.bind_all(id, state_->name, task_id, config_path, dataset_path, store::db_timestamp(core::utc_now()))
        .run();
  }
  {
    std::lock_guard lock(state_->wake_mutex);
    state_->wake = true;
  }
  state_->wake_cv.notify_all();
  return id;
}

std::vector<QueueEntry> TaskQueue::waiting() const {
  std::lock_guard lock(state_->db_mutex);
  auto stmt = state_->db.prepare(std::string("SELECT ") + kEntryColumns +
                                 " FROM queue_entry WHERE queue = ? AND state = 'waiting' ORDER BY seq");
  stmt.bind(1, state_->name);
  std::vector<QueueEntry> entries;
  while (stmt.step()) entries.push_back(read_entry(stmt));
  return entries;
}

// Only a waiting entry of this queue changes; a taken, revoked, unknown or other-queue id touches
// no row, and changes() of 0 gives false.
bool TaskQueue::revoke(const std::string& entry_id) {
  std::lock_guard lock(state_->db_mutex);
  auto stmt = state_->db.prepare(
      "UPDATE queue_entry SET state = 'revoked' WHERE id = ? AND queue = ? AND state = 'waiting'");
  stmt.bind_all(entry_id, state_->name).run();
  return state_->db.changes() > 0;
}

std::optional<QueueEntry> TaskQueue::take_next() { return state_->take_next(); }

// A thread that has not set done blocks a second start. One that has ended must be joined before
// consumer_ is assigned again, because assigning to a joinable std::thread terminates the program.
// Clearing stop keeps an earlier stop_consumer from ending the new loop.
void TaskQueue::start_consumer(std::function<void(const QueueEntry&)> runner) {
  std::lock_guard consumer_lock(consumer_mutex_);
  {
    std::lock_guard lock(state_->wake_mutex);
    if (consumer_.joinable() && !state_->done)
      throw std::logic_error("the queue consumer is already running");
  }
  if (consumer_.joinable()) consumer_.join();  // an earlier consumer that has ended
  {
    std::lock_guard lock(state_->wake_mutex);
    state_->stop = false;
    state_->done = false;
  }
  consumer_ = std::thread([state = state_, run = std::move(runner)] { consume_loop(state, run); });
}

// The flag is set under the mutex before the notify, so a consumer between its predicate check and
// its wait cannot miss it.
void TaskQueue::stop_consumer() {
  {
    std::lock_guard lock(state_->wake_mutex);
    state_->stop = true;
  }
  state_->wake_cv.notify_all();
}

// On timeout the thread is left untouched. Once done is set the loop has ended, so the join
// returns quickly; a second call finds nothing joinable and still returns true.
bool TaskQueue::wait_consumer(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(state_->wake_mutex);
    if (!state_->done_cv.wait_for(lock, timeout, [&] { return state_->done; })) return false;
  }
  std::lock_guard consumer_lock(consumer_mutex_);
  if (consumer_.joinable()) consumer_.join();  // it has left its loop; only the return remains
  return true;
}

void TaskQueue::consume_loop(const std::shared_ptr<State>& state,
                             const std::function<void(const QueueEntry&)>& runner) {
  auto& log = *state->log;
  // Checks run in the background: the request threads of the API answer first when both want the
  // processor.
  core::platform::lower_current_thread_priority();
  log.info("queue consumer started");
  for (;;) {
    {
      std::lock_guard lock(state->wake_mutex);
      if (state->stop) break;
      state->wake = false;  // an enqueue from here on wakes the wait below
    }
    std::optional<QueueEntry> entry;
    try {
      // When taking fails, the error is logged and entry stays empty, so the loop waits and tries
      // again after a wake or a poll.
      entry = state->take_next();
    } catch (const std::exception& e) {
      log.error("failed to take the next queue entry: {}", e.what());
    }
    if (entry) {
      // The stop check comes after the take, so an entry taken just as stop is set goes back to
      // waiting rather than running.
      if (state->stopping()) {
        // Told to stop while taking it: leave the entry for the next start.
        try {
          state->put_back(entry->id);
        } catch (const std::exception& e) {
          log.error("failed to return queue entry {}: {}", entry->id, e.what());
        }
        break;
      }
      log.info("queue entry {} taken (task {})", entry->id, entry->task_id);
      try {
        runner(*entry);
      } catch (const std::exception& e) {
        log.error("queue entry {} (task {}) failed: {}", entry->id, entry->task_id, e.what());
      } catch (...) {
        log.error("queue entry {} (task {}) failed with an unknown error", entry->id, entry->task_id);
      }
      // After a run the loop takes the next entry without waiting, which drains a backlog one
      // entry after another.
      continue;
    }
    std::unique_lock lock(state->wake_mutex);
    // The predicate returns at once on wake or stop. Otherwise the wait ends after kPollInterval,
    // and the next take sees rows written by other connections.
    state->wake_cv.wait_for(lock, kPollInterval, [&] { return state->wake || state->stop; });
  }
  log.info("queue consumer stopped");
  {
    std::lock_guard lock(state->wake_mutex);
    // done is set only after the loop ends, so wait_consumer and start_consumer treat the thread
    // as running until this point.
    state->done = true;
  }
  state->done_cv.notify_all();
}

}  // namespace corvane::engine
