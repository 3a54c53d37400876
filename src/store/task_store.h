// The SQLite task store: tasks, their events, check results and findings in one file (the
// DATABASE_PATH setting, handed down by whoever opens the store). A Session is one connection's
// unit of work: reads see what other sessions committed; writes open a transaction (BEGIN
// IMMEDIATE, waiting up to 5 s for the lock) that lasts until commit() or rollback(). A Session
// belongs to one thread at a time; different sessions may be used from different threads at once.
// Rows are deleted only with their whole task (delete_task).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/time_util.h"
#include "model/check_vocabulary.h"
#include "store/sqlite_db.h"
#include "store/task_schema.h"

namespace corvane::store {

// DatabaseError (store/sqlite_db.h): a database failure with SQLite's result code; is_locked()
// tells a lock wait that timed out.

// A random (version 4) UUID, 36 lower-case characters with hyphens.
std::string new_uuid();

// Stored form of timestamps: "2024-05-01 08:30:00.123456" (six fraction digits always).
std::string db_timestamp(core::Timestamp ts);

struct CheckerTask {
  std::string id;
  std::optional<std::string> dataset_id;
  std::optional<std::string> dataset_name;
  std::string config_path;
  std::string dataset_path;
  std::optional<std::string> queue_task_id;
  bool use_crypto = false;
  model::TaskStatus status = model::TaskStatus::PENDING;  // stored as its text
  std::int64_t progress = 0;
  std::optional<std::string> progress_detail_json;
  std::string summary;
  std::optional<std::string> result_file_path;
  std::optional<std::string> encrypted_file_path;
  core::Timestamp created_at{};
  std::optional<core::Timestamp> started_at;
  std::optional<core::Timestamp> finished_at;
};

struct CheckerTaskEvent {
  std::string id;
  std::string task_id;
  std::string event_type;  // a TaskEventType's text; kept as stored, whatever an older file holds
  std::string event_message;
  std::int64_t progress_after = 0;
  core::Timestamp created_at{};

  // The member of the stored type; none for a text that names no event type.
  std::optional<model::TaskEventType> type() const {
    return model::try_enum_from_text<model::TaskEventType>(event_type);
  }
};

struct CheckerModuleResult {
  std::string id;
  std::string task_id;
  std::string check_code;
  std::string status;
  std::string message;
  std::string metrics_json = "{}";
  core::Timestamp created_at{};
};

struct CheckerIssue {
  std::string id;
  std::string task_id;
  std::optional<std::string> module_result_id;
  std::string severity;
  std::string issue_code;
  std::string detail;
  std::optional<std::string> file_path;
  std::optional<std::string> field_path;
  core::Timestamp created_at{};
};

// Which tasks a list shows; every member set narrows it. `q` is a substring of the dataset name,
// id or path (ASCII letters in any case); a verdict applies to "success" tasks: passed when their
// summary is `pass_summary`. Creation times are inclusive bounds.
struct TaskListFilter {
  std::string q;
  std::optional<model::TaskStatus> status;
  std::optional<bool> passed;
  std::string pass_summary;
  std::optional<core::Timestamp> created_from;
  std::optional<core::Timestamp> created_to;
};

class Session {
 public:
  // Opens a connection to `database_path`; a connection a finished session left idle on the same
  // file is reused (opening one costs more than most requests' queries).
  explicit Session(const std::filesystem::path& database_path);
  ~Session();  // rolls back what was not committed; leaves the connection idle for reuse
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void commit();
  void rollback();
  bool in_transaction() const { return in_transaction_; }
  // Opens the session's write transaction unless one is open (writers outside this class call it
  // before their first write; commit() ends it).
  void begin_write();

  // Tasks. insert_task fills id (when empty) and created_at (when zero) and returns the row.
  CheckerTask insert_task(CheckerTask task);
  std::optional<CheckerTask> get_task(const std::string& id);
  // Writes every column but id, created_at and queue_task_id: the queue entry id is written only by
  // whoever enqueued the task (update_task_queue_id), so a worker that read the row before the
  // entry id was stored never erases it.
  void update_task(const CheckerTask& task);
  // Status "failed", progress 100, no progress detail, the summary and the finish time; nothing else.
  void update_task_failed(const std::string& id, const std::string& summary, core::Timestamp finished_at);
  // Write only these columns, so that a status set meanwhile by another session is kept.
  void update_task_progress(const std::string& id, std::int64_t progress,
                            const std::optional<std::string>& progress_detail_json);
  void update_task_dataset(const std::string& id, const std::optional<std::string>& dataset_id,
                           const std::optional<std::string>& dataset_name);
  void update_task_queue_id(const std::string& id, const std::optional<std::string>& queue_task_id);
  // Newest first.
  std::vector<CheckerTask> list_tasks(std::int64_t limit, std::int64_t offset);
  std::int64_t count_tasks();
  // Tasks whose status is "pending" or "running", oldest first.
  std::vector<CheckerTask> active_tasks();
  std::int64_t count_active_tasks();

  // Events; add_event returns the stored row.
  CheckerTaskEvent add_event(const std::string& task_id, model::TaskEventType event_type,
                             const std::string& event_message = "", std::int64_t progress_after = 0);
  // In time order (insertion order within one microsecond).
  std::vector<CheckerTaskEvent> events(const std::string& task_id);
  std::optional<CheckerTaskEvent> latest_event(const std::string& task_id);

  // Module results and issues.
  CheckerModuleResult add_module_result(const std::string& task_id, const std::string& check_code,
                                        const std::string& status, const std::string& message,
                                        const std::string& metrics_json);
  CheckerIssue add_issue(CheckerIssue issue);  // fills id and created_at
  std::vector<CheckerModuleResult> module_results(const std::string& task_id);
  std::vector<CheckerIssue> issues(const std::string& task_id);

  // Task list filters, the manifest's figures and the phase-opening event of a task.
  // Newest first, like list_tasks(limit, offset).
  std::vector<CheckerTask> list_tasks(const TaskListFilter& filter, std::int64_t limit, std::int64_t offset);
  std::int64_t count_tasks(const TaskListFilter& filter);
  // The manifest's figures as JSON text (`manifest_json`), null until the run has loaded it.
  void update_task_manifest(const std::string& id, const std::optional<std::string>& manifest_json);
  std::optional<std::string> task_manifest_json(const std::string& id);
  // The task's newest event whose type is one of `types`.
  std::optional<CheckerTaskEvent> latest_event_of(const std::string& task_id,
                                                  const std::vector<model::TaskEventType>& types);
  // Whole tasks. delete_task removes the task's events, issues, module results and its row (its
  // findings are the finding store's: delete_findings) and answers whether the row existed.
  bool delete_task(const std::string& id);
  // The newest "success" task on `dataset_path` created before the task `before_id` (by created_at,
  // then insertion order), if any.
  std::optional<CheckerTask> previous_success_task(const std::string& dataset_path, const std::string& before_id);
  // How many tasks name a manifest or a dataset inside `folder` (a path text without trailing "/").
  std::int64_t count_tasks_inside(const std::string& folder);

  sqlite3* raw() const { return db_; }

 private:
  void check_transaction_alive();
  std::filesystem::path path_;
  std::uint64_t generation_ = 0;  // of the database file conn_ was opened on (idle-connection label)
  Connection conn_;
  sqlite3* db_ = nullptr;  // conn_.get()
  bool in_transaction_ = false;
};

}  // namespace corvane::store
