#include "store/check_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "store/text_verdict_cache.h"
#include "support/test_support.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

constexpr std::int64_t kSecond = 1'000'000'000;
core::Sha256Digest filled(std::uint8_t byte) {
  core::Sha256Digest digest;
  digest.fill(byte);
  return digest;
}
const core::Sha256Digest kDigestA = filled(0xaa);
const core::Sha256Digest kDigestB = filled(0xbb);

CacheKey key(std::uint64_t inode, std::int64_t time_ns = 100 * kSecond) {
  return {7, inode, 4096, time_ns, time_ns};
}

CacheWrite digest_write(const CacheKey& k, const core::Sha256Digest& digest, std::int64_t learnt_ns = 200 * kSecond) {
  CacheWrite w;
  w.key = k;
  w.learnt_ns = learnt_ns;
  w.sha256 = digest;
  return w;
}

// One answer per key, in order; nothing when the lookup met damage.
std::vector<std::optional<CachedFile>> find_all(CheckCache& cache, std::span<const CacheKey> keys) {
  std::vector<std::optional<CachedFile>> answers(keys.size());
  if (!cache.find(keys, [&](std::size_t i, CachedFile& file) { answers[i] = std::move(file); }))
    return std::vector<std::optional<CachedFile>>(keys.size());
  return answers;
}

std::optional<core::Sha256Digest> digest_of(CheckCache& cache, const CacheKey& k) {
  const auto found = find_all(cache, std::span(&k, 1)).at(0);
  return found ? found->sha256 : std::nullopt;
}

std::vector<fs::path> set_aside_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& item : fs::directory_iterator(dir))
    if (item.path().filename().string().starts_with("cache.db.damaged-")) out.push_back(item.path());
  return out;
}

class CheckCacheStore : public ::testing::Test {
 protected:
  void TearDown() override { CheckCache::set_time_granularity_for_testing(kFileTimeGranularityNs); }
  testing::TempDir dir_;
  fs::path file_ = dir_ / "cache.db";
};

// A value is handed out only for the very file state it was learnt from.
TEST_F(CheckCacheStore, EveryKeyFieldMustMatch) {
  CheckCache cache(file_, 1 << 30);
  const CacheKey stored = key(1);
  const std::vector<CacheWrite> writes = {digest_write(stored, kDigestA)};
  cache.put(writes);
  EXPECT_EQ(digest_of(cache, stored), kDigestA);

  struct Case {
    const char* change;
    CacheKey probe;
  };
  std::vector<Case> cases = {{"device", stored}, {"inode", stored}, {"size", stored}, {"mtime", stored}, {"ctime", stored}};
  cases[0].probe.device += 1;
  cases[1].probe.inode += 1;
  cases[2].probe.size += 1;
  cases[3].probe.mtime_ns += 1;
  cases[4].probe.ctime_ns -= 1;
  for (const auto& c : cases) EXPECT_EQ(digest_of(cache, c.probe), std::nullopt) << c.change;
}

// A lookup of many files (read device by device in key order) answers as lookups one by one do:
// missing rows, changed files, hard links met twice, devices with no rows, inodes above 2^63, keys
// scattered among many rows of other files (the read seeks past them), keys beyond the last row.
TEST_F(CheckCacheStore, ManyFilesAnswerAsOneByOne) {
  CheckCache cache(file_, 1 << 30);
  std::vector<CacheWrite> writes;
  for (std::uint64_t i = 0; i < 1500; ++i) {
    CacheKey k = key(i * 3);
    k.device = i % 2 == 0 ? 7 : ~std::uint64_t{0};
    if (i % 5 == 0) k.inode |= std::uint64_t{1} << 63;
    writes.push_back(digest_write(k, i % 2 == 0 ? kDigestA : kDigestB));
  }
  std::vector<CacheWrite> others;  // another folder's files on device 7, probed one in 150
  for (std::uint64_t inode = 10'000; inode < 16'000; ++inode) others.push_back(digest_write(key(inode), kDigestB));
  cache.put(writes);
  cache.put(others);
  std::vector<CacheKey> probes;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    CacheKey k = writes[i].key;
    if (i % 7 == 0) k.size += 1;  // changed since
    probes.push_back(k);
    if (i % 11 == 0) probes.push_back(k);  // a second name of the same file
    if (i % 13 == 0) probes.push_back({k.device, k.inode + 1, k.size, k.mtime_ns, k.ctime_ns});  // no row
  }
  for (std::size_t i = 0; i < others.size(); i += 150) probes.push_back(others[i].key);
  for (std::uint64_t inode : {16'000u, 16'001u, 40'000u}) probes.push_back(key(inode));  // beyond every row
  probes.push_back({99, 1, 4096, 100 * kSecond, 100 * kSecond});  // a device without rows
  std::reverse(probes.begin(), probes.end());
  ASSERT_GE(probes.size(), 1024u);
  const auto all = find_all(cache, probes);
  ASSERT_EQ(all.size(), probes.size());
  std::size_t hits = 0;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const auto one = digest_of(cache, probes[i]);
    EXPECT_EQ(all[i] ? all[i]->sha256 : std::nullopt, one) << i;
    hits += one.has_value();
  }
  EXPECT_GT(hits, 1000u);
}

// A lookup big enough to be read in two halves at once answers every key as a small one would,
// whichever half its row lies in, and touches the old rows of both halves.
TEST_F(CheckCacheStore, ABigLookupReadInHalvesAnswersEveryKey) {
  CheckCache cache(file_, 1 << 30);
  std::vector<CacheWrite> writes;
  for (std::uint64_t i = 0; i < 40'000; ++i) {
    CacheKey k = key(i * 2);
    k.device = i < 25'000 ? 7 : 8;  // the halves' border falls inside device 7's rows
    writes.push_back(digest_write(k, i % 3 == 0 ? kDigestA : kDigestB));
  }
  cache.put(writes);
  Connection(file_).exec("UPDATE cached_file SET used_hour = used_hour - 200");
  std::vector<CacheKey> probes;
  std::vector<std::optional<core::Sha256Digest>> expected;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    CacheKey k = writes[i].key;
    if (i % 9 == 0) k.mtime_ns += 1;  // changed since
    probes.push_back(k);
    expected.push_back(i % 9 == 0 ? std::nullopt : writes[i].sha256);
    if (i % 17 == 0) {  // no row
      probes.push_back({k.device, k.inode + 1, k.size, k.mtime_ns, k.ctime_ns});
      expected.push_back(std::nullopt);
    }
  }
  std::reverse(probes.begin(), probes.end());
  std::reverse(expected.begin(), expected.end());
  const auto all = find_all(cache, probes);
  ASSERT_EQ(all.size(), probes.size());
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < probes.size(); ++i) mismatches += (all[i] ? all[i]->sha256 : std::nullopt) != expected[i];
  EXPECT_EQ(mismatches, 0u);
  cache.put({});
  Connection db(file_);
  Statement stale = db.prepare("SELECT device, count(*) FROM cached_file WHERE used_hour < ?1 GROUP BY device");
  stale.bind_all(wall_clock_ns() / 3'600'000'000'000 - 1);
  std::map<std::int64_t, std::int64_t> left;  // rows not touched, per device: the changed files only
  while (stale.step()) left[stale.column_int(0)] = stale.column_int(1);
  EXPECT_EQ(left, (std::map<std::int64_t, std::int64_t>{{7, 2778}, {8, 1667}}));
}

// The racy-file rule: a file whose last change is not older than the learning by more than the
// time granularity is read again, whatever the row says; so is a file dated in the future.
TEST_F(CheckCacheStore, RacyFilesAreNeverServed) {
  CheckCache cache(file_, 1 << 30);
  const std::int64_t learnt = 1000 * kSecond;
  struct Case {
    std::int64_t mtime_ns, ctime_ns;
    bool served;
  };
  const std::vector<Case> cases = {
      {learnt - 3 * kSecond, learnt - 3 * kSecond, true},
      {learnt - kFileTimeGranularityNs, learnt - kFileTimeGranularityNs, false},  // exactly one step
      {learnt - kSecond, learnt - kSecond, false},                                  // same second
      {learnt - 3 * kSecond, learnt - kSecond, false},                              // changed late (ctime)
      {learnt - kSecond, learnt - 3 * kSecond, false},                              // mtime set forward
      {learnt + kSecond, learnt + kSecond, false},                                  // after the learning
  };
  std::uint64_t inode = 100;
  for (const auto& c : cases) {
    const CacheKey k{7, ++inode, 10, c.mtime_ns, c.ctime_ns};
    const std::vector<CacheWrite> writes = {digest_write(k, kDigestA, learnt)};
    cache.put(writes);
    EXPECT_EQ(digest_of(cache, k).has_value(), c.served) << "mtime " << c.mtime_ns << " ctime " << c.ctime_ns;
  }
}

// Values learnt about one file state add up; a value about another state starts the row afresh.
TEST_F(CheckCacheStore, ValuesOfOneStateAddUpAndANewStateReplacesThem) {
  CheckCache cache(file_, 1 << 30);
  const CacheKey first = key(1);
  CacheWrite media;
  media.key = first;
  media.learnt_ns = 200 * kSecond;
  media.media_context = "ffprobe 5.1";
  media.media_value = R"({"status":"ok"})";
  cache.put(std::vector<CacheWrite>{digest_write(first, kDigestA), media});
  auto found = find_all(cache, std::span(&first, 1)).at(0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->sha256, kDigestA);
  EXPECT_EQ(found->media_context, "ffprobe 5.1");
  EXPECT_EQ(found->media_value, R"({"status":"ok"})");

  CacheKey second = first;
  second.ctime_ns += kSecond;  // rewritten in place
  cache.put(std::vector<CacheWrite>{digest_write(second, kDigestB)});
  EXPECT_EQ(find_all(cache, std::span(&first, 1)).at(0), std::nullopt);
  found = find_all(cache, std::span(&second, 1)).at(0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->sha256, kDigestB);
  EXPECT_EQ(found->media_value, std::nullopt);
}

// Whatever lies at the cache's path that is not a sound cache is set aside with its bytes and a
// new cache works in its place.
// A cache in an older format of this program holds nothing worth keeping: it is replaced, not set aside.
TEST_F(CheckCacheStore, AnOlderFormatIsReplaced) {
  {
    CheckCache cache(file_, 1 << 30);
    cache.put(std::vector<CacheWrite>{digest_write(key(1), kDigestA)});
  }
  Connection(file_).exec("PRAGMA user_version = 1");
  CheckCache cache(file_, 1 << 30);
  EXPECT_EQ(digest_of(cache, key(1)), std::nullopt);
  EXPECT_EQ(cache.stats().entries, 0);
  cache.put(std::vector<CacheWrite>{digest_write(key(2), kDigestB)});
  EXPECT_EQ(digest_of(cache, key(2)), kDigestB);
  EXPECT_TRUE(set_aside_files(dir_.path()).empty());
}

// A cache file holding `rows` digests.
void fill_cache(const fs::path& file, std::uint64_t rows) {
  CheckCache cache(file, 1 << 30);
  std::vector<CacheWrite> writes;
  for (std::uint64_t i = 0; i < rows; ++i) writes.push_back(digest_write(key(i), kDigestA));
  cache.put(writes);
}

TEST_F(CheckCacheStore, DamagedOrForeignFilesAreSetAsideAndRebuilt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"not a database", [](const fs::path& f) { write_file(f, std::string(5000, 'x')); }},
      {"another program's database",
       [](const fs::path& f) {
         Connection db(f);
         db.exec("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('mine')");
       }},
      {"a newer cache format",
       [](const fs::path& f) {
         { CheckCache cache(f, 1 << 30); }
         Connection(f).exec("PRAGMA user_version = 99");
       }},
      {"a cache cut short",
       [](const fs::path& f) {
         fill_cache(f, 3000);
         fs::resize_file(f, 3 * 4096);  // the tables' root pages are lost
       }},
      {"a cache with a page overwritten",
       [](const fs::path& f) {
         fill_cache(f, 3000);
         std::string bytes = testing::read_file(f);
         std::fill(bytes.begin() + 4096 * 2, bytes.begin() + 4096 * 4, '\x5a');
         write_file(f, bytes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path file = dir / "cache.db";
    c.make(file);
    const std::string before = testing::read_file(file);
    const CacheKey k = key(100000);
    {
      CheckCache cache(file, 1 << 30);
      // Damage deep in the file shows only when it is read; either way the answer is a miss.
      EXPECT_EQ(digest_of(cache, k), std::nullopt);
      cache.put(std::vector<CacheWrite>{digest_write(k, kDigestB)});
      EXPECT_EQ(digest_of(cache, k), kDigestB);
      EXPECT_EQ(cache.stats().entries, 1);
    }
    const auto aside = set_aside_files(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::read_file(aside[0]), before);
    CheckCache reopened(file, 1 << 30);
    EXPECT_EQ(digest_of(reopened, k), kDigestB);
    EXPECT_EQ(set_aside_files(dir.path()).size(), 1u);
  }
}

// Over the cap, the rows used longest ago go first; a row found by a lookup counts as used.
TEST_F(CheckCacheStore, EvictsLeastRecentlyUsedRowsToTheCap) {
  const auto batch = [](std::uint64_t first, std::uint64_t count) {
    std::vector<CacheWrite> writes;
    for (std::uint64_t i = first; i < first + count; ++i) writes.push_back(digest_write(key(i), kDigestA));
    return writes;
  };
  std::int64_t cap = 0;
  {
    CheckCache cache(file_, 1 << 30);
    cache.put(batch(0, 2000));
    cap = cache.stats().live_bytes * 11 / 10;  // room for about 2,200 rows
  }
  const auto used_hour = [&](const CacheKey& k) {
    Connection db(file_);
    Statement stmt = db.prepare("SELECT used_hour FROM cached_file WHERE inode = ?");
    stmt.bind_all(static_cast<std::int64_t>(k.inode));
    return stmt.step() ? stmt.column_int(0) : -1;
  };
  {  // a row used within the week is found without writing anything
    Connection(file_).exec("UPDATE cached_file SET used_hour = used_hour - 10");
    const std::int64_t before = used_hour(key(7));
    CheckCache cache(file_, 1 << 30);
    ASSERT_EQ(digest_of(cache, key(7)), kDigestA);
    cache.put({});
    EXPECT_EQ(used_hour(key(7)), before);
  }
  Connection(file_).exec("UPDATE cached_file SET used_hour = used_hour - 190");  // written 200 hours ago
  CheckCache cache(file_, cap);
  const CacheKey kept = key(5);
  ASSERT_EQ(digest_of(cache, kept), kDigestA);  // used now
  cache.put(batch(2000, 1000));
  const auto stats = cache.stats();
  EXPECT_LE(stats.live_bytes, cap);
  EXPECT_GT(stats.entries, 1500);
  EXPECT_EQ(digest_of(cache, kept), kDigestA);
  EXPECT_EQ(digest_of(cache, key(6)), std::nullopt);  // old and unused: gone first
  EXPECT_EQ(digest_of(cache, key(2999)), kDigestA);   // newest stays
}

TEST_F(CheckCacheStore, CountsAndClears) {
  CheckCache::set_time_granularity_for_testing(0);
  CheckCache cache(file_, 1 << 30);
  cache.put(std::vector<CacheWrite>{digest_write(key(1), kDigestA), digest_write(key(2), kDigestB)}, 3, 4);
  cache.put({}, 1, 1);
  auto stats = cache.stats();
  EXPECT_EQ(stats.file, file_);
  EXPECT_EQ(stats.entries, 2);
  EXPECT_EQ(stats.hits, 4);
  EXPECT_EQ(stats.reads, 5);
  EXPECT_GT(stats.file_bytes, 0);
  cache.clear();
  stats = cache.stats();
  EXPECT_EQ(stats.entries, 0);
  EXPECT_EQ(stats.hits, 0);
  EXPECT_EQ(digest_of(cache, key(1)), std::nullopt);
}

// Text verdicts live beside the entries: counted by the stats, and a verdict handed out is marked
// used, so that eviction drops the ones no re-check asks for.
TEST_F(CheckCacheStore, TextVerdictsAreCountedAndMarkedUsedWhenFound) {
  { CheckCache cache(file_, 1 << 30); }
  TextVerdictCache verdicts(file_);
  verdicts.put(std::vector<TextVerdictWrite>{{key(1), 200 * kSecond, "schema A", "verdict 1"},
                                             {key(2), 200 * kSecond, "schema A", "verdict 2"}});
  Connection(file_).exec("UPDATE text_verdict SET used_hour = used_hour - 200");
  const auto used_hour = [&](std::uint64_t inode) {
    Connection db(file_);
    Statement stmt = db.prepare("SELECT used_hour FROM text_verdict WHERE inode = ?");
    stmt.bind_all(static_cast<std::int64_t>(inode));
    return stmt.step() ? stmt.column_int(0) : -1;
  };
  const std::int64_t aged = used_hour(1);
  EXPECT_EQ(verdicts.find(key(1), "schema A"), "verdict 1");
  EXPECT_EQ(verdicts.find(key(2), "schema B"), std::nullopt);  // another context: not handed out
  verdicts.put({});
  EXPECT_GT(used_hour(1), aged);
  EXPECT_EQ(used_hour(2), aged);

  CheckCache cache(file_, 1 << 30);
  EXPECT_EQ(cache.stats().text_verdicts, 2);
  EXPECT_EQ(cache.stats().entries, 0);
}

// A program's version line is handed out only for the very program file and state it was asked of,
// and only when it was asked after the file's last change by more than the time granularity.
TEST_F(CheckCacheStore, ToolVersionsBelongToOneProgramState) {
  CheckCache cache(file_, 1 << 30);
  const ToolKey stored{"/opt/ff/bin/ffprobe", key(1)};
  cache.put_tool_version(stored, 200 * kSecond, "ffprobe version 5.1");
  EXPECT_EQ(cache.find_tool_version(stored), "ffprobe version 5.1");

  struct Case {
    const char* change;
    ToolKey probe;
  };
  std::vector<Case> cases(6, Case{"", stored});
  cases[0] = {"path", {"/opt/ff/bin/ffmpeg", stored.state}};
  cases[1].change = "device";
  cases[1].probe.state.device += 1;
  cases[2].change = "inode";
  cases[2].probe.state.inode += 1;
  cases[3].change = "size";
  cases[3].probe.state.size += 1;
  cases[4].change = "mtime";
  cases[4].probe.state.mtime_ns += 1;
  cases[5].change = "ctime";
  cases[5].probe.state.ctime_ns -= 1;
  for (const auto& c : cases) EXPECT_EQ(cache.find_tool_version(c.probe), std::nullopt) << c.change;

  // Another state of the same path replaces the row.
  ToolKey replaced = stored;
  replaced.state.size = 8192;
  cache.put_tool_version(replaced, 200 * kSecond, "ffprobe version 6.0");
  EXPECT_EQ(cache.find_tool_version(replaced), "ffprobe version 6.0");
  EXPECT_EQ(cache.find_tool_version(stored), std::nullopt);

  // Asked within the granularity of the program's last change: it could have changed unseen.
  const ToolKey fresh{"/opt/ff/bin/ffmpeg", key(2, 199 * kSecond)};
  cache.put_tool_version(fresh, 200 * kSecond, "ffmpeg version 5.1");
  EXPECT_EQ(cache.find_tool_version(fresh), std::nullopt);
  CheckCache::set_time_granularity_for_testing(0);
  EXPECT_EQ(cache.find_tool_version(fresh), "ffmpeg version 5.1");

  cache.clear();
  EXPECT_EQ(cache.find_tool_version(replaced), std::nullopt);
}

// A cache file written before programs' versions were kept gains their table and keeps its rows.
TEST_F(CheckCacheStore, AFileWithoutTheToolTableGainsIt) {
  CheckCache::set_time_granularity_for_testing(0);
  {
    CheckCache cache(file_, 1 << 30);
    cache.put(std::vector<CacheWrite>{digest_write(key(1), kDigestA)});
  }
  Connection(file_).exec("DROP TABLE media_tool");
  CheckCache cache(file_, 1 << 30);
  EXPECT_EQ(digest_of(cache, key(1)), kDigestA);
  const ToolKey tool{"/usr/bin/ffmpeg", key(9)};
  cache.put_tool_version(tool, 200 * kSecond, "ffmpeg version 5.1");
  EXPECT_EQ(cache.find_tool_version(tool), "ffmpeg version 5.1");
  EXPECT_TRUE(set_aside_files(dir_.path()).empty());
}

}  // namespace
}  // namespace corvane::store
