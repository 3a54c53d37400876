// Text verdicts in the check cache: what reading one text file taught the text inspection (its
// verdicts, its record count, every schema finding, its digest), kept per file state in a table of
// the check cache's file so that a re-check reads no text file that stayed as it was. A verdict
// belongs to the file's device and inode in one state (size, modification and change times, the
// same "racy file" rule as the cache's other values) and to a context: the metadata schema and the
// program build it was reached with. A verdict of another context or state is not handed out.
//
// A TextVerdictCache is one connection of its own to the cache file and belongs to one thread at a
// time. Damage of the file is the check cache's to handle: errors here propagate to the caller,
// who leaves the cache out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/check_cache.h"
#include "store/sqlite_db.h"

namespace corvane::store {

struct TextVerdictWrite {
  CacheKey key;
  std::int64_t learnt_ns = 0;  // wall clock before the scan that saw `key`
  std::string context;
  std::string value;
};

// The table, for a cache file that lacks it (the check cache makes it with its own tables).
void add_text_verdict_table(Connection& db);
// Drops the least recently written share of the verdicts (0..1); for the check cache's eviction.
void evict_text_verdicts(Connection& db, double share);

class TextVerdictCache {
 public:
  explicit TextVerdictCache(const std::filesystem::path& file);

  // The value kept for the file in exactly this state and context, learnt more than the time
  // granularity after the file's last change. A value found is marked used at the next put (when
  // its use time is more than kTouchAfterHours old), so eviction drops unused values first.
  std::optional<std::string> find(const CacheKey& key, const std::string& context);
  // Keeps the values and the use times of what find handed out, in one transaction; each value
  // replaces what was kept for its file.
  void put(std::span<const TextVerdictWrite> writes);

 private:
  Connection db_;
  std::optional<Statement> find_;
  std::vector<CacheKey> to_touch_;  // values found whose use time is more than a week old
};

}  // namespace corvane::store
