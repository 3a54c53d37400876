/*
 * Exercises the SQLite task store end to end on throwaway files: init_db's schema creation,
 * migration and idempotence, then Session's row round trips, ordering, text encodings and
 * cross-session behaviour. Each test builds its database inside a TempDir, and the fixture runs
 * init_db in SetUp before any Session opens. The query helper reads through its own Connection, so
 * it shows only what a session has committed; the tests use it to tell committed writes from
 * pending ones. The concurrency tests keep one session holding the write lock to observe lock
 * waits, DatabaseError::is_locked and retry_when_locked's retry callback.
 */
#include "store/task_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "store/lock_retry.h"
#include "support/test_support.h"

namespace corvane::store {
namespace {

using corvane::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono;

// Builds an exact instant from a sys_days calendar date plus the time fields, down to
// microseconds; e.g. ts(2024, 5, 1, 8, 30, 0, 123456) is the instant db_timestamp writes as
// "2024-05-01 08:30:00.123456".
core::Timestamp ts(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  return core::Timestamp{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
                         microseconds{us}};
}

// Every row of one query, each row's columns joined by "|" (NULL as "NULL").
std::vector<std::string> query(const std::filesystem::path& file, const std::string& sql) {
  // A fresh Connection per call, separate from every Session, so rows a session has not yet
  // committed never show up here.
  Connection conn(file);
  auto stmt = conn.prepare(sql);
  std::vector<std::string> rows;
  while (stmt.step()) {
    std::string row;
    for (int c = 0; c < stmt.column_count(); ++c) {
      if (c > 0) row += "|";
      // NULL and an empty text stay distinguishable: NULL prints as the word, while '' leaves
      // nothing between two separators.
      row += stmt.is_null(c) ? "NULL" : stmt.column_text(c);
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> schema_objects(const std::filesystem::path& file) {
  // Every schema object with its SQL text, in a fixed order, so two snapshots compare equal
  // exactly when nothing in the schema changed.
  return query(file, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

// Sets only the two paths. Everything else keeps the struct defaults: status pending, progress 0,
// empty summary, no optionals, and a zero created_at that insert_task replaces with the current
// time.
CheckerTask new_task(const std::string& config = "m.json") {
  CheckerTask t;
  t.config_path = config;
  t.dataset_path = "/data/set";
  return t;
}

class TaskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { init_db(db_); }
  // dir_ is declared before db_, so it is constructed first and db_'s initializer can build on it.
  // The test never creates the "data" directory itself; init_db in SetUp has to.
  TempDir dir_;
  std::filesystem::path db_ = dir_ / "data" / "checker.db";
};

TEST(TaskStoreInit, CreatesTablesAndIndexesOnceAndIsIdempotent) {
  TempDir dir;
  const auto db = dir / "sub" / "checker.db";
  // The "sub" directory does not exist beforehand, so init_db must create it before it opens the
  // file.
  init_db(db);

  EXPECT_EQ(query(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"checker_finding", "checker_issue", "checker_module_result", "checker_task",
                                      "checker_task_event"}));
  // `sql IS NOT NULL` drops SQLite's automatic primary-key indexes, which have no SQL text. What
  // remains are the eight named indexes.
  EXPECT_EQ(
      query(db,
            "SELECT name || ':' || tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
            "ORDER BY name"),
      (std::vector<std::string>{
          "ix_checker_finding_check:checker_finding", "ix_checker_finding_path:checker_finding",
          "ix_checker_issue_task_id:checker_issue", "ix_checker_module_result_task_id:checker_module_result",
          "ix_checker_module_task_created:checker_module_result", "ix_checker_task_created_at:checker_task",
          "ix_checker_task_event_task_created:checker_task_event",
          "ix_checker_task_event_task_id:checker_task_event"}));
  // task_id comes first, then created_at, so a per-task event lookup can use the index both for
  // the filter and for the time ordering.
  EXPECT_EQ(query(db, "SELECT name FROM pragma_index_info('ix_checker_task_event_task_created')"),
            (std::vector<std::string>{"task_id", "created_at"}));
  EXPECT_EQ(query(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  // A row is committed between the two init_db runs. The second run must neither change the schema
  // nor lose that row.
  const auto before = schema_objects(db);
  {
    Session s(db);
    s.insert_task(new_task());
    s.commit();
  }
  init_db(db);
  EXPECT_EQ(schema_objects(db), before);
  EXPECT_EQ(query(db, "SELECT count(*) FROM checker_task"), std::vector<std::string>{"1"});
}

TEST(TaskStoreInit, ColumnsTypesNullabilityAndForeignKeys) {
  TempDir dir;
  const auto db = dir / "checker.db";
  init_db(db);
  // name type notnull pk, in declared order
  const auto columns = [&](const std::string& table) {
    return query(db,
                 "SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + table + "') ORDER BY cid");
  };
  // The fresh table declares every column, manifest_json last. Only id is the primary key, and the
  // struct's optional fields map exactly to the nullable columns.
  EXPECT_EQ(columns("checker_task"),
            (std::vector<std::string>{
                "id|VARCHAR(36)|1|1", "dataset_id|VARCHAR(128)|0|0", "dataset_name|VARCHAR(256)|0|0",
                "config_path|TEXT|1|0", "dataset_path|TEXT|1|0", "queue_task_id|VARCHAR(64)|0|0",
                "use_crypto|BOOLEAN|1|0", "status|VARCHAR(32)|1|0", "progress|INTEGER|1|0",
                "progress_detail_json|TEXT|0|0", "summary|TEXT|1|0", "result_file_path|TEXT|0|0",
                "encrypted_file_path|TEXT|0|0", "created_at|DATETIME|1|0", "started_at|DATETIME|0|0",
                "finished_at|DATETIME|0|0", "manifest_json|TEXT|0|0"}));
  EXPECT_EQ(columns("checker_task_event"),
            (std::vector<std::string>{"id|VARCHAR(36)|1|1", "task_id|VARCHAR(36)|1|0",
                                      "event_type|VARCHAR(64)|1|0", "event_message|TEXT|1|0",
                                      "progress_after|INTEGER|1|0", "created_at|DATETIME|1|0"}));
  EXPECT_EQ(
      columns("checker_module_result"),
      (std::vector<std::string>{"id|VARCHAR(36)|1|1", "task_id|VARCHAR(36)|1|0", "check_code|VARCHAR(64)|1|0",
                                "status|VARCHAR(32)|1|0", "message|TEXT|1|0", "metrics_json|TEXT|1|0",
                                "created_at|DATETIME|1|0"}));
  EXPECT_EQ(columns("checker_issue"),
            (std::vector<std::string>{"id|VARCHAR(36)|1|1", "task_id|VARCHAR(36)|1|0",
                                      "module_result_id|VARCHAR(36)|0|0", "severity|VARCHAR(32)|1|0",
                                      "issue_code|VARCHAR(64)|1|0", "detail|TEXT|1|0", "file_path|TEXT|0|0",
                                      "field_path|TEXT|0|0", "created_at|DATETIME|1|0"}));
  EXPECT_EQ(query(db,
                  "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete FROM sqlite_master m, "
                  "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.name, f.\"from\""),
            (std::vector<std::string>{"checker_issue|module_result_id|checker_module_result|id|NO ACTION",
                                      "checker_issue|task_id|checker_task|id|NO ACTION",
                                      "checker_module_result|task_id|checker_task|id|NO ACTION",
                                      "checker_task_event|task_id|checker_task|id|NO ACTION"}));
}

TEST(TaskStoreInit, MigratesAnOlderFileInPlace) {
  TempDir dir;
  const auto db = dir / "checker.db";
  {
    Connection old(db);
    // Recreates an older file by hand. Only two of the five tables exist, and checker_task lacks
    // use_crypto, progress_detail_json, queue_task_id and manifest_json. The stored timestamps
    // carry zero, one and three fraction digits.
    old.exec(
        "CREATE TABLE checker_task (id VARCHAR(36) NOT NULL PRIMARY KEY, dataset_id VARCHAR(128), "
        "dataset_name VARCHAR(256), config_path TEXT NOT NULL, dataset_path TEXT NOT NULL, "
        "status VARCHAR(32) NOT NULL, progress INTEGER NOT NULL, summary TEXT NOT NULL, result_file_path "
        "TEXT, "
        "encrypted_file_path TEXT, created_at DATETIME NOT NULL, started_at DATETIME, finished_at DATETIME);"
        "CREATE TABLE checker_task_event (id VARCHAR(36) NOT NULL PRIMARY KEY, task_id VARCHAR(36) NOT NULL "
        "REFERENCES checker_task (id), event_type VARCHAR(64) NOT NULL, event_message TEXT NOT NULL, "
        "progress_after INTEGER NOT NULL, created_at DATETIME NOT NULL);"
        "INSERT INTO checker_task VALUES ('old-1', 'ds', 'Old', 'a.json', '/d', 'success', 100, 'done', "
        "'/r.json', "
        "NULL, '2023-01-02 03:04:05', '2023-01-02 03:04:05.5', '2023-01-02 03:05:00.123');"
        "INSERT INTO checker_task_event VALUES ('e-1', 'old-1', 'task_created', '', 0, '2023-01-02 "
        "03:04:05');");
    // A plain Connection keeps SQLite's default rollback journal, so the switch to WAL checked
    // below comes from init_db.
    EXPECT_EQ(query(db, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  }
  init_db(db);

  EXPECT_EQ(query(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // The old table has 13 columns (cid 0 to 12), so cid >= 13 selects exactly the added ones, in
  // the order they are added. use_crypto is added as nullable with default 0, unlike the NOT NULL
  // column of a fresh file.
  EXPECT_EQ(query(db,
                  "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('checker_task') "
                  "WHERE cid >= 13 ORDER BY cid"),
            (std::vector<std::string>{"use_crypto|BOOLEAN|0|0", "progress_detail_json|TEXT|0|NULL",
                                      "queue_task_id|VARCHAR(64)|0|NULL", "manifest_json|TEXT|0|NULL"}));
  // Missing tables come with all their indexes; the existing event table gets the migration's,
  // its task index included.
  EXPECT_EQ(
      query(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
      (std::vector<std::string>{"ix_checker_finding_check", "ix_checker_finding_path", "ix_checker_issue_task_id", "ix_checker_module_result_task_id",
                                "ix_checker_module_task_created", "ix_checker_task_created_at",
                                "ix_checker_task_event_task_created", "ix_checker_task_event_task_id"}));

  Session s(db);
  const auto task = s.get_task("old-1");
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->use_crypto);
  EXPECT_FALSE(task->progress_detail_json);
  EXPECT_FALSE(task->queue_task_id);
  EXPECT_EQ(task->status, model::TaskStatus::SUCCESS);
  // Shorter fractions are read as decimal fractions: ".5" becomes 500000 microseconds, ".123"
  // becomes 123000, and no fraction means zero.
  EXPECT_EQ(task->created_at, ts(2023, 1, 2, 3, 4, 5, 0));
  EXPECT_EQ(task->started_at, ts(2023, 1, 2, 3, 4, 5, 500000));
  EXPECT_EQ(task->finished_at, ts(2023, 1, 2, 3, 5, 0, 123000));
  EXPECT_EQ(s.task_manifest_json("old-1"), std::nullopt);
  ASSERT_EQ(s.events("old-1").size(), 1u);
  // New rows go into the migrated file as usual.
  auto fresh = new_task();
  fresh.use_crypto = true;
  const auto id = s.insert_task(fresh).id;
  s.commit();
  EXPECT_TRUE(s.get_task(id)->use_crypto);

  const auto before = schema_objects(db);
  // A second run on the migrated file adds nothing more.
  init_db(db);
  EXPECT_EQ(schema_objects(db), before);
}

// A file of the previous version has every column but the manifest's figures: they are added, the
// rows kept, and the figures written and read back afterwards.
TEST(TaskStoreInit, AddsTheManifestColumnToAPreviousVersionFile) {
  TempDir dir;
  const auto db = dir / "checker.db";
  init_db(db);
  {
    Connection old(db);
    // Dropping just this one column reproduces a file that already has every other table, index
    // and column.
    old.exec("ALTER TABLE checker_task DROP COLUMN manifest_json");
  }
  std::string id;
  {
    Session s(db);
    // insert_task succeeds on a file without manifest_json, so inserts do not name that column.
    id = s.insert_task(new_task()).id;
    s.commit();
  }
  init_db(db);
  EXPECT_EQ(query(db, "SELECT name FROM pragma_table_info('checker_task') WHERE name = 'manifest_json'"),
            std::vector<std::string>{"manifest_json"});
  Session s(db);
  ASSERT_TRUE(s.get_task(id));
  EXPECT_EQ(s.task_manifest_json(id), std::nullopt);
  s.update_task_manifest(id, R"({"dataset_id": "ds-1"})");
  s.commit();
  EXPECT_EQ(s.task_manifest_json(id), R"({"dataset_id": "ds-1"})");
  // Writing the manifest for an id that matches no row throws DatabaseError rather than doing
  // nothing.
  EXPECT_THROW(s.update_task_manifest("no-such-task", "{}"), DatabaseError);
}

TEST(TaskStoreInit, WithoutSqliteStepsOnlyCreatesTables) {
  TempDir dir;
  const auto db = dir / "checker.db";
  // The false argument skips the SQLite-level steps: all five tables are created, but the journal
  // mode stays at the default, delete.
  init_db(db, false);
  EXPECT_EQ(query(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"),
            std::vector<std::string>{"5"});
  EXPECT_EQ(query(db, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
}

TEST_F(TaskStoreTest, ConnectionPragmas) {
  Session s(db_);
  Statement stmt(s.raw(), "SELECT * FROM pragma_busy_timeout, pragma_foreign_keys, pragma_synchronous");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_int(0), 5000);
  EXPECT_EQ(stmt.column_int(1), 1);
  EXPECT_EQ(stmt.column_int(2), 1);  // NORMAL
}

TEST_F(TaskStoreTest, RowsRoundTripWithAllFieldsAndNulls) {
  Session s(db_);
  CheckerTask full = new_task("full.json.enc");
  full.dataset_id = "ds-1";
  // Non-ASCII UTF-8 text must come back unchanged.
  full.dataset_name = "名字";
  full.queue_task_id = "q-1";
  full.use_crypto = true;
  full.status = model::TaskStatus::RUNNING;
  full.progress = 42;
  full.progress_detail_json = R"({"stage": "scale"})";
  full.summary = "half way";
  full.result_file_path = "/out/r.json";
  full.encrypted_file_path = "/out/r.enc";
  full.created_at = ts(2024, 5, 1, 8, 30, 0, 123456);
  full.started_at = ts(2024, 5, 1, 8, 30, 1, 0);
  // One microsecond past the minute checks that the stored text keeps full microsecond precision.
  full.finished_at = ts(2024, 5, 1, 8, 31, 0, 1);
  const auto inserted = s.insert_task(full);
  // A generated id has the 36-character UUID form.
  EXPECT_EQ(inserted.id.size(), 36u);
  full.id = inserted.id;

  const auto minimal = s.insert_task(new_task());
  s.commit();

  const auto got = s.get_task(full.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dataset_id, full.dataset_id);
  EXPECT_EQ(got->dataset_name, full.dataset_name);
  EXPECT_EQ(got->config_path, full.config_path);
  EXPECT_EQ(got->queue_task_id, full.queue_task_id);
  EXPECT_TRUE(got->use_crypto);
  EXPECT_EQ(got->status, model::TaskStatus::RUNNING);
  EXPECT_EQ(got->progress, 42);
  EXPECT_EQ(got->progress_detail_json, full.progress_detail_json);
  EXPECT_EQ(got->summary, "half way");
  EXPECT_EQ(got->result_file_path, full.result_file_path);
  EXPECT_EQ(got->encrypted_file_path, full.encrypted_file_path);
  EXPECT_EQ(got->created_at, full.created_at);
  EXPECT_EQ(got->started_at, full.started_at);
  EXPECT_EQ(got->finished_at, full.finished_at);

  const auto min = s.get_task(minimal.id);
  ASSERT_TRUE(min);
  EXPECT_EQ(min->status, model::TaskStatus::PENDING);
  EXPECT_EQ(min->progress, 0);
  EXPECT_FALSE(min->use_crypto);
  EXPECT_FALSE(min->dataset_id || min->started_at || min->finished_at || min->progress_detail_json);
  // A zero created_at is replaced on insert with the current time. The 60-second bound only limits
  // how long the test may take.
  EXPECT_NE(min->created_at, core::Timestamp{});
  EXPECT_LE(duration_cast<seconds>(core::utc_now() - min->created_at).count(), 60);
  EXPECT_FALSE(s.get_task("no-such-id"));

  // update writes every column but id and created_at, including back to null
  auto changed = *got;
  changed.status = model::TaskStatus::SUCCESS;
  changed.progress = 100;
  changed.progress_detail_json.reset();
  changed.started_at.reset();
  changed.created_at = ts(2000, 1, 1, 0, 0, 0, 0);
  s.update_task(changed);
  s.commit();
  const auto after = s.get_task(full.id);
  EXPECT_EQ(after->status, model::TaskStatus::SUCCESS);
  EXPECT_EQ(after->progress, 100);
  EXPECT_FALSE(after->progress_detail_json);
  EXPECT_FALSE(after->started_at);
  EXPECT_EQ(after->created_at, full.created_at);
  CheckerTask missing = new_task();
  missing.id = "no-such-id";
  // Updates require a matching row: a missing id throws DatabaseError instead of silently changing
  // nothing.
  EXPECT_THROW(s.update_task(missing), DatabaseError);
  EXPECT_THROW(s.update_task_progress("no-such-id", 1, std::nullopt), DatabaseError);
  // Ends any write transaction the failed updates left open. While s held it, the other session's
  // write below would wait for the lock.
  s.rollback();

  // partial updates leave the other columns alone, even when another session changed them
  {
    Session other(db_);
    auto by_other = *other.get_task(full.id);
    by_other.status = model::TaskStatus::FAILED;
    other.update_task(by_other);
    other.commit();
  }
  s.update_task_progress(full.id, 55, R"({"stage": "modality"})");
  // update_task_dataset writes both columns it is given, so passing no name clears dataset_name to
  // null.
  s.update_task_dataset(full.id, "ds-2", std::nullopt);
  s.commit();
  const auto partial = s.get_task(full.id);
  EXPECT_EQ(partial->status, model::TaskStatus::FAILED);
  EXPECT_EQ(partial->progress, 55);
  EXPECT_EQ(partial->progress_detail_json, R"({"stage": "modality"})");
  EXPECT_EQ(partial->dataset_id, "ds-2");
  EXPECT_FALSE(partial->dataset_name);
  EXPECT_EQ(partial->summary, "half way");

  // module results and issues, with optional columns null and set
  const auto mr = s.add_module_result(full.id, "scale", "pass", "", "{}");
  CheckerIssue issue;
  issue.task_id = full.id;
  issue.module_result_id = mr.id;
  issue.severity = "error";
  issue.issue_code = "file_corrupted";
  issue.detail = "bad";
  issue.file_path = "a/b.jpg";
  s.add_issue(issue);
  CheckerIssue loose;
  loose.task_id = full.id;
  loose.severity = "warning";
  loose.issue_code = "x";
  loose.detail = "";
  loose.field_path = "meta.label";
  s.add_issue(loose);
  s.commit();
  const auto results = s.module_results(full.id);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].check_code, "scale");
  EXPECT_EQ(results[0].metrics_json, "{}");
  const auto issues = s.issues(full.id);
  ASSERT_EQ(issues.size(), 2u);
  // Issues come back in insertion order: the one linked to the module result first, the loose one
  // second.
  EXPECT_EQ(issues[0].module_result_id, mr.id);
  EXPECT_EQ(issues[0].file_path, "a/b.jpg");
  EXPECT_FALSE(issues[0].field_path);
  EXPECT_FALSE(issues[1].module_result_id);
  EXPECT_EQ(issues[1].field_path, "meta.label");
  EXPECT_TRUE(s.issues(minimal.id).empty());
}

TEST_F(TaskStoreTest, ListsCountsAndActiveTasks) {
  Session s(db_);
  const std::vector<std::pair<std::string, core::Timestamp>> rows = {{"pending", ts(2024, 1, 1, 0, 0, 0, 2)},
                                                                     {"running", ts(2024, 1, 1, 0, 0, 0, 1)},
                                                                     {"success", ts(2024, 1, 1, 0, 0, 0, 3)},
                                                                     {"failed", ts(2024, 1, 1, 0, 0, 0, 0)},
                                                                     {"pending", ts(2024, 1, 1, 0, 0, 0, 0)}};
  std::vector<std::string> ids;
  for (const auto& [status, created] : rows) {
    auto t = new_task();
    t.status = model::enum_from_text<model::TaskStatus>(status);
    t.created_at = created;
    ids.push_back(s.insert_task(t).id);
  }
  s.commit();
  EXPECT_EQ(s.count_tasks(), 5);
  // Three of the five tasks are pending or running. The failed and success rows are not active.
  EXPECT_EQ(s.count_active_tasks(), 3);

  std::vector<std::string> listed;
  for (const auto& t : s.list_tasks(10, 0)) listed.push_back(t.id);
  // newest first; two rows in the same microsecond: the later insert first
  EXPECT_EQ(listed, (std::vector<std::string>{ids[2], ids[0], ids[1], ids[4], ids[3]}));
  // Limit 2 after skipping one row gives the second and third rows of the newest-first order:
  // ids[0] (microsecond 2) and ids[1] (microsecond 1).
  const auto page = s.list_tasks(2, 1);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].id, ids[0]);
  EXPECT_EQ(page[1].id, ids[1]);

  std::vector<std::string> active;
  for (const auto& t : s.active_tasks()) active.push_back(t.id);
  // Oldest first by created_at: ids[4] at microsecond 0, ids[1] at 1, ids[0] at 2. The failed
  // ids[3] is left out even though it shares microsecond 0.
  EXPECT_EQ(active, (std::vector<std::string>{ids[4], ids[1], ids[0]}));  // oldest first
}

// Statuses and event types are stored as their texts; an event type an older file holds that names
// no member is read as it stands.
TEST_F(TaskStoreTest, StatusesAndEventTypesAreStoredAsText) {
  Session s(db_);
  // Each status gets its own task and event and is committed before the check, because query reads
  // through a separate connection.
  for (const auto status : model::kAllTaskStatuses) {
    auto t = new_task();
    t.status = status;
    const auto id = s.insert_task(t).id;
    s.add_event(id, model::TaskEventType::REPORT_ENCRYPT_SKIPPED, "why", 98);
    s.commit();
    const std::string text(model::to_text(status));
    EXPECT_EQ(query(db_, "SELECT status FROM checker_task WHERE id = '" + id + "'"), std::vector<std::string>{text});
    EXPECT_EQ(s.get_task(id)->status, status) << text;
    EXPECT_EQ(query(db_, "SELECT event_type FROM checker_task_event WHERE task_id = '" + id + "'"),
              std::vector<std::string>{"report_encrypt_skipped"});
    EXPECT_EQ(s.latest_event(id)->type(), model::TaskEventType::REPORT_ENCRYPT_SKIPPED);
    EXPECT_EQ(s.latest_event_of(id, {model::TaskEventType::REPORT_ENCRYPT_SKIPPED})->event_message, "why");
    // A type list without the stored type finds nothing, even though the task has an event.
    EXPECT_FALSE(s.latest_event_of(id, {model::TaskEventType::TASK_STARTED, model::TaskEventType::SCANNED}));
  }
  const auto id = s.insert_task(new_task()).id;
  s.commit();
  // This row is written through a separate connection. s has no open transaction after its commit,
  // so its next read sees the row.
  Connection conn(db_);
  conn.exec("INSERT INTO checker_task_event (id, task_id, event_type, event_message, progress_after, created_at) "
            "VALUES ('e1', '" + id + "', 'task_created', '', 0, '2024-05-01 08:30:00.000000')");
  const auto old = s.latest_event(id);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->event_type, "task_created");
  // The raw text is kept as stored, but type() is empty because "task_created" names no
  // TaskEventType member.
  EXPECT_FALSE(old->type());
}

TEST_F(TaskStoreTest, ForeignKeysAreEnforced) {
  Session s(db_);
  // The message is SQLite's own constraint text, which shows that the insert reached the database
  // and the foreign-key check rejected it.
  try {
    s.add_event("no-such-task", model::TaskEventType::TASK_STARTED);
    FAIL() << "an event for a missing task was stored";
  } catch (const DatabaseError& e) {
    EXPECT_THAT(e.what(), HasSubstr("FOREIGN KEY constraint failed"));
  }
  EXPECT_THROW(s.add_module_result("no-such-task", "scale", "pass", "", "{}"), DatabaseError);
  const auto task = s.insert_task(new_task());
  CheckerIssue issue;
  issue.task_id = task.id;
  issue.module_result_id = "no-such-result";
  issue.severity = "error";
  issue.issue_code = "x";
  issue.detail = "d";
  // A module_result_id, when set, must name an existing module result, just as task_id must name a
  // task.
  EXPECT_THROW(s.add_issue(issue), DatabaseError);
  // The failed statements leave the transaction usable.
  s.add_event(task.id, model::TaskEventType::TASK_STARTED, "", 0);
  s.commit();
  EXPECT_EQ(s.events(task.id).size(), 1u);
}

TEST_F(TaskStoreTest, EventsKeepInsertionOrderAndLatest) {
  Session s(db_);
  const auto task = s.insert_task(new_task());
  std::vector<std::string> ids;
  // Fifty inserts in a tight loop may share microseconds, so this checks the tie order as well as
  // the timestamps.
  for (int i = 0; i < 50; ++i)
    ids.push_back(s.add_event(task.id, model::TaskEventType::MODULE_PROGRESS, std::to_string(i), i).id);
  s.commit();
  const auto events = s.events(task.id);
  ASSERT_EQ(events.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(events[i].id, ids[i]);
    EXPECT_EQ(events[i].progress_after, static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(s.latest_event(task.id)->id, ids.back());
  EXPECT_FALSE(s.latest_event("no-such-task"));
  const auto defaults = s.add_event(task.id, model::TaskEventType::TASK_STARTED);
  EXPECT_EQ(defaults.event_message, "");
  EXPECT_EQ(defaults.progress_after, 0);
}

TEST_F(TaskStoreTest, DistinctIdsForRowsInTheSameMicrosecond) {
  Session s(db_);
  std::set<std::string> ids;
  // All 200 rows get the identical created_at, and still neither the ids nor the primary key
  // collide.
  const auto same = ts(2024, 5, 1, 8, 30, 0, 7);
  for (int i = 0; i < 200; ++i) {
    auto t = new_task();
    t.created_at = same;
    ids.insert(s.insert_task(t).id);
  }
  s.commit();
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(s.count_tasks(), 200);

  // Lower-case hex, with the version nibble 4 leading the third group and a variant nibble of 8,
  // 9, a or b leading the fourth.
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> fresh;
  for (int i = 0; i < 1000; ++i) {
    const auto id = new_uuid();
    ASSERT_TRUE(std::regex_match(id, v4)) << id;
    fresh.insert(id);
  }
  EXPECT_EQ(fresh.size(), 1000u);
}

TEST_F(TaskStoreTest, TimestampTextForm) {
  const struct {
    core::Timestamp value;
    const char* text;
  } cases[] = {
      {ts(2024, 5, 1, 8, 30, 0, 123456), "2024-05-01 08:30:00.123456"},
      {ts(2024, 5, 1, 8, 30, 0, 0), "2024-05-01 08:30:00.000000"},
      {ts(1999, 12, 31, 23, 59, 59, 1), "1999-12-31 23:59:59.000001"},
      {ts(2030, 2, 3, 4, 5, 6, 990000), "2030-02-03 04:05:06.990000"},
  };
  // Always six fraction digits, padded with leading zeros: 1 microsecond becomes ".000001", and
  // 990000 becomes ".990000" with its trailing zeros kept.
  for (const auto& c : cases) EXPECT_EQ(db_timestamp(c.value), c.text);

  Session s(db_);
  auto t = new_task();
  t.created_at = ts(2024, 5, 1, 8, 30, 0, 0);
  t.finished_at = ts(2024, 5, 1, 8, 30, 0, 120000);
  const auto id = s.insert_task(t).id;
  const auto auto_id = s.insert_task(new_task()).id;
  s.add_event(id, model::TaskEventType::TASK_STARTED);
  s.commit();
  // An unset optional is stored as SQL NULL, not as a zero timestamp.
  EXPECT_EQ(
      query(db_, "SELECT created_at, started_at, finished_at FROM checker_task WHERE id = '" + id + "'"),
      std::vector<std::string>{"2024-05-01 08:30:00.000000|NULL|2024-05-01 08:30:00.120000"});
  const std::regex form(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}$)");
  // Timestamps the store fills in itself (the insert's zero created_at and add_event's time) use
  // the same six-digit form.
  for (const auto& text : query(db_, "SELECT created_at FROM checker_task WHERE id = '" + auto_id +
                                         "' UNION ALL SELECT created_at FROM checker_task_event"))
    EXPECT_TRUE(std::regex_match(text, form)) << text;
  // A false bool is stored as the integer 0.
  EXPECT_EQ(query(db_, "SELECT use_crypto FROM checker_task WHERE id = '" + id + "'"),
            std::vector<std::string>{"0"});
}

TEST_F(TaskStoreTest, SessionsSeeCommitsAndRollBackWhatIsNotCommitted) {
  Session a(db_);
  Session b(db_);
  // A session opens no transaction until its first write.
  EXPECT_FALSE(a.in_transaction());

  const auto committed = a.insert_task(new_task("committed.json"));
  EXPECT_TRUE(a.in_transaction());
  EXPECT_TRUE(a.get_task(committed.id));   // a session reads its own writes
  EXPECT_FALSE(b.get_task(committed.id));  // others do not, until commit
  a.commit();
  EXPECT_FALSE(a.in_transaction());
  EXPECT_TRUE(b.get_task(committed.id));

  // A row that b has read is read again after a's next commit.
  auto changed = *b.get_task(committed.id);
  changed.status = model::TaskStatus::RUNNING;
  a.update_task(changed);
  a.commit();
  // b's earlier read did not pin a snapshot, so its next read sees a's latest commit.
  EXPECT_EQ(b.get_task(committed.id)->status, model::TaskStatus::RUNNING);

  const auto rolled_back = a.insert_task(new_task());
  a.rollback();
  // The rolled-back insert is gone even for the session that made it.
  EXPECT_FALSE(a.get_task(rolled_back.id));

  std::string dropped;
  {
    Session c(db_);
    dropped = c.insert_task(new_task()).id;
  }  // closed without commit
  // c's destructor rolled back its open write, so b counts only the one committed task.
  EXPECT_FALSE(b.get_task(dropped));
  EXPECT_EQ(b.count_tasks(), 1);
  a.commit();  // nothing open: no effect
  b.rollback();
}

// The worker rewrites a row it read before the API stored the queue entry id; the id survives,
// and the failed-status write touches only its own columns.
TEST_F(TaskStoreTest, RowWritesKeepColumnsOtherSessionsOwn) {
  Session api(db_);
  const auto id = api.insert_task(new_task()).id;
  api.commit();

  Session worker(db_);
  auto row = *worker.get_task(id);  // read before the entry id is stored
  api.update_task_queue_id(id, "entry-7");
  api.commit();
  row.status = model::TaskStatus::RUNNING;
  row.progress = 1;
  // update_task writes status and progress but not queue_task_id, so the id stored in between
  // survives this stale copy of the row.
  worker.update_task(row);
  worker.commit();
  EXPECT_EQ(api.get_task(id)->queue_task_id, "entry-7");
  EXPECT_EQ(api.get_task(id)->status, model::TaskStatus::RUNNING);

  worker.update_task_progress(id, 40, std::string(R"({"check_code": "scale"})"));
  worker.commit();
  const auto finished = ts(2024, 5, 1, 8, 30, 0, 250);
  // worker committed just before, so api can take the write lock here without waiting.
  api.update_task_failed(id, "broken", finished);
  api.commit();
  const auto failed = *worker.get_task(id);
  EXPECT_EQ(failed.status, model::TaskStatus::FAILED);
  EXPECT_EQ(failed.progress, 100);
  // The progress detail worker wrote is cleared to null, while queue_task_id is left as it was.
  EXPECT_FALSE(failed.progress_detail_json);
  EXPECT_EQ(failed.summary, "broken");
  EXPECT_EQ(failed.finished_at, finished);
  EXPECT_EQ(failed.queue_task_id, "entry-7");
  EXPECT_THROW(api.update_task_failed("no-such-task", "x", finished), DatabaseError);
}

// Finished sessions leave their connections idle for the next ones; a database file replaced
// under the same name is never read through them.
TEST_F(TaskStoreTest, IdleConnectionsNeverReachAReplacedFile) {
  std::string id;
  {
    Session s(db_);
    id = s.insert_task(new_task()).id;
    s.commit();
  }
  {
    Session s(db_);
    EXPECT_TRUE(s.get_task(id));
    // Both sessions on the old file end together at the closing brace, after the replacement, so
    // their connections go idle under the old file's label.
    Session open_across(db_);  // opened on the old file, finished after it was replaced
    EXPECT_TRUE(open_across.get_task(id));
    // The WAL and shared-memory files are removed as well, so nothing of the old database is left
    // for init_db to pick up.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_.string() + suffix);
    init_db(db_);
  }
  // A session opened after the replacement must not take those idle connections: it sees only the
  // new, empty file.
  Session fresh(db_);
  EXPECT_FALSE(fresh.get_task(id));
  EXPECT_EQ(fresh.count_tasks(), 0);
}

TEST_F(TaskStoreTest, WriteBlockedByAnotherWriterFailsAfterTheLockWait) {
  Session holder(db_);
  // insert_task's BEGIN IMMEDIATE takes the write lock, and the open transaction keeps it.
  holder.insert_task(new_task());  // holds the write lock until commit

  Session blocked(db_);
  EXPECT_TRUE(blocked.get_task("x") == std::nullopt);  // reading still works (WAL)
  const auto start = steady_clock::now();
  try {
    blocked.insert_task(new_task());
    FAIL() << "the write did not wait for the lock";
  } catch (const DatabaseError& e) {
    EXPECT_THAT(e.what(), HasSubstr("database is locked"));
    EXPECT_TRUE(e.is_locked());
  }
  const auto waited = steady_clock::now() - start;
  // The 4500 ms lower bound allows for timer slack around the 5 s busy timeout; 30 s only guards
  // against an endless wait.
  EXPECT_GE(waited, milliseconds(4500));
  EXPECT_LT(waited, seconds(30));
  // A write that never got the lock leaves no transaction open, so the same session can try again
  // later.
  EXPECT_FALSE(blocked.in_transaction());

  holder.commit();
  // Once the holder commits, the same session writes normally.
  blocked.insert_task(new_task());
  blocked.commit();
  EXPECT_EQ(holder.count_tasks(), 2);
}

// A store held by another writer for longer than one lock wait: the unit of work is tried again
// and lands once the lock is free; a failure that is not a lock is not retried.
TEST_F(TaskStoreTest, RetryWhenLockedOutlastsALongLock) {
  Session holder(db_);
  holder.insert_task(new_task());  // holds the write lock until commit
  // Only this thread touches holder until join, which keeps each Session on one thread at a time.
  // It releases the lock half a second after one full lock wait would have timed out.
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(kBusyTimeoutMs + 500));
    holder.commit();
  });
  Session writer(db_);
  std::vector<int> retries;
  // retry_when_locked runs the unit of work. After a locked failure it calls the callback with the
  // attempt number and then tries again.
  retry_when_locked(
      writer,
      [&] {
        writer.insert_task(new_task("second.json"));
        writer.commit();
      },
      [&](int attempt, const DatabaseError& e) {
        EXPECT_TRUE(e.is_locked());
        retries.push_back(attempt);
      });
  release.join();
  // The first attempt times out after one busy wait, and the lock is free 0.5 s later, during the
  // second attempt's wait. So exactly one retry is reported, as attempt 1.
  EXPECT_EQ(retries, std::vector<int>{1});
  EXPECT_EQ(writer.count_tasks(), 2);

  retries.clear();
  // A foreign-key failure is not a lock: it is rethrown at once and the callback never runs.
  EXPECT_THROW(retry_when_locked(
                   writer, [&] { writer.add_event("no-such-task", model::TaskEventType::TASK_STARTED); },
                   [&](int attempt, const DatabaseError&) { retries.push_back(attempt); }),
               DatabaseError);
  EXPECT_TRUE(retries.empty());
  // The failure that escaped leaves writer with no open transaction.
  EXPECT_FALSE(writer.in_transaction());
}

}  // namespace
}  // namespace corvane::store
