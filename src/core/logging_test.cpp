/*
 * Checks logging end to end: lines from a logger taken before setup, the line layout, level
 * changes made by calling setup_logging() again, and rotation into numbered generations. One test
 * holds it all because the handlers are shared by the whole process.
 */
#include "core/logging.h"

#include <regex>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace corvane::core {
namespace {

// Counts overlapping matches, since each search restarts one past the last match: "aaa" in "aaaa"
// gives 2.
int count_of(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Logging is process-wide, so one test walks through its whole life.
TEST(Logging, LayoutLevelsSecondSetupAndRotation) {
  testing::TempDir tmp;
  const auto file = tmp / "logs" / "app.log";
  auto early = get_logger("corvane.early");
  setup_logging(LogLevel::kInfo, file);
  setup_logging(LogLevel::kDebug, file);  // only the level changes
  early->info("first line {}", 1);
  get_logger("desktop")->debug("visible at debug");
  get_logger("desktop")->warn("careful");
  setup_logging(LogLevel::kWarning, file);
  get_logger("desktop")->info("hidden at warning");
  get_logger("desktop")->error("broken");

  const std::string text = testing::read_file(file);
  // Exactly once, so the second setup for the same file did not add a second file handler that
  // would write the line twice.
  EXPECT_EQ(count_of(text, "first line 1"), 1) << text;
  // Without the multiline flag, ^ matches only at the start of the text, so this line must open
  // the file.
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] corvane\.early - first line 1\n)")))
      << text;
  EXPECT_NE(text.find("[DEBUG] desktop - visible at debug\n"), std::string::npos);
  EXPECT_NE(text.find("[WARNING] desktop - careful\n"), std::string::npos);
  EXPECT_NE(text.find("[ERROR] desktop - broken\n"), std::string::npos);
  EXPECT_EQ(text.find("hidden at warning"), std::string::npos);

  // Rotation: at most the file and five generations, the newest old one being ".1".
  const std::string filler(100000, 'x');
  auto logger = get_logger("corvane.fill");
  ::testing::internal::CaptureStderr();  // the console handler echoes every line
  // 400 lines of about 100000 bytes each, some 40 MB in all, fill more than six 5 MiB files, so
  // the oldest generations are dropped.
  for (int i = 0; i < 400; ++i) logger->error("{} {}", i, filler);
  ::testing::internal::GetCapturedStderr();
  namespace fs = std::filesystem;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    ++files;
    EXPECT_LT(fs::file_size(entry.path()), kLogFileMaxBytes) << entry.path();
  }
  EXPECT_EQ(files, 6);
  EXPECT_TRUE(fs::exists(file.string() + ".5"));
  EXPECT_NE(testing::read_file(file).find("399 x"), std::string::npos);
  EXPECT_EQ(testing::read_file(file.string() + ".1").find("399 x"), std::string::npos);
  shutdown_logging();
}

}  // namespace
}  // namespace corvane::core
