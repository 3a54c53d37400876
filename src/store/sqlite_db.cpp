/*
 * Implements the RAII wrappers declared beside it. Statement prepares one SQL text, binds values,
 * steps through rows and reads columns; Connection opens and configures a handle and runs plain
 * SQL; Transaction brackets BEGIN IMMEDIATE and COMMIT on a Connection. Every failure ends in a
 * DatabaseError carrying SQLite's primary result code, with the offending SQL or context appended
 * after shortening. Moves hand the raw handle over and leave a null one behind, which the
 * destructors accept.
 */
#include "store/sqlite_db.h"

#include <sqlite3.h>

#include <utility>

namespace corvane::store {

namespace {

// Longest piece of SQL or context quoted in an error message: a 250-character statement is quoted
// as its first 200 characters followed by "...".
constexpr std::size_t kContextChars = 200;

std::string shorten(std::string_view text) {
  std::string out(text.substr(0, kContextChars));
  if (text.size() > kContextChars) out += "...";
  return out;
}

}  // namespace

// Both primary codes count as a lock: SQLITE_BUSY when another connection holds the lock,
// SQLITE_LOCKED for a conflict inside the same connection or shared cache. Retry logic keys on
// this instead of the message text.
bool DatabaseError::is_locked() const { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }

void throw_sqlite_error(sqlite3* db, std::string_view context) {
  // A null handle has no message to read, so it is reported as out of memory with SQLITE_NOMEM.
  std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  // Masking with 0xFF reduces an extended code to its primary one (SQLITE_BUSY_SNAPSHOT becomes
  // SQLITE_BUSY), so callers only ever compare primary codes.
  const int code = db != nullptr ? (sqlite3_errcode(db) & 0xFF) : SQLITE_NOMEM;
  if (!context.empty()) message += " (" + shorten(context) + ")";
  throw DatabaseError(message, code);
}

// ---- Statement ----

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // The explicit length lets a string_view that is not null-terminated be prepared; on failure the
  // SQL itself becomes the error's context.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
    throw_sqlite_error(db_, sql);
  // Text holding only whitespace or comments prepares without error but yields a null statement;
  // rejecting it here keeps every other member free of null checks.
  if (stmt_ == nullptr) throw DatabaseError("empty statement (" + shorten(sql) + ")");
}

// Finalizing a null statement does nothing, so moved-from objects are destroyed without a check.
Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// The current statement is finalized before taking over the other's; self-assignment is skipped so
// a statement still in use is not finalized.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer (often a
  // temporary string) may go away right after it.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    throw_sqlite_error(db_, sqlite3_sql(stmt_));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) throw_sqlite_error(db_, sqlite3_sql(stmt_));
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throw_sqlite_error(db_, sqlite3_sql(stmt_));
  return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> bytes) {
  if (sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    throw_sqlite_error(db_, sqlite3_sql(stmt_));
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Read the message before reset, which keeps it but makes the statement reusable.
  std::string message = sqlite3_errmsg(db_);
  // Primary code only, matching throw_sqlite_error, so is_locked answers the same for step
  // failures as for prepare or bind failures.
  const int code = rc & 0xFF;
  message += " (" + shorten(sqlite3_sql(stmt_)) + ")";
  sqlite3_reset(stmt_);
  throw DatabaseError(message, code);
}

// For statements run for their effect: any rows are stepped past and dropped, and an error leaves
// the loop by throwing from step.
void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

// The length comes from sqlite3_column_bytes, called after the text call, so text with embedded
// NUL bytes is kept whole; a NULL column yields a null pointer and reads as empty.
std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}

// A NULL column and a zero-length blob both give a null pointer and so an empty span.
std::span<const std::uint8_t> Statement::column_blob(int column) const {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

// ---- Connection ----

Connection::Connection(const std::filesystem::path& file, bool used_by_one_thread) {
  // SQLITE_OPEN_NOMUTEX drops SQLite's per-call mutex, which holds only while the caller keeps the
  // connection on one thread at a time.
  const int rc = sqlite3_open_v2(file.string().c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (used_by_one_thread ? SQLITE_OPEN_NOMUTEX : 0),
                                 nullptr);
  // A failed open may still leave a handle holding the error message; the message is read first,
  // then the handle is closed before throwing.
  if (rc != SQLITE_OK) {
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(message + " (" + file.string() + ")", rc & 0xFF);
  }
  try {
    // With extended codes off, sqlite3_errcode and step results carry primary codes.
    sqlite3_extended_result_codes(db_, 0);
    if (sqlite3_busy_timeout(db_, kBusyTimeoutMs) != SQLITE_OK) throw_sqlite_error(db_, "busy timeout");
    exec("PRAGMA busy_timeout=5000");
    exec("PRAGMA foreign_keys=ON");
    exec("PRAGMA synchronous=NORMAL");
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// sqlite3_exec needs a null-terminated string, hence the copy. Its own message is preferred over
// the handle's and must be released with sqlite3_free.
void Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* error = nullptr;
  if (const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error); rc != SQLITE_OK) {
    std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw DatabaseError(message + " (" + shorten(text) + ")", rc & 0xFF);
  }
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::string Connection::enable_wal() {
  Statement stmt(db_, "PRAGMA journal_mode=WAL");
  std::string mode = stmt.step() ? stmt.column_text(0) : std::string();
  stmt.run();
  return mode;
}

// ---- Transaction ----

Transaction::Transaction(Connection& connection) : connection_(connection) {
  // IMMEDIATE takes the write lock at once, waiting up to the busy timeout, so writes inside
  // cannot later fail on a lock another writer took first.
  connection_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  // SQLite may already have ended the transaction after an error; ROLLBACK is then skipped because
  // it would fail with no transaction active.
  if (open_ && !connection_.autocommit()) {
    try {
      connection_.exec("ROLLBACK");
    } catch (...) {  // nothing more can be done; closing the connection rolls back too
    }
  }
}

void Transaction::commit() {
  // Autocommit here means SQLite already rolled back, so a COMMIT would wrongly look like success.
  // open_ is cleared so the destructor does not try again; a failing COMMIT below leaves open_
  // set, and the destructor rolls back.
  if (connection_.autocommit()) {
    open_ = false;
    throw DatabaseError("the transaction was rolled back after an earlier error");
  }
  connection_.exec("COMMIT");
  open_ = false;
}

}  // namespace corvane::store
