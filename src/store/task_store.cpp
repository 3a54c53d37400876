/*
 * Implements Session, the task store's unit of work over one SQLite connection: task, event,
 * check-result and issue rows are inserted, updated, listed and counted through fixed column lists
 * that the row readers map by position. Each write first calls begin_write, which opens one BEGIN
 * IMMEDIATE transaction that later writes join until commit or rollback; reads use the same
 * connection, so they see the session's uncommitted rows. Timestamps are stored as fixed-width
 * text from db_timestamp and parsed back on read. The destructor rolls back what was not committed
 * and hands a connection with no open transaction to idle_connections().
 */
#include "store/task_store.h"

#include <openssl/rand.h>

#include <array>
#include <optional>
#include <utility>
#include <cstdio>

#include "core/logging.h"
#include "store/connection_pool.h"

namespace corvane::store {

namespace {

using core::Timestamp;

// ---- Row reading ----

Timestamp read_timestamp(const Statement& stmt, int column) {
  // Empty or unparsable text reads as a default Timestamp instead of failing the whole row.
  return core::parse_timestamp(stmt.column_text(column)).value_or(Timestamp{});
}

std::optional<Timestamp> read_optional_timestamp(const Statement& stmt, int column) {
  if (stmt.is_null(column)) return std::nullopt;
  // A non-NULL value that does not parse also reads as absent, since parse_timestamp returns an
  // optional.
  return core::parse_timestamp(stmt.column_text(column));
}

// An absent time binds as NULL through the optional overload of Statement::bind.
std::optional<std::string> stored(const std::optional<Timestamp>& ts) {
  if (!ts) return std::nullopt;
  return db_timestamp(*ts);
}

// The order is load-bearing: read_task reads columns 0 to 15 by position and insert_task binds its
// values in this order. manifest_json is not listed; it is written and read only through
// update_task_manifest and task_manifest_json.
constexpr const char* kTaskColumns =
    "id, dataset_id, dataset_name, config_path, dataset_path, queue_task_id, use_crypto, status, progress, "
    "progress_detail_json, summary, result_file_path, encrypted_file_path, created_at, started_at, "
    "finished_at";

CheckerTask read_task(const Statement& s) {
  CheckerTask t;
  t.id = s.column_text(0);
  t.dataset_id = s.column_optional_text(1);
  t.dataset_name = s.column_optional_text(2);
  t.config_path = s.column_text(3);
  t.dataset_path = s.column_text(4);
  t.queue_task_id = s.column_optional_text(5);
  t.use_crypto = s.column_int(6) != 0;  // rows from before the column existed read NULL: false
  t.status = model::enum_from_text<model::TaskStatus>(s.column_text(7));
  t.progress = s.column_int(8);
  t.progress_detail_json = s.column_optional_text(9);
  t.summary = s.column_text(10);
  t.result_file_path = s.column_optional_text(11);
  t.encrypted_file_path = s.column_optional_text(12);
  t.created_at = read_timestamp(s, 13);
  t.started_at = read_optional_timestamp(s, 14);
  t.finished_at = read_optional_timestamp(s, 15);
  return t;
}

constexpr const char* kEventColumns = "id, task_id, event_type, event_message, progress_after, created_at";

CheckerTaskEvent read_event(const Statement& s) {
  return CheckerTaskEvent{s.column_text(0), s.column_text(1), s.column_text(2),
                          s.column_text(3), s.column_int(4),  read_timestamp(s, 5)};
}

constexpr const char* kModuleResultColumns =
    "id, task_id, check_code, status, message, metrics_json, created_at";

CheckerModuleResult read_module_result(const Statement& s) {
  return CheckerModuleResult{s.column_text(0), s.column_text(1), s.column_text(2),    s.column_text(3),
                             s.column_text(4), s.column_text(5), read_timestamp(s, 6)};
}

constexpr const char* kIssueColumns =
    "id, task_id, module_result_id, severity, issue_code, detail, file_path, field_path, created_at";

CheckerIssue read_issue(const Statement& s) {
  return CheckerIssue{s.column_text(0),          s.column_text(1),          s.column_optional_text(2),
                      s.column_text(3),          s.column_text(4),          s.column_text(5),
                      s.column_optional_text(6), s.column_optional_text(7), read_timestamp(s, 8)};
}

// Steps until the statement finishes, converting each row while it is current, so the reader must
// copy everything it needs.
template <typename Row, typename Reader>
std::vector<Row> read_all(Statement& stmt, Reader reader) {
  std::vector<Row> rows;
  while (stmt.step()) rows.push_back(reader(stmt));
  return rows;
}

// For example select_sql("id, status", "checker_task", "WHERE id = ?") gives "SELECT id, status
// FROM checker_task WHERE id = ?".
std::string select_sql(const char* columns, const char* table, const char* rest) {
  return std::string("SELECT ") + columns + " FROM " + table + " " + rest;
}

}  // namespace

// ---- Free functions ----

std::string new_uuid() {
  // Sixteen bytes from OpenSSL's random source; a failure throws rather than producing a
  // predictable id.
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("secure random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  // Two lowercase hex digits per byte, high half first, with a dash before bytes 4, 6, 8 and 10:
  // 32 digits and 4 dashes in groups of 8-4-4-4-12, 36 characters in all.
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

std::string db_timestamp(Timestamp ts) {
  using namespace std::chrono;
  // floor rather than a cast, so a time before the clock's epoch still lands on the day that
  // contains it and the time of day stays non-negative.
  const auto day = floor<days>(ts);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ts - day};
  char buf[40];
  // Every field is zero-padded to a fixed width, so comparing the text orders it by time, which
  // the ORDER BY created_at clauses and the created_from/created_to filters rely on; 3 h 5 min 7 s
  // prints as "03:05:07".
  const int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06lld", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
  return std::string(buf, static_cast<std::size_t>(n));
}

// ---- Session ----

Session::Session(const std::filesystem::path& database_path)
    : path_(database_path), conn_(open_connection(database_path, generation_)), db_(conn_.get()) {}

// An uncommitted unit of work is discarded first. Only a connection that SQLite reports as outside
// any transaction is returned for reuse; otherwise the connection member's destructor closes it.
// Exceptions are swallowed because this runs in a destructor.
Session::~Session() {
  try {
    rollback();
    if (conn_.get() != nullptr && conn_.autocommit()) idle_connections().give(path_, std::move(conn_), generation_);
  } catch (...) {  // closing the connection discards the transaction anyway
  }
}

void Session::check_transaction_alive() {
  // SQLite ends a transaction by itself after some errors (a full disk, an I/O error); writes made
  // before it are gone, so later writes must not silently commit a part of the unit of work.
  if (in_transaction_ && conn_.autocommit()) {
    // Cleared so the caller can handle this error and a later write opens a fresh transaction.
    in_transaction_ = false;
    throw DatabaseError("the transaction was rolled back after an earlier error");
  }
}

// The first write of a unit opens the transaction; later writes join it, so everything up to
// commit() lands or fails together.
void Session::begin_write() {
  check_transaction_alive();
  if (in_transaction_) return;
  conn_.exec("BEGIN IMMEDIATE");
  in_transaction_ = true;
}

// Without any write since the last commit this does nothing. After a failing COMMIT the flag
// follows SQLite: a COMMIT that hit a lock can leave the transaction open, and a rollback or retry
// then still applies.
void Session::commit() {
  check_transaction_alive();
  if (!in_transaction_) return;
  try {
    conn_.exec("COMMIT");
  } catch (...) {
    in_transaction_ = !conn_.autocommit();
    throw;
  }
  in_transaction_ = false;
}

void Session::rollback() {
  // The flag is cleared before ROLLBACK so that a failing rollback does not leave the session
  // claiming a transaction; ROLLBACK is skipped when SQLite already ended it.
  if (!in_transaction_) return;
  in_transaction_ = false;
  if (!conn_.autocommit()) conn_.exec("ROLLBACK");
}

CheckerTask Session::insert_task(CheckerTask task) {
  // An empty id and a default created_at are filled in here, and the returned copy carries the
  // values actually stored.
  if (task.id.empty()) task.id = new_uuid();
  if (task.created_at == Timestamp{}) task.created_at = core::utc_now();
  begin_write();
  auto stmt = conn_.prepare(std::string("INSERT INTO checker_task (") + kTaskColumns +
                            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  stmt.bind_all(task.id, task.dataset_id, task.dataset_name, task.config_path, task.dataset_path,
                task.queue_task_id, task.use_crypto, model::to_text(task.status), task.progress,
                task.progress_detail_json, task.summary, task.result_file_path, task.encrypted_file_path,
                db_timestamp(task.created_at), stored(task.started_at), stored(task.finished_at));
  stmt.run();
  return task;
}

std::optional<CheckerTask> Session::get_task(const std::string& id) {
  auto stmt = conn_.prepare(select_sql(kTaskColumns, "checker_task", "WHERE id = ?"));
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return read_task(stmt);
}

// id, created_at, queue_task_id and manifest_json are left untouched; each has its own setter or
// never changes.
void Session::update_task(const CheckerTask& task) {
  begin_write();
  auto stmt = conn_.prepare(
      "UPDATE checker_task SET dataset_id = ?, dataset_name = ?, config_path = ?, dataset_path = ?, "
      "use_crypto = ?, status = ?, progress = ?, progress_detail_json = ?, summary = ?, "
      "result_file_path = ?, encrypted_file_path = ?, started_at = ?, finished_at = ? WHERE id = ?");
  stmt.bind_all(task.dataset_id, task.dataset_name, task.config_path, task.dataset_path,
                task.use_crypto, model::to_text(task.status), task.progress, task.progress_detail_json, task.summary,
                task.result_file_path, task.encrypted_file_path, stored(task.started_at),
                stored(task.finished_at), task.id);
  stmt.run();
  // SQLite counts every row an UPDATE matched, even when the values did not change, so zero
  // changes means no task has this id.
  if (conn_.changes() == 0) throw DatabaseError("no checker_task row with id " + task.id);
}

void Session::update_task_failed(const std::string& id, const std::string& summary, Timestamp finished_at) {
  begin_write();
  // A failed task is finished: progress is forced to 100 and the progress detail cleared, whatever
  // state it was in.
  auto stmt = conn_.prepare(
      "UPDATE checker_task SET status = 'failed', progress = 100, progress_detail_json = NULL, summary = ?, "
      "finished_at = ? WHERE id = ?");
  stmt.bind_all(summary, db_timestamp(finished_at), id).run();
  if (conn_.changes() == 0) throw DatabaseError("no checker_task row with id " + id);
}

void Session::update_task_progress(const std::string& id, std::int64_t progress,
                                   const std::optional<std::string>& progress_detail_json) {
  begin_write();
  auto stmt = conn_.prepare("UPDATE checker_task SET progress = ?, progress_detail_json = ? WHERE id = ?");
  stmt.bind_all(progress, progress_detail_json, id).run();
  if (conn_.changes() == 0) throw DatabaseError("no checker_task row with id " + id);
}

void Session::update_task_dataset(const std::string& id, const std::optional<std::string>& dataset_id,
                                  const std::optional<std::string>& dataset_name) {
  begin_write();
  auto stmt = conn_.prepare("UPDATE checker_task SET dataset_id = ?, dataset_name = ? WHERE id = ?");
  stmt.bind_all(dataset_id, dataset_name, id).run();
  if (conn_.changes() == 0) throw DatabaseError("no checker_task row with id " + id);
}

void Session::update_task_queue_id(const std::string& id, const std::optional<std::string>& queue_task_id) {
  begin_write();
  auto stmt = conn_.prepare("UPDATE checker_task SET queue_task_id = ? WHERE id = ?");
  stmt.bind_all(queue_task_id, id).run();
  if (conn_.changes() == 0) throw DatabaseError("no checker_task row with id " + id);
}

std::vector<CheckerTask> Session::list_tasks(std::int64_t limit, std::int64_t offset) {
  auto stmt = conn_.prepare(
      select_sql(kTaskColumns, "checker_task", "ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?"));
  stmt.bind_all(limit, offset);
  return read_all<CheckerTask>(stmt, read_task);
}

std::int64_t Session::count_tasks() {
  auto stmt = conn_.prepare("SELECT count(*) FROM checker_task");
  // count(*) always yields exactly one row, so the step result needs no check.
  stmt.step();
  return stmt.column_int(0);
}

std::vector<CheckerTask> Session::active_tasks() {
  auto stmt = conn_.prepare(select_sql(kTaskColumns, "checker_task",
                                       "WHERE status IN ('pending', 'running') ORDER BY created_at, rowid"));
  return read_all<CheckerTask>(stmt, read_task);
}

std::int64_t Session::count_active_tasks() {
  auto stmt = conn_.prepare("SELECT count(*) FROM checker_task WHERE status IN ('pending', 'running')");
  stmt.step();
  return stmt.column_int(0);
}

CheckerTaskEvent Session::add_event(const std::string& task_id, model::TaskEventType event_type,
                                    const std::string& event_message, std::int64_t progress_after) {
  CheckerTaskEvent event{new_uuid(),    task_id,        std::string(model::to_text(event_type)),
                         event_message, progress_after, core::utc_now()};
  begin_write();
  auto stmt = conn_.prepare(std::string("INSERT INTO checker_task_event (") + kEventColumns +
                            ") VALUES (?, ?, ?, ?, ?, ?)");
  stmt.bind_all(event.id, event.task_id, event.event_type, event.event_message, event.progress_after,
                db_timestamp(event.created_at));
  stmt.run();
  return event;
}

std::vector<CheckerTaskEvent> Session::events(const std::string& task_id) {
  auto stmt = conn_.prepare(
      select_sql(kEventColumns, "checker_task_event", "WHERE task_id = ? ORDER BY created_at, rowid"));
  stmt.bind(1, task_id);
  return read_all<CheckerTaskEvent>(stmt, read_event);
}

std::optional<CheckerTaskEvent> Session::latest_event(const std::string& task_id) {
  auto stmt = conn_.prepare(select_sql(kEventColumns, "checker_task_event",
                                       "WHERE task_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 1"));
  stmt.bind(1, task_id);
  if (!stmt.step()) return std::nullopt;
  return read_event(stmt);
}

CheckerModuleResult Session::add_module_result(const std::string& task_id, const std::string& check_code,
                                               const std::string& status, const std::string& message,
                                               const std::string& metrics_json) {
  CheckerModuleResult result{new_uuid(), task_id, check_code, status, message, metrics_json, core::utc_now()};
  begin_write();
  auto stmt = conn_.prepare(std::string("INSERT INTO checker_module_result (") + kModuleResultColumns +
                            ") VALUES (?, ?, ?, ?, ?, ?, ?)");
  stmt.bind_all(result.id, result.task_id, result.check_code, result.status, result.message,
                result.metrics_json, db_timestamp(result.created_at));
  stmt.run();
  return result;
}

CheckerIssue Session::add_issue(CheckerIssue issue) {
  if (issue.id.empty()) issue.id = new_uuid();
  if (issue.created_at == Timestamp{}) issue.created_at = core::utc_now();
  begin_write();
  auto stmt = conn_.prepare(std::string("INSERT INTO checker_issue (") + kIssueColumns +
                            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  stmt.bind_all(issue.id, issue.task_id, issue.module_result_id, issue.severity, issue.issue_code,
                issue.detail, issue.file_path, issue.field_path, db_timestamp(issue.created_at));
  stmt.run();
  return issue;
}

std::vector<CheckerModuleResult> Session::module_results(const std::string& task_id) {
  auto stmt = conn_.prepare(select_sql(kModuleResultColumns, "checker_module_result",
                                       "WHERE task_id = ? ORDER BY created_at, rowid"));
  stmt.bind(1, task_id);
  return read_all<CheckerModuleResult>(stmt, read_module_result);
}

std::vector<CheckerIssue> Session::issues(const std::string& task_id) {
  auto stmt = conn_.prepare(
      select_sql(kIssueColumns, "checker_issue", "WHERE task_id = ? ORDER BY created_at, rowid"));
  stmt.bind(1, task_id);
  return read_all<CheckerIssue>(stmt, read_issue);
}

// ---- Task list filters, manifest figures, phase-opening events ----

namespace {

// The WHERE clause of a task list filter and its values, bound in order.
struct FilterClause {
  std::string sql;
  std::vector<std::string> values;
};

// %, _ and the backslash are escaped with a backslash and the text is wrapped in %, for use with
// ESCAPE '\': "5%_a" becomes "%5\%\_a%", a substring match. SQLite's LIKE ignores ASCII case.
std::string like_pattern(const std::string& text) {
  std::string out = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

FilterClause filter_clause(const TaskListFilter& filter) {
  FilterClause clause;
  std::vector<std::string> terms;
  if (!filter.q.empty()) {
    terms.emplace_back(
        "(dataset_name LIKE ? ESCAPE '\\' OR dataset_id LIKE ? ESCAPE '\\' OR dataset_path LIKE ? ESCAPE '\\')");
    // The same pattern is pushed three times, one per placeholder in the term above.
    for (int i = 0; i < 3; ++i) clause.values.push_back(like_pattern(filter.q));
  }
  if (filter.status) {
    terms.emplace_back("status = ?");
    clause.values.emplace_back(model::to_text(*filter.status));
  }
  if (filter.passed) {
    // Only successful tasks qualify either way: passed means the summary equals
    // filter.pass_summary, not passed means it differs.
    terms.emplace_back(*filter.passed ? "(status = 'success' AND summary = ?)"
                                      : "(status = 'success' AND summary <> ?)");
    clause.values.push_back(filter.pass_summary);
  }
  if (filter.created_from) {
    terms.emplace_back("created_at >= ?");
    clause.values.push_back(db_timestamp(*filter.created_from));
  }
  if (filter.created_to) {
    terms.emplace_back("created_at <= ?");
    clause.values.push_back(db_timestamp(*filter.created_to));
  }
  // Terms are joined in the order added, matching the order of values; a status and a created_from
  // give "WHERE status = ? AND created_at >= ?". An empty filter gives an empty clause and no
  // WHERE.
  for (std::size_t i = 0; i < terms.size(); ++i) clause.sql += (i == 0 ? "WHERE " : " AND ") + terms[i];
  return clause;
}

// Returns the next free parameter index: two values bind 1 and 2 and return 3, where the caller
// binds LIMIT.
int bind_values(Statement& stmt, const std::vector<std::string>& values) {
  int index = 1;
  for (const auto& value : values) stmt.bind(index++, value);
  return index;
}

}  // namespace

std::vector<CheckerTask> Session::list_tasks(const TaskListFilter& filter, std::int64_t limit, std::int64_t offset) {
  const auto clause = filter_clause(filter);
  auto stmt = conn_.prepare(select_sql(kTaskColumns, "checker_task",
                                       (clause.sql + " ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?").c_str()));
  const int next = bind_values(stmt, clause.values);
  stmt.bind(next, limit);
  stmt.bind(next + 1, offset);
  return read_all<CheckerTask>(stmt, read_task);
}

std::int64_t Session::count_tasks(const TaskListFilter& filter) {
  const auto clause = filter_clause(filter);
  auto stmt = conn_.prepare("SELECT count(*) FROM checker_task " + clause.sql);
  bind_values(stmt, clause.values);
  stmt.step();
  return stmt.column_int(0);
}

bool Session::delete_task(const std::string& id) {
  // With foreign_keys=ON the task row can only go once nothing refers to it; checker_finding has
  // no foreign key to the task and does not block this delete.
  begin_write();
  // Children first: issues refer to module results, and every row refers to the task.
  for (const char* table : {"checker_issue", "checker_module_result", "checker_task_event"}) {
    auto stmt = conn_.prepare(std::string("DELETE FROM ") + table + " WHERE task_id = ?");
    stmt.bind(1, id);
    stmt.run();
  }
  auto stmt = conn_.prepare("DELETE FROM checker_task WHERE id = ?");
  stmt.bind(1, id);
  stmt.run();
  // False when no task had this id; the child deletes above ran either way.
  return conn_.changes() > 0;
}

std::optional<CheckerTask> Session::previous_success_task(const std::string& dataset_path,
                                                          const std::string& before_id) {
  // ?1 and ?2 are numbered so each value is bound once and used twice. The result is the newest
  // successful task on the same dataset path created strictly before the task before_id, using
  // rowid to order equal timestamps; when before_id names no task the EXISTS fails and nothing is
  // returned.
  auto stmt = conn_.prepare(select_sql(
      kTaskColumns, "checker_task AS t",
      "WHERE t.dataset_path = ?1 AND t.status = 'success' AND t.id <> ?2 AND EXISTS ("
      "SELECT 1 FROM checker_task AS b WHERE b.id = ?2 AND "
      "(t.created_at < b.created_at OR (t.created_at = b.created_at AND t.rowid < b.rowid))) "
      "ORDER BY t.created_at DESC, t.rowid DESC LIMIT 1"));
  stmt.bind_all(dataset_path, before_id);
  if (!stmt.step()) return std::nullopt;
  return read_task(stmt);
}

std::int64_t Session::count_tasks_inside(const std::string& folder) {
  // The trailing slash keeps sibling names apart: for folder "data/x" the query counts "data/x"
  // itself and "data/x/a.json" but not "data/xy". substr with length compares literally, so no
  // LIKE escaping is needed.
  const std::string prefix = folder + "/";
  auto stmt = conn_.prepare(
      "SELECT count(*) FROM checker_task WHERE dataset_path = ?1 OR substr(dataset_path, 1, length(?2)) = ?2 "
      "OR substr(config_path, 1, length(?2)) = ?2");
  stmt.bind_all(folder, prefix);
  stmt.step();
  return stmt.column_int(0);
}

void Session::update_task_manifest(const std::string& id, const std::optional<std::string>& manifest_json) {
  begin_write();
  auto stmt = conn_.prepare("UPDATE checker_task SET manifest_json = ? WHERE id = ?");
  stmt.bind_all(manifest_json, id).run();
  if (conn_.changes() == 0) throw DatabaseError("no checker_task row with id " + id);
}

std::optional<std::string> Session::task_manifest_json(const std::string& id) {
  auto stmt = conn_.prepare("SELECT manifest_json FROM checker_task WHERE id = ?");
  stmt.bind(1, id);
  // Absent both when no task has this id and when its manifest is NULL; the caller cannot tell the
  // two apart.
  if (!stmt.step()) return std::nullopt;
  return stmt.column_optional_text(0);
}

std::optional<CheckerTaskEvent> Session::latest_event_of(const std::string& task_id,
                                                         const std::vector<model::TaskEventType>& types) {
  // No types means no event can match, so the query is not run at all.
  if (types.empty()) return std::nullopt;
  std::string marks;
  // One placeholder per type: three types give "?, ?, ?"; task_id takes parameter 1 and the types
  // follow from parameter 2.
  for (std::size_t i = 0; i < types.size(); ++i) marks += i == 0 ? "?" : ", ?";
  auto stmt = conn_.prepare(select_sql(
      kEventColumns, "checker_task_event",
      ("WHERE task_id = ? AND event_type IN (" + marks + ") ORDER BY created_at DESC, rowid DESC LIMIT 1").c_str()));
  stmt.bind(1, task_id);
  for (std::size_t i = 0; i < types.size(); ++i) stmt.bind(static_cast<int>(i) + 2, model::to_text(types[i]));
  if (!stmt.step()) return std::nullopt;
  return read_event(stmt);
}

}  // namespace corvane::store
