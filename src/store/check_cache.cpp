#include "store/check_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

#include "core/logging.h"
#include "core/platform/platform.h"
#include "store/text_verdict_cache.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kApplicationId = 0x43565243;  // "CVRC"
constexpr std::int64_t kFormatVersion = 2;
constexpr std::int64_t kHourNs = 3'600'000'000'000;
// From this many keys on, a lookup reads the devices' rows in order instead of one row per key.
constexpr std::size_t kScanFromKeys = 1024;
// Rows a merged lookup steps over towards the next key before it seeks to that key instead.
constexpr int kStepsBeforeSeek = 32;
// From this many keys on, a lookup reads on two connections at once.
constexpr std::size_t kSplitFromKeys = 32768;

std::atomic<std::int64_t> g_granularity_ns{kFileTimeGranularityNs};

std::shared_ptr<spdlog::logger> log() { return core::get_logger("corvane.store.check_cache"); }

std::int64_t as_signed(std::uint64_t value) { return std::bit_cast<std::int64_t>(value); }

bool is_damage(const DatabaseError& e) { return e.code() == SQLITE_CORRUPT || e.code() == SQLITE_NOTADB; }

std::int64_t pragma_int(Connection& db, const char* pragma) {
  Statement stmt = db.prepare(std::string("PRAGMA ") + pragma);
  return stmt.step() ? stmt.column_int(0) : 0;
}

// A value learnt at `learnt_ns` about a file whose times are these is usable only when the file's
// last change lies more than one time step before the learning: otherwise a change in the same
// step would have left the times as they are.
bool settled(const std::optional<std::int64_t>& learnt_ns, std::int64_t mtime_ns, std::int64_t ctime_ns) {
  return learnt_ns && std::max(mtime_ns, ctime_ns) + g_granularity_ns.load() < *learnt_ns;
}

// A big page cache and reads through a memory map: a re-check of a large dataset reads most of
// the file.
void tune(Connection& db) {
  db.exec("PRAGMA cache_size = -65536; PRAGMA mmap_size = 268435456; PRAGMA wal_autocheckpoint = 16384");
}

std::string time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

std::int64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

constexpr const char* kSchema = R"sql(
CREATE TABLE cache_counter (name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO cache_counter VALUES ('hits', 0), ('reads', 0);
CREATE TABLE cached_file (
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  ctime_ns INTEGER NOT NULL,
  used_hour INTEGER NOT NULL,
  sha256 BLOB,
  sha256_learnt_ns INTEGER,
  media_context TEXT,
  media_value TEXT,
  media_learnt_ns INTEGER,
  PRIMARY KEY (device, inode)
) WITHOUT ROWID;
)sql";

// One row per program path; added to files of this format that lack it.
constexpr const char* kToolSchema = R"sql(
CREATE TABLE IF NOT EXISTS media_tool (
  path TEXT PRIMARY KEY,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  ctime_ns INTEGER NOT NULL,
  version TEXT NOT NULL,
  learnt_ns INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

// `column` after a write whose value for it is `given`: the written value when there is one, the
// row's own when the write is about the row's file state, nothing otherwise (the row's other
// values described a file that is gone).
std::string merged(const std::string& column, const std::string& given) {
  return column + " = CASE WHEN excluded." + given + " IS NOT NULL THEN excluded." + column +
         " WHEN size = excluded.size AND mtime_ns = excluded.mtime_ns AND ctime_ns = excluded.ctime_ns THEN " +
         column + " END";
}

// A value given for the row's own file state is added to the row; one for another state replaces
// the row.
const std::string& upsert_sql() {
  static const std::string sql =
      "INSERT INTO cached_file (device, inode, size, mtime_ns, ctime_ns, used_hour, sha256, sha256_learnt_ns,"
      " media_context, media_value, media_learnt_ns)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, CASE WHEN ?7 IS NULL THEN NULL ELSE ?8 END,"
      " ?9, ?10, CASE WHEN ?10 IS NULL THEN NULL ELSE ?8 END)"
      " ON CONFLICT (device, inode) DO UPDATE SET " +
      merged("sha256", "sha256") + ", " + merged("sha256_learnt_ns", "sha256") + ", " +
      merged("media_context", "media_value") + ", " + merged("media_value", "media_value") + ", " +
      merged("media_learnt_ns", "media_value") +
      ", size = excluded.size, mtime_ns = excluded.mtime_ns, ctime_ns = excluded.ctime_ns,"
      " used_hour = excluded.used_hour";
  return sql;
}

}  // namespace

fs::path default_check_cache_path(const fs::path& database_path) {
  return database_path.parent_path() / "check_cache.db";
}

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_settled(std::int64_t learnt_ns, std::int64_t mtime_ns, std::int64_t ctime_ns) {
  return settled(learnt_ns, mtime_ns, ctime_ns);
}

void CheckCache::set_time_granularity_for_testing(std::int64_t ns) { g_granularity_ns.store(ns); }

CheckCache::CheckCache(fs::path file, std::int64_t max_bytes) : file_(std::move(file)), max_bytes_(max_bytes) {
  open_or_rebuild();
}

void CheckCache::open_or_rebuild() {
  if (open_existing()) return;
  db_.emplace(file_, true);
  create_schema();
}

bool CheckCache::open_existing() {
  try {
    db_.emplace(file_, true);
    Connection& db = *db_;
    const std::int64_t application_id = pragma_int(db, "application_id");
    const std::int64_t tables = [&] {
      Statement stmt = db.prepare("SELECT count(*) FROM sqlite_master");
      return stmt.step() ? stmt.column_int(0) : 0;
    }();
    if (application_id == 0 && tables == 0) {  // a new, empty file
      create_schema();
      return true;
    }
    if (application_id != kApplicationId) {
      set_aside("not a check cache (application id " + std::to_string(application_id) + ")");
      return false;
    }
    if (const std::int64_t version = pragma_int(db, "user_version"); version != kFormatVersion) {
      const std::string why =
          "cache format " + std::to_string(version) + ", this program reads " + std::to_string(kFormatVersion);
      // An older format of this program's own cache holds nothing worth keeping; a newer one may
      // still serve the program that wrote it.
      if (version >= 1 && version < kFormatVersion) {
        discard(why);
      } else {
        set_aside(why);
      }
      return false;
    }
    // Reading the counters and one row walks the schema and the first pages of both trees.
    db.prepare("SELECT value FROM cache_counter WHERE name = 'hits'").run();
    db.prepare("SELECT device FROM cached_file LIMIT 1").run();
    db.enable_wal();
    tune(db);
    add_tool_table();
    add_text_verdict_table(db);
    return true;
  } catch (const DatabaseError& e) {
    if (!is_damage(e) && e.code() != SQLITE_ERROR) throw;  // locked, read-only folder: not the file's fault
    set_aside(e.what());
    return false;
  }
}

void CheckCache::create_schema() {
  Connection& db = *db_;
  db.exec("PRAGMA auto_vacuum = INCREMENTAL");  // before the first table: eviction can shrink the file
  db.enable_wal();
  tune(db);
  Transaction tx(db);
  db.exec(kSchema);
  db.exec(kToolSchema);
  add_text_verdict_table(db);
  db.exec("PRAGMA application_id = " + std::to_string(kApplicationId));
  db.exec("PRAGMA user_version = " + std::to_string(kFormatVersion));
  tx.commit();
}

void CheckCache::add_tool_table() {
  Connection& db = *db_;
  Statement exists = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'media_tool'");
  if (exists.step()) return;
  Transaction tx(db);
  db.exec(kToolSchema);
  tx.commit();
}

void CheckCache::set_aside(const std::string& why) {
  db_.reset();
  const std::string stamp = time_stamp();
  fs::path aside = file_;
  aside += ".damaged-" + stamp;
  std::error_code ec;
  fs::rename(file_, aside, ec);
  if (ec) {
    log()->warn("check cache {} could not be set aside ({}); it is removed: {}", file_.string(), ec.message(), why);
    fs::remove(file_, ec);
  } else {
    log()->warn("check cache {} set aside as {}: {}; a new cache is built", file_.string(), aside.string(), why);
  }
  // The log and the shared-memory index belong to the file set aside.
  fs::path wal = file_;
  wal += "-wal";
  fs::path aside_wal = aside;
  aside_wal += "-wal";
  if (fs::exists(wal, ec)) fs::rename(wal, aside_wal, ec);
  fs::path shm = file_;
  shm += "-shm";
  fs::remove(shm, ec);
}

void CheckCache::discard(const std::string& why) {
  db_.reset();
  std::error_code ec;
  for (const char* tail : {"", "-wal", "-shm"}) {
    fs::path path = file_;
    path += tail;
    fs::remove(path, ec);
  }
  log()->info("check cache {} replaced: {}", file_.string(), why);
}

bool CheckCache::find(std::span<const CacheKey> keys, const std::function<void(std::size_t, CachedFile&)>& found) {
  const std::int64_t hour = wall_clock_ns() / kHourNs;
  // What one reader learnt: the usable values by key position (handed to `found` at once on the
  // calling thread, else kept for it), and the rows to touch.
  struct Answers {
    bool direct = false;
    std::vector<std::pair<std::size_t, CachedFile>> files;
    std::vector<CacheKey> touch;
  };
  // Columns from 0: size, mtime_ns, ctime_ns, used_hour, sha256, sha256_learnt_ns, media_context,
  // media_value, media_learnt_ns (then inode when scanning a device's rows).
  const auto judge = [&](const Statement& row, std::size_t i, Answers& out) {
    const CacheKey& key = keys[i];
    if (row.column_int(0) != key.size || row.column_int(1) != key.mtime_ns || row.column_int(2) != key.ctime_ns)
      return;
    const auto learnt = [&](int column) -> std::optional<std::int64_t> {
      if (row.is_null(column)) return std::nullopt;
      return row.column_int(column);
    };
    CachedFile file;
    if (!row.is_null(4) && settled(learnt(5), key.mtime_ns, key.ctime_ns)) {
      const std::span<const std::uint8_t> digest = row.column_blob(4);
      if (digest.size() == core::Sha256Digest().size()) std::copy(digest.begin(), digest.end(), file.sha256.emplace().begin());
    }
    if (!row.is_null(7) && settled(learnt(8), key.mtime_ns, key.ctime_ns)) {
      file.media_context = row.column_text(6);
      file.media_value = row.column_text(7);
    }
    if (!file.sha256 && !file.media_value) return;
    if (row.column_int(3) < hour - kTouchAfterHours) out.touch.push_back(key);
    if (out.direct)
      found(i, file);
    else
      out.files.emplace_back(i, std::move(file));
  };
  constexpr const char* kColumns =
      "SELECT size, mtime_ns, ctime_ns, used_hour, sha256, sha256_learnt_ns, media_context, media_value, "
      "media_learnt_ns";
  // Many files: each device's rows are read in key order and merged with the sorted keys, which
  // costs a fraction of one lookup per file. Where the rows run far ahead of the next key (rows of
  // other folders on the same device) the read seeks to that key instead of stepping.
  std::vector<std::size_t> order;
  const auto as_pair = [&](std::size_t i) { return std::pair{as_signed(keys[i].device), as_signed(keys[i].inode)}; };
  const auto merge = [&](Connection& db, std::size_t from, std::size_t to, Answers& out) {
    Statement stmt =
        db.prepare(std::string(kColumns) + ", inode FROM cached_file WHERE device = ?1 AND inode >= ?2 ORDER BY inode");
    for (std::size_t next = from; next < to;) {
      const std::int64_t device = as_pair(order[next]).first;
      bool positioned = false;
      bool more = false;
      for (; next < to && as_pair(order[next]).first == device; ++next) {
        const std::int64_t inode = as_pair(order[next]).second;
        for (int steps = 0; positioned && more && stmt.column_int(9) < inode && steps < kStepsBeforeSeek; ++steps)
          more = stmt.step();
        if (!positioned || (more && stmt.column_int(9) < inode)) {
          stmt.reset();
          stmt.bind_all(device, inode);
          more = stmt.step();
          positioned = true;
        }
        if (!more) {  // no row of this device at or after this key: the rest of its keys miss
          while (next + 1 < to && as_pair(order[next + 1]).first == device) ++next;
          continue;
        }
        if (stmt.column_int(9) == inode) judge(stmt, order[next], out);
      }
    }
  };
  Answers answers{true};
  try {
    Connection& db = *db_;
    db.exec("BEGIN");  // one snapshot for all the lookups
    if (keys.size() < kScanFromKeys) {
      Statement stmt = db.prepare(std::string(kColumns) + " FROM cached_file WHERE device = ? AND inode = ?");
      for (std::size_t i = 0; i < keys.size(); ++i) {
        stmt.reset();
        stmt.bind_all(as_signed(keys[i].device), as_signed(keys[i].inode));
        if (stmt.step()) judge(stmt, i, answers);
      }
    } else {
      order.resize(keys.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return as_pair(a) < as_pair(b); });
      // A big lookup reads its upper half on a second connection and thread, while this one reads
      // the lower half; the upper half's values are handed out here once both are read.
      std::size_t split = order.size();
      std::optional<Answers> upper;
      bool upper_error = false;
      std::thread reader;
      if (order.size() >= kSplitFromKeys && core::platform::logical_cpu_count() > 1) {
        try {
          split = order.size() / 2;
          upper.emplace();
          reader = std::thread([&] {
            try {
              Connection second(file_, true);
              tune(second);
              second.exec("BEGIN");
              merge(second, split, order.size(), *upper);
              second.exec("COMMIT");
            } catch (...) {
              upper_error = true;
            }
          });
        } catch (const std::system_error&) {  // no thread to spare: all is read here
          split = order.size();
          upper.reset();
        }
      }
      try {
        merge(db, 0, split, answers);
      } catch (...) {
        if (reader.joinable()) reader.join();
        throw;
      }
      if (reader.joinable()) reader.join();
      if (upper_error) {  // the second connection failed: its half is read here (damage then shows here)
        upper.reset();
        merge(db, split, order.size(), answers);
      }
      if (upper) {
        for (auto& [i, file] : upper->files) found(i, file);
        answers.touch.insert(answers.touch.end(), upper->touch.begin(), upper->touch.end());
      }
    }
    db.exec("COMMIT");
  } catch (const DatabaseError& e) {
    if (db_ && !db_->autocommit()) {
      try {
        db_->exec("ROLLBACK");
      } catch (const DatabaseError&) {
      }
    }
    if (!is_damage(e)) throw;
    set_aside(e.what());
    open_or_rebuild();
    return false;
  }
  to_touch_.insert(to_touch_.end(), answers.touch.begin(), answers.touch.end());
  return true;
}

void CheckCache::put(std::span<const CacheWrite> unsorted, std::int64_t hits, std::int64_t reads) {
  const std::int64_t hour = wall_clock_ns() / kHourNs;
  // In key order the rows go into the tree's pages one after the other.
  std::vector<const CacheWrite*> writes;
  writes.reserve(unsorted.size());
  for (const CacheWrite& w : unsorted) writes.push_back(&w);
  std::sort(writes.begin(), writes.end(), [](const CacheWrite* a, const CacheWrite* b) {
    return std::pair{as_signed(a->key.device), as_signed(a->key.inode)} <
           std::pair{as_signed(b->key.device), as_signed(b->key.inode)};
  });
  const auto write_all = [&] {
    Connection& db = *db_;
    std::size_t next = 0;
    std::size_t next_touch = 0;
    do {
      Transaction tx(db);
      Statement upsert = db.prepare(upsert_sql());
      for (const std::size_t end = std::min(writes.size(), next + kCacheWriteBatch); next < end; ++next) {
        const CacheWrite& w = *writes[next];
        upsert.reset();
        upsert.bind_all(as_signed(w.key.device), as_signed(w.key.inode), w.key.size, w.key.mtime_ns,
                        w.key.ctime_ns, hour, w.sha256, w.learnt_ns, w.media_context, w.media_value);
        upsert.run();
      }
      Statement touch = db.prepare("UPDATE cached_file SET used_hour = ?1 WHERE device = ?2 AND inode = ?3");
      for (const std::size_t end = std::min(to_touch_.size(), next_touch + kCacheWriteBatch); next_touch < end;
           ++next_touch) {
        touch.reset();
        touch.bind_all(hour, as_signed(to_touch_[next_touch].device), as_signed(to_touch_[next_touch].inode));
        touch.run();
      }
      if (hits != 0 || reads != 0) {
        Statement count = db.prepare("UPDATE cache_counter SET value = value + ?2 WHERE name = ?1");
        count.bind_all("hits", hits).run();
        count.reset();
        count.bind_all("reads", reads).run();
        hits = reads = 0;
      }
      tx.commit();
    } while (next < writes.size() || next_touch < to_touch_.size());
    to_touch_.clear();
    evict();
  };
  try {
    write_all();
  } catch (const DatabaseError& e) {
    if (!is_damage(e)) throw;
    set_aside(e.what());
    open_or_rebuild();
    to_touch_.clear();
    write_all();
  }
}

std::optional<std::string> CheckCache::find_tool_version(const ToolKey& key) {
  try {
    Statement stmt = db_->prepare(
        "SELECT version, learnt_ns FROM media_tool WHERE path = ?1 AND device = ?2 AND inode = ?3 AND size = ?4"
        " AND mtime_ns = ?5 AND ctime_ns = ?6");
    stmt.bind_all(key.path, as_signed(key.state.device), as_signed(key.state.inode), key.state.size,
                  key.state.mtime_ns, key.state.ctime_ns);
    if (!stmt.step() || !settled(stmt.column_int(1), key.state.mtime_ns, key.state.ctime_ns)) return std::nullopt;
    return stmt.column_text(0);
  } catch (const DatabaseError& e) {
    if (!is_damage(e)) throw;
    set_aside(e.what());
    open_or_rebuild();
    return std::nullopt;
  }
}

void CheckCache::put_tool_version(const ToolKey& key, std::int64_t learnt_ns, const std::string& version) {
  const auto write = [&] {
    db_->prepare(
           "INSERT OR REPLACE INTO media_tool (path, device, inode, size, mtime_ns, ctime_ns, version, learnt_ns)"
           " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        .bind_all(key.path, as_signed(key.state.device), as_signed(key.state.inode), key.state.size,
                  key.state.mtime_ns, key.state.ctime_ns, version, learnt_ns)
        .run();
  };
  try {
    write();
  } catch (const DatabaseError& e) {
    if (!is_damage(e)) throw;
    set_aside(e.what());
    open_or_rebuild();
    write();
  }
}

std::int64_t CheckCache::live_bytes() {
  Connection& db = *db_;
  return (pragma_int(db, "page_count") - pragma_int(db, "freelist_count")) * pragma_int(db, "page_size");
}

void CheckCache::evict() {
  Connection& db = *db_;
  const std::int64_t live = live_bytes();
  if (live <= max_bytes_) return;
  Statement count = db.prepare("SELECT count(*) FROM cached_file");
  const std::int64_t rows = count.step() ? count.column_int(0) : 0;
  count = Statement(db.get(), "SELECT 1");
  // Down to nine tenths of the cap, so that eviction does not run again after every task.
  const double share = std::min(1.0, static_cast<double>(live - max_bytes_ * 9 / 10) / static_cast<double>(live));
  const auto drop = static_cast<std::int64_t>(static_cast<double>(rows) * share) + 1;
  {
    Transaction tx(db);
    db.prepare(
          "DELETE FROM cached_file WHERE (device, inode) IN "
          "(SELECT device, inode FROM cached_file ORDER BY used_hour LIMIT ?)")
        .bind_all(drop)
        .run();
    evict_text_verdicts(db, share);
    tx.commit();
  }
  db.exec("PRAGMA incremental_vacuum");
  log()->info("check cache evicted rows={} live_bytes_before={} max_bytes={}", drop, live, max_bytes_);
}

CheckCacheStats CheckCache::stats() {
  Connection& db = *db_;
  CheckCacheStats out;
  out.file = file_;
  out.max_bytes = max_bytes_;
  {
    Statement stmt = db.prepare("SELECT count(*) FROM cached_file");
    out.entries = stmt.step() ? stmt.column_int(0) : 0;
  }
  {
    Statement stmt = db.prepare("SELECT count(*) FROM text_verdict");
    out.text_verdicts = stmt.step() ? stmt.column_int(0) : 0;
  }
  {
    Statement stmt = db.prepare("SELECT name, value FROM cache_counter");
    while (stmt.step()) (stmt.column_text(0) == "hits" ? out.hits : out.reads) = stmt.column_int(1);
  }
  out.live_bytes = live_bytes();
  fs::path wal = file_;
  wal += "-wal";
  out.file_bytes = file_size_or_zero(file_) + file_size_or_zero(wal);
  return out;
}

void CheckCache::clear() {
  Connection& db = *db_;
  {
    Transaction tx(db);
    db.exec("DELETE FROM cached_file; DELETE FROM media_tool; DELETE FROM text_verdict; "
            "UPDATE cache_counter SET value = 0");
    tx.commit();
  }
  to_touch_.clear();
  db.exec("VACUUM");
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace corvane::store
