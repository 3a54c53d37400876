// A dataset that holds more than stored files — links to the program's own environment and status
// under /proc, to the kernel's log, and a FIFO — is checked to the end: those files are findings
// of the quality check, and none of them is read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(CheckWithSpecialFiles, LinksIntoProcAreFindingsAndTheTaskCompletes) {
  testing::TempDir work;
  const fs::path data = work / "data";
  write_file(data / "a.txt", "abc");
  write_file(data / "sub" / "b.txt", "defg");
  fs::create_symlink("/proc/self/environ", data / "environ.txt");
  fs::create_symlink("/proc/self/status", data / "sub" / "status.txt");
  fs::create_symlink("/proc/kmsg",
                     data / "kmsg.txt");  // read as root, it waits for the kernel's next message
  ASSERT_EQ(::mkfifo((data / "pipe.txt").c_str(), 0644), 0);
  write_file(work / "m.json", testing::manifest_json({{"file_corruption_tolerance", "1"}}));

  // A check that hangs ends here with the exit status of timeout(1), 124 (137 when it had to kill:
  // a check held in a read does not stop for the termination signal), instead of holding the tests.
  const auto result = testing::run_program({"timeout", "--kill-after=5", "120", CORVANE_BINARY, "check",
                                            (work / "m.json").string(), data.string(), "--json"},
                                           {{"APP_DATA_DIR", (work / "app").string()}});
  ASSERT_TRUE(result.exit_code != 124 && result.exit_code != 137) << "the check hung";
  ASSERT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.err << result.out;
  const auto out = nlohmann::json::parse(result.out);
  EXPECT_EQ(out["status"], "success") << out["summary"];

  const auto report = nlohmann::json::parse(testing::read_file(out["result_file_path"].get<std::string>()));
  const auto& details = report["metric_details"];
  // The stored files are all there; each link into /proc is a finding named by its own path.
  EXPECT_EQ(details["data_scale"]["verify_detail"]["total_file_count"], 2);
  EXPECT_EQ(details["data_duplication"]["verify_detail"]["total_data_count"], 2);
  EXPECT_EQ(details["file_corruption"]["verify_detail"]["unknown_count"], 3);
  // Findings name the links below the folder; the report may shorten a link whose target lies
  // outside the folder to its own name.
  std::vector<std::string> findings = details["file_corruption"]["error_details"];
  ASSERT_EQ(findings.size(), 3u) << details["file_corruption"].dump();
  for (const char* name : {"environ.txt", "kmsg.txt", "sub/status.txt"}) {
    const auto named = [&](const std::string& finding) {
      return finding == name || finding == fs::path(name).filename().string();
    };
    EXPECT_EQ(std::count_if(findings.begin(), findings.end(), named), 1) << name;
  }
}

}  // namespace
}  // namespace corvane
