/*
 * Tests read_settings against an in-memory environment map. context_for builds each context with a
 * fixed resource folder, by default 4 processors and no folder creation, so most tests touch no
 * disk; error_of returns the SettingsError text or an empty string. The tests cover the defaults
 * derived from the data folder, a table of worker counts per processor count, normalisation by the
 * parsers, exact error texts, how DATABASE_URL fixes the store's file, folder creation and its
 * failure, and the program's exit status on a bad setting.
 */
#include "core/settings.h"

#include <map>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace corvane::core {
namespace {

using Env = std::map<std::string, std::string>;

SettingsContext context_for(const Env& env, unsigned cpu = 4, bool create = false) {
  SettingsContext context;
  // The lambda holds its own copy of the map, so the context stays valid after the caller's
  // temporary Env is gone.
  context.env = [env](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  context.cpu_count = cpu;
  context.resource_dir = "/opt/corvane";
  context.create_folders = create;
  return context;
}

std::string error_of(const Env& env) {
  try {
    read_settings(context_for(env));
  } catch (const SettingsError& e) {
    return e.what();
  }
  // An empty result means the settings parsed, so a test expecting an error text fails with an
  // empty string shown.
  return "";
}

TEST(Settings, DefaultsFollowTheDataFolderAndAppName) {
  // The expected folders follow the per-user data folder under HOME's .local/state, named after
  // APP_NAME.
  const auto s = read_settings(context_for({{"HOME", "/home/ann"}, {"APP_NAME", "other"}}));
  EXPECT_EQ(s.APP_DATA_DIR, "/home/ann/.local/state/other");
  EXPECT_EQ(s.DATABASE_PATH, "/home/ann/.local/state/other/checker.db");
  EXPECT_EQ(s.DATABASE_URL, "sqlite:////home/ann/.local/state/other/checker.db");
  EXPECT_EQ(s.QUEUE_DB_PATH, "/home/ann/.local/state/other/queue.db");
  EXPECT_EQ(s.OUTPUT_DIR, "/home/ann/.local/state/other/output");
  EXPECT_EQ(s.APP_LOG_FILE, "/home/ann/.local/state/other/logs/app.log");
  EXPECT_EQ(s.BROWSER_UPLOAD_DIR, "/home/ann/.local/state/other/browser_uploads");
  EXPECT_EQ(s.FRONTEND_DIST_DIR, "/opt/corvane/web/ui/dist");
  EXPECT_EQ(s.FFMPEG_BIN_DIR, "/opt/corvane/third_party/ffmpeg/bin");
  EXPECT_EQ(s.MEDIA_VIDEO_HWACCEL, "auto");
  EXPECT_EQ(s.BROWSER_UPLOAD_MAX_TOTAL_BYTES, 107374182400LL);
  EXPECT_FALSE(s.USE_CRYPTO_FLOW_DEFAULT);
  // Only the sizes of the built-in defaults are checked.
  EXPECT_EQ(s.SM4_KEY.size(), 16u);
  EXPECT_EQ(s.SM4_IV_HEX.size(), 32u);

  // XDG_STATE_HOME, when set, takes precedence over HOME for the data folder.
  const auto xdg = read_settings(context_for({{"HOME", "/home/ann"}, {"XDG_STATE_HOME", "/state"}}));
  EXPECT_EQ(xdg.APP_DATA_DIR, "/state/corvane");
  const auto explicit_dir = read_settings(context_for({{"HOME", "/home/ann"}, {"APP_DATA_DIR", "/data/x"}}));
  EXPECT_EQ(explicit_dir.APP_DATA_DIR, "/data/x");
  EXPECT_EQ(explicit_dir.LOG_DIR, "/data/x/logs");
}

TEST(Settings, WorkerDefaultsScaleWithProcessors) {
  struct Row {
    unsigned cpu;
    std::int64_t image, probe, av, text, hash;
  };
  // Each row is traced through the formulas: 4 processors give image min(8,max(2,2))=2, probe
  // 4*3/4=3, av min(4,max(min(4,2),2))=2, text 4 and hash 3; 1 processor gives av
  // min(4,max(1,0))=1; 0 is taken as 2.
  const Row rows[] = {{0, 2, 2, 2, 2, 2}, {1, 2, 2, 1, 2, 2},     {2, 2, 2, 2, 2, 2},    {4, 2, 3, 2, 4, 3},
                      {8, 4, 6, 4, 8, 6}, {16, 8, 12, 4, 12, 12}, {32, 8, 12, 4, 12, 12}};
  for (const auto& row : rows) {
    const auto s = read_settings(context_for({{"HOME", "/h"}}, row.cpu));
    EXPECT_EQ(s.MEDIA_IMAGE_WORKERS, row.image) << row.cpu;
    EXPECT_EQ(s.MEDIA_IMAGE_PROBE_WORKERS, row.probe) << row.cpu;
    EXPECT_EQ(s.MEDIA_AV_WORKERS, row.av) << row.cpu;
    EXPECT_EQ(s.TEXT_INSPECTION_WORKERS, row.text) << row.cpu;
    EXPECT_EQ(s.FILE_HASH_WORKERS, row.hash) << row.cpu;
  }
}

TEST(Settings, ParsersAcceptAndNormalise) {
  // Surrounding spaces, uppercase and mixed case are all normalised before parsing.
  const auto s = read_settings(context_for({{"HOME", "/h"},
                                            {"TASK_PROGRESS_MIN_INTERVAL_MS", "  500 "},
                                            {"MEDIA_VIDEO_HWACCEL", " CUDA "},
                                            {"USE_CRYPTO_FLOW_DEFAULT", " Yes"},
                                            {"SM4_KEY", "abcdefghijklmnop"}}));
  EXPECT_EQ(s.TASK_PROGRESS_MIN_INTERVAL_MS, 500);
  EXPECT_EQ(s.MEDIA_VIDEO_HWACCEL, "cuda");
  EXPECT_TRUE(s.USE_CRYPTO_FLOW_DEFAULT);
  EXPECT_EQ(s.SM4_KEY, "abcdefghijklmnop");
  for (const char* flag : {"1", "true", "ON", "yes"})
    EXPECT_TRUE(read_settings(context_for({{"HOME", "/h"}, {"USE_CRYPTO_FLOW_DEFAULT", flag}}))
                    .USE_CRYPTO_FLOW_DEFAULT);
  // A set value outside the four accepted words, blank included, reads as false.
  for (const char* flag : {"enabled", "0", "", "y"})
    EXPECT_FALSE(read_settings(context_for({{"HOME", "/h"}, {"USE_CRYPTO_FLOW_DEFAULT", flag}}))
                     .USE_CRYPTO_FLOW_DEFAULT);
}

TEST(Settings, BadValuesStopWithTheirText) {
  // " " trims to empty, and the twenty nines overflow int64; each gets the same message.
  for (const char* bad : {"0", "-1", "0.5", "four", "", " ", "5x", "99999999999999999999"})
    EXPECT_EQ(error_of({{"HOME", "/h"}, {"FILE_HASH_WORKERS", bad}}),
              "FILE_HASH_WORKERS must be a positive integer")
        << bad;
  EXPECT_EQ(error_of({{"HOME", "/h"}, {"TASK_PROGRESS_MIN_INTERVAL_MS", "0.5"}}),
            "TASK_PROGRESS_MIN_INTERVAL_MS must be a positive integer");
  // A blank value is not replaced by the default, and a list such as "cuda,qsv" is not split.
  for (const char* bad : {"", "vaapi", "cuda,qsv"})
    EXPECT_EQ(error_of({{"HOME", "/h"}, {"MEDIA_VIDEO_HWACCEL", bad}}),
              "MEDIA_VIDEO_HWACCEL must be one of: amf, auto, cuda, d3d11va, d3d12va, dxva2, off, qsv")
        << bad;
}

TEST(Settings, DatabaseUrlNamesTheTaskStoreFile) {
  // DATABASE_PATH is set here only to show that DATABASE_URL decides the file.
  const Env base = {{"HOME", "/h"}, {"DATABASE_PATH", "/ignored/by/url.db"}};
  const std::pair<std::string, std::string> files[] = {
      {"sqlite:////srv/corvane/tasks.db", "/srv/corvane/tasks.db"},
      {"sqlite:///relative/tasks.db", "relative/tasks.db"},
  };
  for (const auto& [url, file] : files) {
    Env env = base;
    env["DATABASE_URL"] = url;
    const auto s = read_settings(context_for(env));
    EXPECT_EQ(s.DATABASE_PATH, file) << url;
    EXPECT_EQ(s.DATABASE_URL, url);
  }
  // Without a URL, the path makes the round trip through the default URL and back unchanged.
  EXPECT_EQ(read_settings(context_for({{"HOME", "/h"}, {"DATABASE_PATH", "/d/x.db"}})).DATABASE_PATH,
            "/d/x.db");

  for (const char* url : {"postgresql://user@host/corvane", "mysql:///x", "sqlite+pysqlite:///x.db"}) {
    Env env = base;
    env["DATABASE_URL"] = url;
    EXPECT_EQ(error_of(env),
              std::string("DATABASE_URL must be an SQLite URL (sqlite:///PATH); the task store supports "
                          "no other database, not ") +
                  url);
  }
  for (const char* url : {"sqlite://", "sqlite:///:memory:", "sqlite:///x.db?timeout=5"}) {
    Env env = base;
    env["DATABASE_URL"] = url;
    EXPECT_EQ(error_of(env),
              std::string("DATABASE_URL must name the task store's file as sqlite:///PATH, not ") + url);
  }
}

TEST(Settings, FoldersAreCreatedAtStart) {
  testing::TempDir tmp;
  const auto data = tmp / "deep" / "data";
  // No HOME is given: the explicit APP_DATA_DIR alone decides the folders, and its nested
  // "deep/data" checks that missing parents are created.
  const auto s = read_settings(context_for({{"APP_DATA_DIR", data.string()}}, 2, true));
  for (const auto& dir : {s.APP_DATA_DIR, s.OUTPUT_DIR, s.LOG_DIR, s.BROWSER_UPLOAD_DIR})
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;

  // A regular file standing where a parent folder should be makes folder creation throw
  // filesystem_error, not SettingsError.
  testing::write_file(tmp / "file", "x");
  EXPECT_THROW(read_settings(context_for({{"APP_DATA_DIR", (tmp / "file" / "sub").string()}}, 2, true)),
               std::filesystem::filesystem_error);
}

TEST(Settings, ProgramStopsOnABadSetting) {
  testing::TempDir tmp;
  // A valid run must exit 0 first, so the exit status 2 and the exact one-line error below come
  // from the bad setting.
  const auto result = testing::run_corvane({"--version"}, {{"APP_DATA_DIR", tmp.path().string()}});
  EXPECT_EQ(result.exit_code, 0);
  const auto bad = testing::run_corvane(
      {"manifest", "x.json"}, {{"APP_DATA_DIR", tmp.path().string()}, {"MEDIA_PROBE_TIMEOUT_SECONDS", "0"}});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "MEDIA_PROBE_TIMEOUT_SECONDS must be a positive integer\n");
}

}  // namespace
}  // namespace corvane::core
