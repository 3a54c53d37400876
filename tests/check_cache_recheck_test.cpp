// The check cache never lies: whatever changed in a dataset folder between two checks, the second
// check with the cache reports exactly what a check without it reports (times apart), while the
// files that did not change are served from the cache.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/cancellation.h"
#include "core/settings.h"
#include "engine/task_pipeline.h"
#include "store/check_cache.h"
#include "store/task_store.h"
#include "support/av_fixtures.h"
#include "support/media_fixtures.h"
#include "support/task_run.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::read_file;
using testing::write_file;

std::string pseudo_random(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 16);
  }
  return bytes;
}

timespec mtime_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path.string());
  return st.st_mtim;
}

void set_mtime(const fs::path& path, const timespec& mtime) {
  const timespec times[2] = {mtime, mtime};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path.string());
}

// Overwrites the file's bytes in place (same inode, same size) and puts its modification time back.
void change_in_place(const fs::path& path, unsigned seed) {
  const timespec before = mtime_of(path);
  const auto size = fs::file_size(path);
  {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    const std::string bytes = pseudo_random(size, seed);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  set_mtime(path, before);
}

class CheckCacheRecheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = std::make_unique<testing::TempDir>();
    testing::write_av_fixture(*media_ / "tone.wav", 0.3);
    testing::write_jpeg(*media_ / "photo.jpg", 64, 48);
  }
  static void TearDownTestSuite() { media_.reset(); }

  void SetUp() override {
    store::init_db(settings_->DATABASE_PATH);
    write_file(work_ / "m.json", testing::manifest_json({{"modal_type", "\"other\""},
                                                         {"data_scale", "{\"min\": 0, \"max\": 100}"},
                                                         {"data_duplication_tolerance", "0.5"}}));
  }
  void TearDown() override { store::CheckCache::set_time_granularity_for_testing(store::kFileTimeGranularityNs); }

  // Three binary files (two of them copies), a text file, an image and, `with_audio`, a sound
  // (decoded by ffmpeg, which costs the most).
  void make_dataset(const fs::path& data, bool with_audio = false) {
    write_file(data / "a.bin", pseudo_random(65536, 1));
    write_file(data / "copies/b.bin", pseudo_random(65536, 1));
    write_file(data / "c.bin", pseudo_random(32768, 2));
    write_file(data / "notes.txt", "first line\nsecond line\n");
    fs::create_directories(data / "media");
    fs::copy_file(*media_ / "photo.jpg", data / "media/photo.jpg");
    if (with_audio) fs::copy_file(*media_ / "tone.wav", data / "media/tone.wav");
  }

  // The report of one check, without its times; with `settings` (the fixture's by default).
  Json check(const fs::path& data, bool use_cache) { return check(settings_, data, use_cache); }
  Json check(const testing::TestSettings& settings, const fs::path& data, bool use_cache) {
    const auto row = testing::run_stored_task(settings.engine(), work_ / "m.json", data, use_cache);
    EXPECT_EQ(row.status, model::TaskStatus::SUCCESS) << row.summary;
    if (!row.result_file_path) return nullptr;
    Json report = Json::parse(read_file(*row.result_file_path));
    report.erase("verify_start_time");
    report.erase("verify_end_time");
    return report;
  }

  std::int64_t cache_hits() {
    store::CheckCache cache(store::default_check_cache_path(settings_->DATABASE_PATH), 1 << 30);
    return cache.stats().hits;
  }

  testing::TestSettings settings_{std::map<std::string, std::string>{{"MEDIA_VIDEO_HWACCEL", "off"}}};
  testing::TempDir work_;
  static std::unique_ptr<testing::TempDir> media_;
};

std::unique_ptr<testing::TempDir> CheckCacheRecheck::media_;

TEST_F(CheckCacheRecheck, ReCheckEqualsACheckWithoutTheCache) {
  struct Case {
    const char* change;
    std::function<void(const fs::path&)> apply;
    bool racy = false;  // the real time granularity: files this fresh are all read again
    bool with_audio = false;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const fs::path&) {}},
      {"content changed with the same size and the modification time put back",
       [](const fs::path& d) { change_in_place(d / "a.bin", 9); }},
      {"same content written again", [](const fs::path& d) { write_file(d / "a.bin", pseudo_random(65536, 1)); }},
      {"file replaced by another of the same name, size and modification time",
       [](const fs::path& d) {
         const timespec before = mtime_of(d / "c.bin");
         write_file(d / "c.new", pseudo_random(32768, 3));
         set_mtime(d / "c.new", before);
         fs::rename(d / "c.new", d / "c.bin");
       }},
      {"hard link added, then the file changed through it",
       [](const fs::path& d) {
         fs::create_hard_link(d / "c.bin", d / "copies/link.bin");
         change_in_place(d / "copies/link.bin", 4);
       }},
      {"file renamed", [](const fs::path& d) { fs::rename(d / "c.bin", d / "copies/z.bin"); }},
      {"media file replaced by a copy of another",
       [](const fs::path& d) {
         fs::copy_file(d / "media/photo.jpg", d / "media/tone.wav", fs::copy_options::overwrite_existing);
       },
       false, true},
      {"file changed in the same second as the cache was written",
       [](const fs::path& d) {
         change_in_place(d / "a.bin", 5);
         timespec now{};
         ::clock_gettime(CLOCK_REALTIME, &now);
         set_mtime(d / "a.bin", now);
       },
       true},
      {"cache file damaged between the checks",
       [this](const fs::path&) {
         write_file(store::default_check_cache_path(settings_->DATABASE_PATH), std::string(8192, '\x42'));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    store::CheckCache::set_time_granularity_for_testing(c.racy ? store::kFileTimeGranularityNs : 0);
    store::CheckCache(store::default_check_cache_path(settings_->DATABASE_PATH), 1 << 30).clear();
    testing::TempDir dir;
    const fs::path data = dir / "data";
    make_dataset(data, c.with_audio);
    check(data, true);
    c.apply(data);
    const std::int64_t hits_before = cache_hits();
    const Json with_cache = check(data, true);
    const std::int64_t served = cache_hits() - hits_before;
    const Json without_cache = check(data, false);
    ASSERT_FALSE(without_cache.is_null());
    EXPECT_EQ(with_cache.dump(2), without_cache.dump(2));
    if (c.racy) {
      EXPECT_EQ(served, 0) << "files changed within the time granularity of the cache write are read again";
    } else if (std::string(c.change).find("damaged") == std::string::npos) {
      EXPECT_GE(served, 3) << "unchanged files come from the cache";
    }
  }
}

// Media verdicts are kept with the tools they were reached with: after an FFmpeg upgrade (here a
// stand-in that reports another version and fails every decode) the files are judged again.
TEST_F(CheckCacheRecheck, MediaVerdictsFollowTheToolVersions) {
  store::CheckCache::set_time_granularity_for_testing(0);
  testing::TempDir dir;
  const fs::path data = dir / "data";
  make_dataset(data, true);
  const Json first = check(data, true);
  {
    store::Connection db(store::default_check_cache_path(settings_->DATABASE_PATH));
    store::Statement stmt = db.prepare("SELECT count(*) FROM cached_file WHERE media_value IS NOT NULL");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_int(0), 2) << "the image's and the sound's verdicts are kept";
  }
  EXPECT_EQ(check(data, true).dump(2), first.dump(2));

  const fs::path tools = dir / "tools";
  const std::string real = testing::system_ffmpeg().parent_path().string();
  write_file(tools / "ffprobe", "#!/bin/sh\nif [ \"$1\" = -version ]; then echo 'ffprobe version 99-test'; exit 0; fi\n"
                                "exec " + real + "/ffprobe \"$@\"\n");
  write_file(tools / "ffmpeg", "#!/bin/sh\nif [ \"$1\" = -version ]; then echo 'ffmpeg version 99-test'; exit 0; fi\n"
                               "echo 'Invalid data found when processing input' >&2\nexit 1\n");
  fs::permissions(tools / "ffprobe", fs::perms::owner_all);
  fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
  testing::TestSettings upgraded(std::map<std::string, std::string>{{"APP_DATA_DIR", settings_.data_dir().string()},
                                                                   {"FFMPEG_BIN_DIR", tools.string()},
                                                                   {"MEDIA_VIDEO_HWACCEL", "off"}});
  const Json with_cache = check(upgraded, data, true);
  const Json without_cache = check(upgraded, data, false);
  EXPECT_EQ(with_cache.dump(2), without_cache.dump(2));
  EXPECT_NE(with_cache["metric_details"]["file_corruption"].dump(), first["metric_details"]["file_corruption"].dump())
      << "the stand-in tool judges the sound otherwise";
}

// Stand-ins for the FFmpeg programs that write a line per start to `log` ("ffmpeg -version",
// "ffmpeg -nostdin", ...) and run the system's program.
void write_logging_tools(const fs::path& tools, const fs::path& log) {
  const std::string real = testing::system_ffmpeg().parent_path().string();
  for (const std::string name : {"ffprobe", "ffmpeg"}) {
    write_file(tools / name, "#!/bin/sh\necho \"" + name + " $1\" >> '" + log.string() + "'\nexec " + real + "/" +
                                 name + " \"$@\"\n");
    fs::permissions(tools / name, fs::perms::owner_all);
  }
}

// The starts logged since the last call, sorted.
std::vector<std::string> take_starts(const fs::path& log) {
  std::vector<std::string> lines;
  if (!fs::exists(log)) return lines;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  fs::remove(log);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The programs are named by their files: checks of images only start none, the first check with a
// sound asks their versions, and later checks with the same programs start none to name them. A
// program replaced in place (here an ffmpeg that reports the same version but fails every decode)
// is asked again, and the verdicts reached with the old one are not used.
TEST_F(CheckCacheRecheck, ToolsAreNamedWithoutStartingThem) {
  using Starts = std::vector<std::string>;
  store::CheckCache::set_time_granularity_for_testing(0);
  testing::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path tools = dir / "tools";
  const fs::path log = dir / "starts.log";
  write_logging_tools(tools, log);
  testing::TestSettings logged(std::map<std::string, std::string>{{"APP_DATA_DIR", settings_.data_dir().string()},
                                                                 {"FFMPEG_BIN_DIR", tools.string()},
                                                                 {"MEDIA_VIDEO_HWACCEL", "off"}});
  make_dataset(data);
  const Json images = check(logged, data, true);
  EXPECT_EQ(take_starts(log), Starts{}) << "a dataset of images only";
  EXPECT_EQ(check(logged, data, true).dump(2), images.dump(2));
  EXPECT_EQ(take_starts(log), Starts{}) << "images only, served from the cache";

  fs::copy_file(*media_ / "tone.wav", data / "media/tone.wav");
  const Json sound = check(logged, data, true);
  EXPECT_EQ(take_starts(log), (Starts{"ffmpeg -nostdin", "ffmpeg -version", "ffprobe -version"}))
      << "the sound is decoded, and the programs are asked their versions once";
  EXPECT_EQ(check(logged, data, true).dump(2), sound.dump(2));
  EXPECT_EQ(take_starts(log), Starts{}) << "same programs: their versions and the sound's verdict come from the cache";

  const std::string real = testing::system_ffmpeg().string();
  write_file(tools / "ffmpeg", "#!/bin/sh\necho \"ffmpeg $1\" >> '" + log.string() + "'\n"
                               "[ \"$1\" = -version ] && exec " + real + " -version\n"
                               "echo 'Invalid data found when processing input' >&2\nexit 1\n");
  const Json replaced = check(logged, data, true);
  EXPECT_EQ(take_starts(log), (Starts{"ffmpeg -nostdin", "ffmpeg -version"}))
      << "the replaced ffmpeg is asked again and decodes the sound again; ffprobe is as it was";
  EXPECT_NE(replaced["metric_details"]["file_corruption"].dump(), sound["metric_details"]["file_corruption"].dump())
      << "the replaced ffmpeg judges the sound otherwise";
  EXPECT_EQ(check(logged, data, true).dump(2), replaced.dump(2));
  EXPECT_EQ(take_starts(log), Starts{});
  EXPECT_EQ(check(logged, data, false).dump(2), replaced.dump(2));
}

// With the cache off nothing is read from it or written to it.
TEST_F(CheckCacheRecheck, OffMeansNoCacheFile) {
  testing::TempDir dir;
  make_dataset(dir / "data");
  check(dir / "data", false);
  EXPECT_FALSE(fs::exists(store::default_check_cache_path(settings_->DATABASE_PATH)));
  testing::TestSettings off(std::map<std::string, std::string>{{"CHECK_CACHE", "off"}});
  store::init_db(off->DATABASE_PATH);
  check(off, dir / "data", true);
  EXPECT_FALSE(fs::exists(store::default_check_cache_path(off->DATABASE_PATH)));
}

}  // namespace
}  // namespace corvane
