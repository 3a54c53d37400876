#include "store/task_schema.h"

#include <array>
#include <set>
#include <string>
#include <vector>

#include "core/logging.h"
#include "store/connection_pool.h"
#include "store/sqlite_db.h"

namespace corvane::store {

namespace {

struct TableDef {
  const char* name;
  const char* create;
  std::vector<const char*> indexes;
};

const std::vector<TableDef>& tables() {
  static const std::vector<TableDef> defs = {
      {"checker_task",
       "CREATE TABLE IF NOT EXISTS checker_task (\n"
       "\tid VARCHAR(36) NOT NULL, \n"
       "\tdataset_id VARCHAR(128), \n"
       "\tdataset_name VARCHAR(256), \n"
       "\tconfig_path TEXT NOT NULL, \n"
       "\tdataset_path TEXT NOT NULL, \n"
       "\tqueue_task_id VARCHAR(64), \n"
       "\tuse_crypto BOOLEAN NOT NULL, \n"
       "\tstatus VARCHAR(32) NOT NULL, \n"
       "\tprogress INTEGER NOT NULL, \n"
       "\tprogress_detail_json TEXT, \n"
       "\tsummary TEXT NOT NULL, \n"
       "\tresult_file_path TEXT, \n"
       "\tencrypted_file_path TEXT, \n"
       "\tcreated_at DATETIME NOT NULL, \n"
       "\tstarted_at DATETIME, \n"
       "\tfinished_at DATETIME, \n"
       "\tmanifest_json TEXT, \n"
       "\tPRIMARY KEY (id)\n"
       ")",
       {"CREATE INDEX IF NOT EXISTS ix_checker_task_created_at ON checker_task (created_at)"}},
      {"checker_task_event",
       "CREATE TABLE IF NOT EXISTS checker_task_event (\n"
       "\tid VARCHAR(36) NOT NULL, \n"
       "\ttask_id VARCHAR(36) NOT NULL, \n"
       "\tevent_type VARCHAR(64) NOT NULL, \n"
       "\tevent_message TEXT NOT NULL, \n"
       "\tprogress_after INTEGER NOT NULL, \n"
       "\tcreated_at DATETIME NOT NULL, \n"
       "\tPRIMARY KEY (id), \n"
       "\tFOREIGN KEY(task_id) REFERENCES checker_task (id)\n"
       ")",
       {"CREATE INDEX IF NOT EXISTS ix_checker_task_event_task_id ON checker_task_event (task_id)",
        "CREATE INDEX IF NOT EXISTS ix_checker_task_event_task_created ON checker_task_event (task_id, "
        "created_at)"}},
      {"checker_module_result",
       "CREATE TABLE IF NOT EXISTS checker_module_result (\n"
       "\tid VARCHAR(36) NOT NULL, \n"
       "\ttask_id VARCHAR(36) NOT NULL, \n"
       "\tcheck_code VARCHAR(64) NOT NULL, \n"
       "\tstatus VARCHAR(32) NOT NULL, \n"
       "\tmessage TEXT NOT NULL, \n"
       "\tmetrics_json TEXT NOT NULL, \n"
       "\tcreated_at DATETIME NOT NULL, \n"
       "\tPRIMARY KEY (id), \n"
       "\tFOREIGN KEY(task_id) REFERENCES checker_task (id)\n"
       ")",
       {"CREATE INDEX IF NOT EXISTS ix_checker_module_result_task_id ON checker_module_result (task_id)",
        "CREATE INDEX IF NOT EXISTS ix_checker_module_task_created ON checker_module_result (task_id, "
        "created_at)"}},
      {"checker_issue",
       "CREATE TABLE IF NOT EXISTS checker_issue (\n"
       "\tid VARCHAR(36) NOT NULL, \n"
       "\ttask_id VARCHAR(36) NOT NULL, \n"
       "\tmodule_result_id VARCHAR(36), \n"
       "\tseverity VARCHAR(32) NOT NULL, \n"
       "\tissue_code VARCHAR(64) NOT NULL, \n"
       "\tdetail TEXT NOT NULL, \n"
       "\tfile_path TEXT, \n"
       "\tfield_path TEXT, \n"
       "\tcreated_at DATETIME NOT NULL, \n"
       "\tPRIMARY KEY (id), \n"
       "\tFOREIGN KEY(task_id) REFERENCES checker_task (id), \n"
       "\tFOREIGN KEY(module_result_id) REFERENCES checker_module_result (id)\n"
       ")",
       {"CREATE INDEX IF NOT EXISTS ix_checker_issue_task_id ON checker_issue (task_id)"}},
      // Every finding of a task, numbered per task (store/finding_store.h).
      {"checker_finding",
       "CREATE TABLE IF NOT EXISTS checker_finding (\n"
       "\ttask_id VARCHAR(36) NOT NULL, \n"
       "\tseq INTEGER NOT NULL, \n"
       "\tcheck_code VARCHAR(64) NOT NULL, \n"
       "\tseverity VARCHAR(32) NOT NULL, \n"
       "\tissue_code VARCHAR(64) NOT NULL, \n"
       "\tdetail TEXT NOT NULL, \n"
       "\tfile_path TEXT, \n"
       "\tfield_path TEXT, \n"
       "\tgroup_key TEXT, \n"
       "\trelated_json TEXT, \n"
       "\tPRIMARY KEY (task_id, seq)\n"
       ") WITHOUT ROWID",
       {"CREATE INDEX IF NOT EXISTS ix_checker_finding_check ON checker_finding (task_id, check_code, seq)",
        // Pages of a large task sorted by path (the table's key, seq, completes every index).
        "CREATE INDEX IF NOT EXISTS ix_checker_finding_path ON checker_finding (task_id, file_path)"}},
  };
  return defs;
}

// Columns that older files lack, added in place, in this order.
struct Migration {
  const char* column;
  const char* statement;
};
constexpr std::array<Migration, 4> kTaskMigrations = {{
    {"use_crypto", "ALTER TABLE checker_task ADD COLUMN use_crypto BOOLEAN DEFAULT 0"},
    {"progress_detail_json", "ALTER TABLE checker_task ADD COLUMN progress_detail_json TEXT"},
    {"queue_task_id", "ALTER TABLE checker_task ADD COLUMN queue_task_id VARCHAR(64)"},
    {"manifest_json", "ALTER TABLE checker_task ADD COLUMN manifest_json TEXT"},
}};

// An older file's event table may lack its task index, which every event read of a task needs.
constexpr std::array<const char*, 4> kMigrationIndexes = {
    "CREATE INDEX IF NOT EXISTS ix_checker_task_created_at ON checker_task (created_at)",
    "CREATE INDEX IF NOT EXISTS ix_checker_task_event_task_id ON checker_task_event (task_id)",
    "CREATE INDEX IF NOT EXISTS ix_checker_task_event_task_created ON checker_task_event (task_id, "
    "created_at)",
    "CREATE INDEX IF NOT EXISTS ix_checker_module_task_created ON checker_module_result (task_id, "
    "created_at)",
};

bool table_exists(Connection& conn, const char* name) {
  auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  stmt.bind(1, name);
  return stmt.step();
}

}  // namespace

void init_db(const std::filesystem::path& database_path, bool sqlite_steps) {
  if (database_path.has_parent_path()) std::filesystem::create_directories(database_path.parent_path());
  Connection conn(database_path);

  // Step 1: each missing table with its indexes; an existing table is left exactly as it is.
  {
    Transaction tx(conn);
    for (const auto& table : tables()) {
      if (table_exists(conn, table.name)) continue;
      conn.exec(table.create);
      for (const char* index : table.indexes) conn.exec(index);
    }
    tx.commit();
  }
  if (!sqlite_steps) return;

  // Step 2. SQLite refuses to enter WAL mode inside a transaction, so the switch runs just before
  // the transaction that holds the rest.
  const std::string mode = conn.enable_wal();
  if (mode != "wal")
    core::get_logger("corvane.store.task_store")->warn("journal_mode=WAL not applied; mode is {}", mode);
  Transaction tx(conn);
  std::set<std::string> columns;
  {
    auto info = conn.prepare("PRAGMA table_info(checker_task)");
    while (info.step()) columns.insert(info.column_text(1));
  }
  for (const auto& migration : kTaskMigrations)
    if (!columns.contains(migration.column)) conn.exec(migration.statement);
  for (const char* index : kMigrationIndexes) conn.exec(index);
  tx.commit();
  // Closing the last connection would check the log into the file and delete it, for the first
  // session to create it again: the connection waits in the pool for that session instead.
  auto taken = idle_connections().take(database_path);  // labels the file as it now is
  if (taken.conn) idle_connections().give(database_path, std::move(*taken.conn), taken.generation);
  idle_connections().give(database_path, std::move(conn), taken.generation);
}

}  // namespace corvane::store
