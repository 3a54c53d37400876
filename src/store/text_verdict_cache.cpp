/*
 * Keeps one cached text verdict per file, keyed by device and inode, in a table of an SQLite cache
 * file, and hands it out only while the file's size, modification and change times and the
 * caller's context all still match. find queues a key whose use hour has grown stale, and the next
 * put rewrites those use hours together with any new verdicts in one transaction.
 * evict_text_verdicts then drops the rows with the oldest use hours first.
 */
#include "store/text_verdict_cache.h"

#include <bit>

namespace corvane::store {
namespace {

// One hour in nanoseconds; used_hour holds wall_clock_ns() divided by this.
constexpr std::int64_t kHourNs = 3'600'000'000'000;

constexpr const char* kTextVerdictSchema = R"sql(
CREATE TABLE IF NOT EXISTS text_verdict (
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  ctime_ns INTEGER NOT NULL,
  used_hour INTEGER NOT NULL,
  learnt_ns INTEGER NOT NULL,
  context TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (device, inode)
) WITHOUT ROWID;
)sql";

// SQLite integers are signed 64-bit, so device and inode numbers with the top bit set are stored
// as their negative two's-complement bit pattern; find and put both map keys this way, so lookups
// match what was written.
std::int64_t as_signed(std::uint64_t value) { return std::bit_cast<std::int64_t>(value); }

}  // namespace

void add_text_verdict_table(Connection& db) { db.exec(kTextVerdictSchema); }

void evict_text_verdicts(Connection& db, double share) {
  Statement count = db.prepare("SELECT count(*) FROM text_verdict");
  const std::int64_t rows = count.step() ? count.column_int(0) : 0;
  if (rows == 0) return;
  // The +1 always removes at least one row: with 10 rows and share 0.25 it is 10 * 0.25 = 2.5,
  // truncated to 2, plus 1, so 3 rows go; with share 0 one row still goes.
  const auto drop = static_cast<std::int64_t>(static_cast<double>(rows) * share) + 1;
  db.prepare(
        "DELETE FROM text_verdict WHERE (device, inode) IN "
        "(SELECT device, inode FROM text_verdict ORDER BY used_hour LIMIT ?)")
      .bind_all(drop)
      .run();
}

TextVerdictCache::TextVerdictCache(const std::filesystem::path& file) : db_(file) { add_text_verdict_table(db_); }

std::optional<std::string> TextVerdictCache::find(const CacheKey& key, const std::string& context) {
  // The lookup statement is prepared on first use and kept for the connection's lifetime.
  if (!find_)
    find_.emplace(db_.prepare(
        "SELECT size, mtime_ns, ctime_ns, learnt_ns, context, value, used_hour FROM text_verdict"
        " WHERE device = ? AND inode = ?"));
  Statement& stmt = *find_;
  // Reset before binding, so a statement left mid-step by an earlier error is usable again.
  stmt.reset();
  stmt.bind_all(as_signed(key.device), as_signed(key.inode));
  if (!stmt.step()) return std::nullopt;
  std::optional<std::string> out;
  if (stmt.column_int(0) == key.size && stmt.column_int(1) == key.mtime_ns && stmt.column_int(2) == key.ctime_ns &&
      is_settled(stmt.column_int(3), key.mtime_ns, key.ctime_ns) && stmt.column_text(4) == context) {
    out = stmt.column_text(5);
    // Queues the key when its stored use hour is more than kTouchAfterHours behind now; the same
    // key found twice is queued twice, which only repeats the same update in put.
    if (stmt.column_int(6) < wall_clock_ns() / kHourNs - kTouchAfterHours) to_touch_.push_back(key);
  }
  // Reset frees the finished statement before returning the copied text.
  stmt.reset();
  return out;
}

void TextVerdictCache::put(std::span<const TextVerdictWrite> writes) {
  // Nothing to write and nothing to touch means no transaction is opened at all.
  if (writes.empty() && to_touch_.empty()) return;
  // All touches and writes of one call share this single hour value.
  const std::int64_t hour = wall_clock_ns() / kHourNs;
  Transaction tx(db_);
  if (!to_touch_.empty()) {
    Statement touch = db_.prepare("UPDATE text_verdict SET used_hour = ?1 WHERE device = ?2 AND inode = ?3");
    for (const CacheKey& key : to_touch_) {
      touch.reset();
      touch.bind_all(hour, as_signed(key.device), as_signed(key.inode));
      touch.run();
    }
  }
  Statement stmt = db_.prepare(
      "INSERT OR REPLACE INTO text_verdict (device, inode, size, mtime_ns, ctime_ns, used_hour, learnt_ns, context,"
      " value) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& w : writes) {
    stmt.reset();
    stmt.bind_all(as_signed(w.key.device), as_signed(w.key.inode), w.key.size, w.key.mtime_ns, w.key.ctime_ns, hour,
                  w.learnt_ns, w.context, w.value);
    stmt.run();
  }
  // to_touch_ is cleared only after a successful commit, so if anything above throws, the queued
  // touches stay and are retried by the next put.
  tx.commit();
  to_touch_.clear();
}

}  // namespace corvane::store
