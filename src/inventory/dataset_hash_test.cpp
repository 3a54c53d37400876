/*
 * Tests of DatasetHashContext and hash_file: the dataset hash over a scanned inventory and over a
 * plain path list, the order and relative form of the paths fed into it, caching and reuse of
 * per-file digests, observer notifications, chunked reads with their cancellation calls, errors
 * from missing or changed files, and how precompute spreads work over the pool and reports
 * progress and its log line. LogCapture attaches a sink to the hash context's logger for one test,
 * recorder turns a Progress vector into a HashProgress callback, and precompute_files builds a
 * folder, seeds some digests and returns which threads hashed and what progress was reported.
 */
#include "inventory/dataset_hash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/cancellation.h"
#include "core/logging.h"
#include "core/settings.h"
#include "inventory/file_inventory.h"
#include "support/test_support.h"

namespace corvane::inventory {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Progress = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Collects the messages of the hash context's logger while it lives.
class LogCapture {
 public:
  // Saves the logger's current level for the destructor, keeps only the message text ("%v") so
  // tests can match exact lines, and lowers the level to info so the rate line is captured
  // whatever level was set before.
  LogCapture()
      : logger_(core::get_logger("corvane.inventory.dataset_hash")),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)),
        level_(logger_->level()) {
    sink_->set_pattern("%v");
    logger_->set_level(spdlog::level::info);
    logger_->sinks().push_back(sink_);
  }
  // Pops the last sink, which is the one the constructor appended, so nested captures must end in
  // reverse order of creation.
  ~LogCapture() {
    logger_->sinks().pop_back();
    logger_->set_level(level_);
  }
  std::string text() const { return lines_.str(); }

 private:
  // Declared first so it is built before sink_, which writes into it, and destroyed after it.
  std::ostringstream lines_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

// Linux limits thread names to 16 bytes including the NUL, so 32 bytes always fits; tests use the
// name to tell "file-hash-N" pool threads from the calling thread.
std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Captures the vector by reference, so it must outlive every call of the returned callback.
HashProgress recorder(Progress& progress) {
  return [&progress](std::int64_t completed, std::int64_t total) { progress.emplace_back(completed, total); };
}

// The expected per-file digest as hex; the expected dataset hashes also apply it to the hex text
// of the inner digest.
std::string hex_of(std::string_view content) { return core::to_hex(core::sha256(content)); }

TEST(DatasetHash, KnownDatasetsGiveTheirHashes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    std::string hash;
  };
  // The second case lists b/c.txt before a.txt, so the plain-list context must sort the paths
  // itself to match the inventory's result.
  const std::vector<Case> cases = {
      {{}, "cd372fb85148700fa88095e3492d3f9f5beb43e555e5ff26d95f5a6adc36f8e6"},
      {{{"a.txt", "abc"}}, "46404d817af4114937e1f9e45ee81b7cf0bca69e8394fe8e7e8e5fde6b0e265f"},
      {{{"b/c.txt", ""}, {"a.txt", "abc"}},
       "be1623c5ccb6c3b0ed6071a3cef75044024a91222c5601fdcf6452704e9fffc7"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> paths;
    for (const auto& [relative, content] : c.files) {
      write_file(dir / relative, content);
      paths.push_back((dir / relative).string());
    }
    // Over the scanned inventory, and over a plain list of paths relative to the folder.
    const FileInventory inventory = build_file_inventory(dir.path().string());
    // Both contexts must give the same fixed hash, including for an empty folder.
    DatasetHashContext from_inventory(inventory, dir.path().string());
    EXPECT_EQ(from_inventory.compute_dataset_hash(), c.hash);
    DatasetHashContext from_paths(paths, dir.path().string());
    EXPECT_EQ(from_paths.compute_dataset_hash(), c.hash);
  }
}

TEST(DatasetHash, PathsAreFedInCodePointOrder) {
  // Worked order: "B.txt" (0x42) precedes "a.txt" (0x61), "a.txt" precedes "a/x" because '.' is
  // 0x2E and '/' is 0x2F, and the leading 0xC3 byte puts the accented name last.
  TempDir dir;
  // "B.txt" < "a.txt" < "a/x" < "é.txt" (0xC3 as a byte, beyond every ASCII character)
  const std::vector<std::pair<std::string, std::string>> sorted = {
      {"B.txt", "upper"}, {"a.txt", "lower"}, {"a/x", "nested"}, {"\xC3\xA9.txt", "accent"}};
  std::vector<std::string> paths;
  // Files are written and listed in reverse, so only sorting inside the context can produce the
  // expected hash.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    write_file(dir / it->first, it->second);
    paths.push_back((dir / it->first).string());
  }
  // Each file contributes its relative path followed by its raw 32-byte digest, with no separator,
  // in sorted order.
  core::Sha256 inner;
  for (const auto& [relative, content] : sorted) {
    inner.update(relative);
    const core::Sha256Digest digest = core::sha256(content);
    inner.update(digest.data(), digest.size());
  }
  // The dataset hash is the SHA-256 of the inner digest's hex text, itself rendered as hex.
  const std::string expected = hex_of(core::to_hex(inner.finish()));
  DatasetHashContext context(paths, dir.path().string());
  EXPECT_EQ(context.compute_dataset_hash(), expected);
}

TEST(DatasetHash, RelativePathsOfPlainListsFollowTheFolder) {
  TempDir dir;
  write_file(dir / "data/sub/f.txt", "x");
  write_file(dir / "outside.txt", "y");
  fs::create_directory_symlink(dir / "data", dir / "link");
  const std::string data = (dir / "data").string();
  const std::string expected = [&] {
    core::Sha256 inner;
    inner.update("sub/f.txt");
    const core::Sha256Digest digest = core::sha256("x");
    inner.update(digest.data(), digest.size());
    return hex_of(core::to_hex(inner.finish()));
  }();
  struct Case {
    std::string file;
    std::string root;
  };
  // A trailing slash on the root, doubled slashes and "." components, and a symlink on either the
  // root or the file path must all reduce to the relative path "sub/f.txt".
  const std::vector<Case> under = {
      {data + "/sub/f.txt", data},
      {data + "//sub/./f.txt", data + "/"},
      {data + "/sub/f.txt", (dir / "link").string()},  // only related once links are resolved
      {(dir / "link/sub/f.txt").string(), data},
  };
  for (const Case& c : under) {
    SCOPED_TRACE(c.file + " under " + c.root);
    DatasetHashContext context(std::vector<std::string>{c.file}, c.root);
    EXPECT_EQ(context.compute_dataset_hash(), expected);
  }
  DatasetHashContext outside(std::vector<std::string>{(dir / "outside.txt").string()}, data);
  // A file that does not lie below the root after resolution has no relative path, so the hash is
  // refused with std::invalid_argument.
  EXPECT_THROW(outside.compute_dataset_hash(), std::invalid_argument);
}

TEST(DatasetHash, SecondComputeReadsNothingAndReportsOnce) {
  TempDir dir;
  write_file(dir / "one.bin", "1");
  write_file(dir / "two/two.bin", "22");
  const FileInventory inventory = build_file_inventory(dir.path().string());
  DatasetHashContext context(inventory, dir.path().string());
  Progress first;
  const std::string hash = context.compute_dataset_hash(recorder(first));
  // One report before any file is hashed and one after each of the two files.
  EXPECT_THAT(first, ElementsAre(std::pair{0, 2}, std::pair{1, 2}, std::pair{2, 2}));
  EXPECT_EQ(context.file_hexdigest((dir / "two/two.bin").string()), hex_of("22"));

  // With both files gone, any read would throw, so the unchanged result proves the second compute
  // uses the cached hash; it reports only the final (2, 2).
  fs::remove_all(dir / "two");
  fs::remove(dir / "one.bin");
  Progress second;
  EXPECT_EQ(context.compute_dataset_hash(recorder(second)), hash);
  EXPECT_THAT(second, ElementsAre(std::pair{2, 2}));
}

// The observer sees every digest stored after it was set, once each, whoever computed it; a
// digest stored before it is not told again, and a file hashed once is not told twice.
TEST(DatasetHash, ObserverIsToldOfEveryDigestStored) {
  TempDir dir;
  // Each file holds its own name as content, so its expected digest is hex_of(name).
  for (const char* name : {"a.bin", "b/b.bin", "c.bin", "d.bin"}) write_file(dir / name, name);
  const FileInventory inventory = build_file_inventory(dir.path().string());
  DatasetHashContext context(inventory, dir.path().string());
  // Stored before the observer is set, so a.bin must never appear in told.
  context.cache_file_digest((dir / "a.bin").string(), corvane::core::sha256("a.bin"));  // seeded
  std::mutex mutex;
  std::map<std::string, std::string> told;
  std::size_t calls = 0;
  context.set_digest_observer([&](std::span<const std::size_t> positions,
                                  std::span<const corvane::core::Sha256Digest> digests) {
    std::lock_guard lock(mutex);
    ASSERT_EQ(positions.size(), digests.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
      ++calls;
      // Positions index files(), which lets the observer map each digest back to its path.
      const fs::path path(context.files().at(positions[i]));
      told[path.lexically_relative(dir.path()).string()] = corvane::core::to_hex(digests[i]);
    }
  });
  // A handed-in digest is reported like a computed one: d.bin is told once and precompute does not
  // hash it again.
  context.cache_file_digest((dir / "d.bin").string(), corvane::core::sha256("d.bin"));  // handed in
  context.precompute();
  context.compute_dataset_hash();
  // c.bin was hashed by precompute; this lookup and compute_dataset_hash reuse the cache, so it is
  // still told only once, giving three calls in all.
  EXPECT_EQ(context.file_hexdigest((dir / "c.bin").string()), hex_of("c.bin"));
  EXPECT_EQ(told, (std::map<std::string, std::string>{
                      {"b/b.bin", hex_of("b/b.bin")}, {"c.bin", hex_of("c.bin")}, {"d.bin", hex_of("d.bin")}}));
  EXPECT_EQ(calls, 3u);
}

TEST(DatasetHash, ReadsInMegabyteChunksWithACancellationCallPerChunk) {
  TempDir dir;
  const std::vector<std::pair<std::size_t, int>> cases = {
      {0, 0}, {1, 1}, {kHashChunkBytes, 1}, {kHashChunkBytes + 1, 2}, {3 * kHashChunkBytes, 3}};
  for (const auto& [size, calls] : cases) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // Bytes vary with the position and shift every 4096 bytes, so chunks fed out of order or twice
    // would change the digest.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    const fs::path path = dir / (std::string("f").append(std::to_string(size)));
    write_file(path, content);
    int seen = 0;
    EXPECT_EQ(core::to_hex(hash_file(path.string(), [&] { ++seen; })), hex_of(content));
    EXPECT_EQ(seen, calls);
  }
}

TEST(DatasetHash, CachedDigestsAreUsedAndCheckedForLength) {
  TempDir dir;
  const std::string missing = (dir / "never-written").string();
  DatasetHashContext context(std::vector<std::string>{missing}, dir.path().string());
  // Lengths of 0, 31, 33 and 64 are all refused with the same message and leave nothing cached.
  for (const std::size_t size : {0u, 31u, 33u, 64u}) {
    try {
      context.cache_file_digest(missing, std::string(size, 'x'));
      ADD_FAILURE() << size;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "file digest must be a SHA-256 digest");
    }
  }
  EXPECT_FALSE(context.cached_digest(missing));
  const core::Sha256Digest digest = core::sha256("elsewhere");
  context.cache_file_digest(missing,
                            std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // A 32-byte digest passed as text is accepted and served from the cache, so the file is never
  // opened.
  EXPECT_EQ(context.file_hexdigest(missing), core::to_hex(digest));  // the file itself does not exist
}

TEST(DatasetHash, AVanishedFileRaisesTheSystemErrorAndCachesNothing) {
  const HashPoolConfig pool{4, 2};
  // With a pool of 4 workers and batches of 2, one file is a single batch hashed on the caller,
  // while nine files make five batches and go to the pool.
  for (const int files : {1, 9}) {  // the calling thread, then the pool
    SCOPED_TRACE(files);
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i) {
      paths.push_back((dir / (std::string("f").append(std::to_string(i)))).string());
      write_file(paths.back(), std::to_string(i));
    }
    // The middle path: index 0 for one file, index 4 for nine.
    const std::string gone = paths[paths.size() / 2];
    fs::remove(gone);
    const auto expect_missing = [&](const auto& call) {
      try {
        call();
        ADD_FAILURE() << "no error";
      } catch (const std::system_error& e) {
        // The ENOENT system_error must reach the caller unchanged, even when it was thrown on a
        // pool thread.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
      }
    };
    DatasetHashContext precomputed(paths, dir.path().string());
    precomputed.set_pool(pool);
    expect_missing([&] { precomputed.precompute(); });
    EXPECT_FALSE(precomputed.cached_digest(gone));
    DatasetHashContext hashed(paths, dir.path().string());
    hashed.set_pool(pool);
    expect_missing([&] { hashed.compute_dataset_hash(); });
    EXPECT_FALSE(hashed.cached_digest(gone));
    // Asking again reads the file again and fails again, since the failure left no digest behind.
    expect_missing([&] { hashed.file_digest(gone); });
  }
}

// A file cut or grown after the scan: whichever step reads it first refuses it by name, and
// nothing claims a digest of bytes the scan did not see (a digest read elsewhere included).
TEST(DatasetHash, AFileChangedAfterTheScanFailsNamingIt) {
  const HashPoolConfig pool{4, 2};
  for (const int files : {1, 9}) {  // the calling thread, then the pool
    SCOPED_TRACE(files);
    TempDir dir;
    for (int i = 0; i < files; ++i)
      write_file(dir / "sub" / (std::string("f").append(std::to_string(i))), std::string(5000, 'x'));
    const FileInventory inventory = build_file_inventory(dir.path().string());
    const std::string changed = (dir / "sub" / "f0").string();
    // Every file was scanned at 5000 bytes; f0 now has 10, so whichever read comes first must
    // refuse it.
    write_file(changed, std::string(10, 'x'));
    const std::string message =
        "file changed during the check: sub/f0 (5000 bytes when the folder was scanned, 10 bytes when it was "
        "read)";
    const auto expect_changed = [&](const auto& call) {
      try {
        call();
        ADD_FAILURE() << "no error";
      } catch (const FileChangedDuringCheck& e) {
        EXPECT_EQ(e.what(), message);
      }
    };
    DatasetHashContext precomputed(inventory, dir.path().string());
    precomputed.set_pool(pool);
    expect_changed([&] { precomputed.precompute(); });
    EXPECT_FALSE(precomputed.cached_digest(changed));
    DatasetHashContext hashed(inventory, dir.path().string());
    hashed.set_pool(pool);
    // Refused even though the digest matches the current 10 bytes, because 10 is not the scanned
    // size of 5000.
    expect_changed([&] { hashed.cache_file_digest(changed, core::sha256(std::string(10, 'x')), 10); });
    EXPECT_FALSE(hashed.cached_digest(changed));
    expect_changed([&] { hashed.compute_dataset_hash(); });
    expect_changed([&] { hashed.file_digest(changed); });
  }
}

// Files with content, so that the hashing thread calls the cancellation callback, which notes
// the thread's name.
struct HashRun {
  std::set<std::string> thread_names;
  Progress progress;
};

// The first `cached` files are seeded, so precompute hashes only the rest; the cancellation
// callback records the name of each thread that calls it, and afterwards every file's digest is
// checked against its content.
HashRun precompute_files(int count, int cached, std::int64_t workers) {
  const HashPoolConfig pool{workers, 32};
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    paths.push_back((dir / (std::string("f").append(std::to_string(i)))).string());
    write_file(paths.back(), std::string("content ").append(std::to_string(i)));
  }
  HashRun run;
  std::mutex mutex;
  DatasetHashContext context(paths, dir.path().string(), [&] {
    std::lock_guard lock(mutex);
    run.thread_names.insert(current_thread_name());
  });
  context.set_pool(pool);
  for (int i = 0; i < cached; ++i)
    context.cache_file_digest(paths[i], core::sha256(std::string("content ").append(std::to_string(i))));
  context.precompute(recorder(run.progress));
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(core::to_hex(*context.cached_digest(paths[i])),
              hex_of(std::string("content ").append(std::to_string(i))));
  return run;
}

TEST(DatasetHash, PrecomputeUsesThePoolFromTwoBatchesOn) {
  const std::string caller = current_thread_name();
  {
    // 32 files with batch size 32 make one batch, which is hashed on the calling thread; progress
    // is the start report and then 32.
    const HashRun run = precompute_files(32, 0, 4);  // one batch: the calling thread
    EXPECT_EQ(run.thread_names, std::set<std::string>{caller});
    EXPECT_THAT(run.progress, ElementsAre(std::pair{0, 32}, std::pair{32, 32}));
  }
  {
    // 33 files make batches of 32 and 1, so the pool runs; the three progress reports are the
    // start and one after each batch.
    const HashRun run = precompute_files(33, 0, 4);  // two batches: the "file-hash" pool
    std::set<std::string> hashing = run.thread_names;
    // The calling thread also calls the callback through its own cancellation checks, so it is
    // removed before checking the pool thread names.
    hashing.erase(caller);  // the coordinator's own checks
    ASSERT_FALSE(hashing.empty());
    for (const std::string& name : hashing) EXPECT_THAT(name, ::testing::MatchesRegex("file-hash-[0-3]"));
    EXPECT_EQ(run.progress.front(), (std::pair<std::int64_t, std::int64_t>{0, 33}));
    EXPECT_EQ(run.progress.back(), (std::pair<std::int64_t, std::int64_t>{33, 33}));
    EXPECT_EQ(run.progress.size(), 3u);
  }
  {
    // 37 uncached files make batches of 32 and 5; with one worker they run on the caller, and
    // progress starts at the 3 cached files and goes 3, 35, 40.
    const HashRun run = precompute_files(40, 3, 1);  // one worker: batches one after the other
    EXPECT_EQ(run.thread_names, std::set<std::string>{caller});
    EXPECT_THAT(run.progress, ElementsAre(std::pair{3, 40}, std::pair{35, 40}, std::pair{40, 40}));
  }
}

TEST(DatasetHash, PrecomputeWithEverythingCachedReportsDoneAndHashesNothing) {
  const HashPoolConfig pool{4, 1};
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i)
    paths.push_back((dir / (std::string("absent").append(std::to_string(i)))).string());
  DatasetHashContext context(paths, dir.path().string());
  context.set_pool(pool);
  for (const std::string& path : paths) context.cache_file_digest(path, core::sha256(path));
  const auto threads = [] {
    // Counts the process's threads, so a pool started during precompute would change the number
    // seen inside the callback.
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  };
  const auto before = threads();
  Progress progress;
  const LogCapture log;
  // The paths do not exist, so any attempt to hash them would throw; the single (10, 10) report
  // and the empty log show that no hashing stage ran.
  context.precompute([&](std::int64_t completed, std::int64_t total) {
    progress.emplace_back(completed, total);
    EXPECT_EQ(threads(), before);
  });
  EXPECT_THAT(progress, ElementsAre(std::pair{10, 10}));
  EXPECT_EQ(log.text(), "");  // no hashing stage ran
}

TEST(DatasetHash, CancellationInThePoolReachesTheCaller) {
  // Batches of one file over two workers give 50 batches, so the throw after the tenth callback
  // call happens on a pool thread.
  const HashPoolConfig pool{2, 1};
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) {
    paths.push_back((dir / (std::string("f").append(std::to_string(i)))).string());
    write_file(paths.back(), "x");
  }
  std::atomic<int> calls{0};
  DatasetHashContext context(paths, dir.path().string(), [&] {
    if (++calls > 10) throw core::TaskCancellationRequested();
  });
  context.set_pool(pool);
  Progress progress;
  EXPECT_THROW(context.precompute(recorder(progress)), core::TaskCancellationRequested);
  ASSERT_FALSE(progress.empty());
  // Cancellation stops precompute before every file is reported done.
  EXPECT_LT(progress.back().first, 50);
}

TEST(DatasetHash, PrecomputeLogsItsRate) {
  // Five files in batches of 2 make 3 batches (2, 2, 1); the line gives elapsed seconds to 3
  // decimals and files per second to 1.
  const HashPoolConfig pool{3, 2};
  TempDir dir;
  for (int i = 0; i < 5; ++i) write_file(dir / (std::string("f").append(std::to_string(i))), "x");
  const FileInventory inventory = build_file_inventory(dir.path().string());
  const LogCapture log;
  DatasetHashContext context(inventory, dir.path().string());
  context.set_pool(pool);
  context.precompute();
  EXPECT_THAT(log.text(), ::testing::MatchesRegex("file_hash files=5 batches=3 workers=3 "
                                                  "elapsed_seconds=[0-9]+\\.[0-9]{3} "
                                                  "files_per_second=[0-9]+\\.[0-9]\n"));
}

}  // namespace
}  // namespace corvane::inventory

namespace corvane::inventory {
namespace {

TEST(DatasetHash, BigFilesSpreadOverTheWorkers) {
  // Three files, two of them 64 MiB (sparse: zeros): fewer than a batch's worth of files, yet
  // they are hashed by the pool, in more than one batch, and every digest is the file's own.
  const HashPoolConfig pool{2, 32};
  TempDir dir;
  for (const char* name : {"big1", "big2"}) {
    write_file(dir / name, "");
    // resize_file extends the empty file to 64 MiB; the added bytes read as zeros without taking
    // disk space.
    std::filesystem::resize_file(dir / name, std::uintmax_t(64) << 20);
  }
  write_file(dir / "small", "abc");
  const FileInventory inventory = build_file_inventory(dir.path().string());
  const LogCapture log;
  DatasetHashContext context(inventory, dir.path().string());
  context.set_pool(pool);
  Progress progress;
  context.precompute(recorder(progress));
  // Three files fit in one batch by count, yet the logged batch count is 2 or 3, so large files
  // must split the work.
  EXPECT_THAT(log.text(), ::testing::MatchesRegex("file_hash files=3 batches=[23] workers=2 .*\n"));
  EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>{3, 3}));
  // Both big files have the same content, so both must give this same digest, whichever worker
  // hashed them.
  const std::string zeros = "3b6a07d0d404fab4e23b6d34bc6696a6a312dd92821332385e5af7c01c421351";
  EXPECT_EQ(context.file_hexdigest((dir / "big1").string()), zeros);
  EXPECT_EQ(context.file_hexdigest((dir / "big2").string()), zeros);
  EXPECT_EQ(context.file_hexdigest((dir / "small").string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace corvane::inventory
