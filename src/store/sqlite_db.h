// A thin RAII layer over the SQLite C interface, shared by the task store and the task queue file.
// Connection owns one sqlite3 handle, opened with a 5-second lock wait and the connection pragmas;
// Statement owns one prepared statement with 1-based bind and 0-based column helpers. Every failure
// becomes a DatabaseError whose text starts with SQLite's own message and which carries SQLite's
// result code, so callers ask is_locked() instead of reading the text. A Connection and its
// Statements belong to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::store {

// A database failure with SQLite's primary result code (SQLITE_BUSY, SQLITE_CORRUPT, ...; 0 when
// the failure did not come from SQLite). For a lock wait that timed out the text contains
// "database is locked".
class DatabaseError : public std::runtime_error {
 public:
  explicit DatabaseError(const std::string& message, int code = 0)
      : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }
  // True when the database or a table was locked by another connection past the lock wait.
  bool is_locked() const;

 private:
  int code_;
};

// How long a connection waits for a lock before failing with "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

// Throws DatabaseError with sqlite3_errmsg(db) followed by `context` in parentheses.
[[noreturn]] void throw_sqlite_error(sqlite3* db, std::string_view context);

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, std::nullopt_t);
  // A BLOB holding a copy of the bytes.
  Statement& bind(int index, std::span<const std::uint8_t> bytes);
  template <std::size_t N>
  Statement& bind(int index, const std::array<std::uint8_t, N>& bytes) {
    return bind(index, std::span<const std::uint8_t>(bytes));
  }
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  // Binds the values to parameters 1, 2, ... in order.
  template <typename... Ts>
  Statement& bind_all(const Ts&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }

  // Advances; true when a row is ready, false when the statement has finished.
  bool step();
  // Steps to the end, discarding rows.
  void run();
  // Makes the statement ready to run again; bindings are kept.
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  std::int64_t column_int(int column) const;  // NULL reads 0
  std::string column_text(int column) const;  // NULL reads ""
  std::optional<std::string> column_optional_text(int column) const;
  // The column's bytes as a BLOB, valid until the next step, reset or column call on this row.
  std::span<const std::uint8_t> column_blob(int column) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens (creating when missing) the database file, sets the 5-second lock wait and runs
  // "PRAGMA busy_timeout=5000", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=NORMAL" in order.
  // A connection `used_by_one_thread` (never by two threads at once) skips SQLite's lock around
  // every call.
  explicit Connection(const std::filesystem::path& file, bool used_by_one_thread = false);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const { return db_; }
  // Runs one or more statements whose rows (if any) are discarded.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) const { return Statement(db_, sql); }
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True when no transaction is open.
  bool autocommit() const;
  // "PRAGMA journal_mode=WAL" (outside any transaction); returns the mode the file is in now.
  std::string enable_wal();

 private:
  sqlite3* db_ = nullptr;
};

// One write transaction: BEGIN IMMEDIATE at construction (waiting up to 5 s for the lock), COMMIT
// at commit(), ROLLBACK at destruction when not committed.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

}  // namespace corvane::store
