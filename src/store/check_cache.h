// The check cache: what reading a file taught a check (its SHA-256 digest, its media verdicts),
// kept between tasks in an SQLite file of its own beside the task store, so that a re-check reads
// only the files that changed. A row is keyed by the file's device and inode and holds the size,
// modification and change times (nanoseconds) the scan saw when the value was learnt; a value is
// handed out only when all of them match the file as the current scan sees it, and only when the
// file's times are older than the moment the value was learnt by more than the file system's time
// granularity (a file changed in the same tick as it was read could have changed again unseen, so
// it is read again). Each value keeps its own "learnt at" time, so values learnt by different tasks
// about the same file state are judged one by one.
//
// A cache file of an older format of this program is replaced by an empty one. A damaged or
// foreign cache file (not SQLite, another program's database, a newer format) is renamed aside with a time stamp ("check_cache.db.damaged-20261215T171500Z"), a warning is logged
// and an empty cache takes its place: the cache can cost a re-read, never a task. Its live size is
// kept under a cap by dropping the rows used least recently (a found row's use time is written
// again only once it is more than a week old, so a re-check writes nothing for the files it found).
//
// Beside the files it keeps the version lines of the media programs, each for one program file in
// one state (path, device, inode, size, times), under the same rule for fresh files, so that a
// check names the programs without starting them as long as they stay as they were.
//
// A CheckCache is one connection and belongs to one thread at a time (a big lookup reads half of
// its rows on a second connection and thread of its own for the length of the call); several
// processes may use the same file (WAL, 5-second lock wait).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "store/sqlite_db.h"

namespace corvane::store {

// The file's state a cached value belongs to.
struct CacheKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
};

// The usable values of one file; a field is empty when nothing usable is known.
struct CachedFile {
  std::optional<core::Sha256Digest> sha256;
  // The media verdict and what it was computed with (tool versions, settings, suffix); the caller
  // uses the verdict only when the context is its own.
  std::optional<std::string> media_context;
  std::optional<std::string> media_value;
};

// One file's values to keep. `learnt_ns` is a wall-clock time (ns since the epoch) taken before
// the scan that saw `key`, so any change after it moved the file's times past it.
struct CacheWrite {
  CacheKey key;
  std::int64_t learnt_ns = 0;
  std::optional<core::Sha256Digest> sha256;
  std::optional<std::string> media_context;
  std::optional<std::string> media_value;
};

// A program file in the state its version line belongs to.
struct ToolKey {
  std::string path;  // with symbolic links resolved
  CacheKey state;
};

struct CheckCacheStats {
  std::filesystem::path file;
  std::int64_t entries = 0;
  std::int64_t text_verdicts = 0;  // text files' verdicts, kept beside the entries
  std::int64_t live_bytes = 0;  // pages holding data
  std::int64_t file_bytes = 0;  // the database file with its write-ahead log
  std::int64_t max_bytes = 0;
  std::int64_t hits = 0;   // values handed out, over the file's life
  std::int64_t reads = 0;  // lookups that found nothing usable, over the file's life
};

// Coarsest time step of the file systems a dataset may sit on (FAT: 2 s); also covers the kernel's
// coarse clock that stamps file times.
inline constexpr std::int64_t kFileTimeGranularityNs = 2'000'000'000;
// Rows written per transaction.
inline constexpr std::size_t kCacheWriteBatch = 4096;
// A found row's use time is written again only when it is older than this many hours: re-checks
// then write nothing for the files they found (rewriting the use time of every row of a big
// dataset costs as much as the rest of its re-check), and eviction still knows the rows' use to
// within a week.
inline constexpr std::int64_t kTouchAfterHours = 7 * 24;

// The cache file beside the task store `database_path`: check_cache.db in its folder.
std::filesystem::path default_check_cache_path(const std::filesystem::path& database_path);

// Wall-clock time in nanoseconds since the epoch.
std::int64_t wall_clock_ns();

// Whether a value learnt at `learnt_ns` about a file with these times may be used: the file's last
// change lies more than the time granularity before the learning.
bool is_settled(std::int64_t learnt_ns, std::int64_t mtime_ns, std::int64_t ctime_ns);

class CheckCache {
 public:
  // Opens or creates the file; a damaged or foreign file is set aside and replaced. Throws
  // DatabaseError only when no usable file can be made (folder not writable, lock held past the wait).
  CheckCache(std::filesystem::path file, std::int64_t max_bytes);

  const std::filesystem::path& file() const { return file_; }

  // Calls `found(i, file)` for each key whose file has usable values, in no particular order
  // (`file` is valid during the call only). Damage met here sets the file aside and answers false:
  // the caller must then disregard every call made.
  bool find(std::span<const CacheKey> keys, const std::function<void(std::size_t, CachedFile&)>& found);
  // Keeps the values (kCacheWriteBatch rows per transaction), refreshes the use times of what
  // find handed out, adds to the life counters, then evicts down to the cap. A value for a file
  // state other than the row's replaces the whole row.
  void put(std::span<const CacheWrite> writes, std::int64_t hits = 0, std::int64_t reads = 0);
  // The version line kept for the program in exactly this state, learnt more than the time
  // granularity after the file's last change; nullopt otherwise. Damage met here sets the file
  // aside and answers nullopt.
  std::optional<std::string> find_tool_version(const ToolKey& key);
  // Keeps `version` for the program in this state; it replaces what was kept for the path.
  // `learnt_ns` is a wall-clock time taken before the program was asked.
  void put_tool_version(const ToolKey& key, std::int64_t learnt_ns, const std::string& version);

  CheckCacheStats stats();
  // Drops every row and counter and gives the space back to the system.
  void clear();

  // The granularity the racy-file rule uses; tests lower it to see hits without waiting.
  static void set_time_granularity_for_testing(std::int64_t ns);

 private:
  void open_or_rebuild();
  bool open_existing();  // false: the file is not ours or is damaged
  void create_schema();
  void add_tool_table();  // to a file made before programs' versions were kept
  void set_aside(const std::string& why);
  void discard(const std::string& why);  // removes the file (an older format of this cache)
  void evict();
  std::int64_t live_bytes();

  std::filesystem::path file_;
  std::int64_t max_bytes_;
  std::optional<Connection> db_;
  std::vector<CacheKey> to_touch_;  // found rows whose use time is more than a week old
};

}  // namespace corvane::store
