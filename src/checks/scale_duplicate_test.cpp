/*
 * Tests round_half_even, scale::run and duplicate::run against temporary folders of files written
 * with set sizes or contents. Scale cases build sparse files and compare the dumped metrics text
 * exactly. Duplicate cases go through run_duplicates, which works out from the files themselves
 * which paths should be reported, so each case checks the check's choice of kept and redundant
 * copies. Further tests cover the issue cap, the findings' group key and related paths, progress
 * with cached digests and a file that vanishes before hashing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "checks/check_types.h"
#include "checks/duplicate_check.h"
#include "checks/scale_check.h"
#include "core/json_writer.h"
#include "core/sha256.h"
#include "core/settings.h"
#include "support/test_support.h"

namespace corvane::checks {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using model::ModuleStatus;

// Half-even applies to the double as stored: 2.5 and 1.5 both go to 2, but 2.675 is stored just
// below and goes to 2.67, and 5e-7, stored just below half a millionth, goes to 0.
TEST(ScaleRounding, RoundsHalfToEvenOnTheBinaryValue) {
  struct Case {
    double value;
    int decimals;
    double expected;
  };
  const std::vector<Case> cases = {
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
      {2.5, 0, 2.0},
      {-2.5, 0, -2.0},
      {0.125, 2, 0.12},
      {0.375, 2, 0.38},
      {2.675, 2, 2.67},          // 2.67499999... in binary
      {1.0000005, 6, 1.000001},  // 1.00000050000000003...
      {5e-7, 6, 0.0},            // 4.99999999999999977e-07
      {1500000.0 / 1048576.0, 6, 1.430511},
      {3.0 / 1099511627776.0, 6, 0.0},
      {1e300, 6, 1e300},
      {123.0, 6, 123.0},
  };
  for (const Case& c : cases) EXPECT_EQ(round_half_even(c.value, c.decimals), c.expected) << c.value;
}

// Builds a manifest with only the scale unit, range and duplication tolerance set.
model::PlatformConfig manifest(std::string unit, double min, double max, double duplication_tolerance = 0.0) {
  model::PlatformConfig config;
  config.dataset.base_info.data_scale_unit = std::move(unit);
  config.dataset.base_info.data_scale = {min, max};
  config.dataset.base_info.data_duplication_tolerance = duplication_tolerance;
  return config;
}

// 1073741823 bytes reports 1.0 GB yet is ABNORMAL against min 1, and 3 bytes reports 0.0 TB yet
// fails the range 0 to 0: the status follows the exact value, the metric its rounding.
TEST(ScaleCheck, ComparesTheExactSizeWithTheInclusiveRange) {
  struct Case {
    std::vector<std::uintmax_t> sizes;
    std::string unit;
    double min, max;
    ModuleStatus status;
    std::string metrics;
  };
  const std::uintmax_t gib = 1073741824;
  // clang-format off
  const std::vector<Case> cases = {
      {{}, "MB", 0, 1, ModuleStatus::NORMAL,
       R"({"total_size": 0.0, "total_bytes": 0, "unit": "MB", "min": 0.0, "max": 1.0, "file_count": 0})"},
      {{}, "MB", 0.5, 1, ModuleStatus::ABNORMAL,
       R"({"total_size": 0.0, "total_bytes": 0, "unit": "MB", "min": 0.5, "max": 1.0, "file_count": 0})"},
      {{gib}, "GB", 1, 2, ModuleStatus::NORMAL,
       R"({"total_size": 1.0, "total_bytes": 1073741824, "unit": "GB", "min": 1.0, "max": 2.0, "file_count": 1})"},
      {{gib - 1}, "GB", 1, 2, ModuleStatus::ABNORMAL,
       R"({"total_size": 1.0, "total_bytes": 1073741823, "unit": "GB", "min": 1.0, "max": 2.0, "file_count": 1})"},
      // 1.43051147... lies above the rounded maximum
      {{1000000, 500000}, "MB", 1, 1.430511, ModuleStatus::ABNORMAL,
       R"({"total_size": 1.430511, "total_bytes": 1500000, "unit": "MB", "min": 1.0, "max": 1.430511, "file_count": 2})"},
      // rounds to 0.0 but is compared unrounded
      {{3}, "TB", 0, 0, ModuleStatus::ABNORMAL,
       R"({"total_size": 0.0, "total_bytes": 3, "unit": "TB", "min": 0.0, "max": 0.0, "file_count": 1})"},
      {{3}, "tb", 1e-12, 1, ModuleStatus::NORMAL,
       R"({"total_size": 0.0, "total_bytes": 3, "unit": "TB", "min": 1e-12, "max": 1.0, "file_count": 1})"},
      // units not known count in MB
      {{2 * 1048576}, "KB", 2, 2, ModuleStatus::NORMAL,
       R"({"total_size": 2.0, "total_bytes": 2097152, "unit": "KB", "min": 2.0, "max": 2.0, "file_count": 1})"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metrics);
    TempDir dir;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const fs::path path = dir / std::string("f").append(std::to_string(i));
      write_file(path, "");
      // resize_file leaves the file sparse, so the gigabyte case writes no real data.
      fs::resize_file(path, c.sizes[i]);  // sparse: the scan reads sizes only
    }
    const auto inventory = inventory::build_file_inventory(dir.path().string());
    const model::ModuleResultDTO result = scale::run(manifest(c.unit, c.min, c.max), inventory);
    EXPECT_EQ(result.check_code, model::CheckCode::SCALE);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.message, "size range check completed");
    // The dumped text is compared whole, so key order and number format are tested too.
    EXPECT_EQ(core::dump_json(result.metrics), c.metrics);
    EXPECT_TRUE(result.issues.empty());
  }
}

// A dataset of files named by their content key; returns the result and the inventory's paths.
struct DuplicateRun : model::FindingSink {
  model::ModuleResultDTO result;
  std::vector<std::string> expected_issue_paths;  // every file after the first of its content
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  std::vector<model::Finding> findings;
  void add(model::Finding finding) override { findings.push_back(std::move(finding)); }
};

DuplicateRun run_duplicates(const std::vector<std::string>& contents, double tolerance, int cached = 0) {
  TempDir dir;
  for (std::size_t i = 0; i < contents.size(); ++i)
    write_file(dir / std::string("f").append(std::to_string(i)), contents[i]);
  const auto inventory = inventory::build_file_inventory(dir.path().string());
  inventory::DatasetHashContext hash_context(inventory, dir.path().string());
  hash_context.set_pool({3, 4});
  // The first `cached` inventory files get their digests put into the hash context beforehand, so
  // the check can count them as already done.
  for (int i = 0; i < cached; ++i) {
    const std::string path(inventory[static_cast<std::size_t>(i)]);
    hash_context.cache_file_digest(path, core::sha256(corvane::testing::read_file(path)));
  }
  DuplicateRun run;
  // Groups in the order the scan met their first file.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> groups;
  for (const std::string_view path : inventory) {
    const std::string content = corvane::testing::read_file(std::string(path));
    // A content seen for the first time starts a group; every later file with it becomes an
    // expected issue path.
    if (groups[content].empty()) order.push_back(content);
    groups[content].emplace_back(path);
  }
  for (const std::string& content : order)
    for (std::size_t i = 1; i < groups[content].size(); ++i)
      run.expected_issue_paths.push_back(groups[content][i]);
  run.result = duplicate::run(
      manifest("MB", 0, 1, tolerance), inventory,
      [&](std::int64_t completed, std::int64_t total, const core::Json*) {
        run.progress.emplace_back(completed, total);
      },
      hash_context, run);
  return run;
}

// Checks each issue's fixed fields while collecting their paths, empty where a path is missing.
std::vector<std::string> issue_paths(const model::ModuleResultDTO& result) {
  std::vector<std::string> paths;
  for (const auto& issue : result.issues) {
    EXPECT_EQ(issue.severity, model::IssueSeverity::WARN);
    EXPECT_EQ(issue.issue_code, "duplicate_file");
    EXPECT_EQ(issue.detail, "duplicate content detected by sha256");
    EXPECT_FALSE(issue.field_path);
    paths.push_back(issue.file_path.value_or(""));
  }
  return paths;
}

// The rate is redundant copies over all files: a,b,a,b,a holds two extra a's and one extra b, 3 /
// 5 = 0.6, and tolerance 0.6 is NORMAL, so only a rate above it fails. An empty dataset reports a
// largest cluster of 1.
TEST(DuplicateCheck, CountsRedundantCopiesAgainstTheTolerance) {
  struct Case {
    std::vector<std::string> contents;
    double tolerance;
    ModuleStatus status;
    std::string metrics;
  };
  // Ten files, two of them 0: one redundant copy, rate 0.1, cluster 2.
  const std::vector<std::string> ten = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "0"};
  // clang-format off
  const std::vector<Case> cases = {
      {{"a", "b", "a", "b", "a"}, 0.6, ModuleStatus::NORMAL,
       R"({"total_files": 5, "duplicated_files": 3, "duplication_rate": 0.6, "max_duplicate_cluster": 3})"},
      {{"a", "b", "a", "b", "a"}, 0.5, ModuleStatus::ABNORMAL,
       R"({"total_files": 5, "duplicated_files": 3, "duplication_rate": 0.6, "max_duplicate_cluster": 3})"},
      {ten, 0.1, ModuleStatus::NORMAL,
       R"({"total_files": 10, "duplicated_files": 1, "duplication_rate": 0.1, "max_duplicate_cluster": 2})"},
      {ten, 0.0, ModuleStatus::ABNORMAL,
       R"({"total_files": 10, "duplicated_files": 1, "duplication_rate": 0.1, "max_duplicate_cluster": 2})"},
      // empty files are duplicates too
      {{"", ""}, 0.5, ModuleStatus::NORMAL,
       R"({"total_files": 2, "duplicated_files": 1, "duplication_rate": 0.5, "max_duplicate_cluster": 2})"},
      {{"x", "y", "z"}, 0.0, ModuleStatus::NORMAL,
       R"({"total_files": 3, "duplicated_files": 0, "duplication_rate": 0.0, "max_duplicate_cluster": 1})"},
      // 1/3, rounded
      {{"q", "q", "r"}, 0.0, ModuleStatus::ABNORMAL,
       R"({"total_files": 3, "duplicated_files": 1, "duplication_rate": 0.333333, "max_duplicate_cluster": 2})"},
      {{}, 0.0, ModuleStatus::NORMAL,
       R"({"total_files": 0, "duplicated_files": 0, "duplication_rate": 0.0, "max_duplicate_cluster": 1})"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metrics + " tolerance " + std::to_string(c.tolerance));
    const DuplicateRun run = run_duplicates(c.contents, c.tolerance);
    EXPECT_EQ(run.result.check_code, model::CheckCode::DUPLICATE);
    EXPECT_EQ(run.result.status, c.status);
    EXPECT_EQ(run.result.message, "duplicate check completed");
    EXPECT_EQ(core::dump_json(run.result.metrics), c.metrics);
    EXPECT_EQ(issue_paths(run.result), run.expected_issue_paths);
  }
}

// 251 identical files form one group of 251 with 250 redundant copies; issues stop at
// kMaxDuplicateIssues, 200, keeping the first 200 expected paths in order.
TEST(DuplicateCheck, KeepsTwoHundredIssuesAndCountsAll) {
  const DuplicateRun run = run_duplicates(std::vector<std::string>(251, "same"), 1.0);
  EXPECT_EQ(run.result.metrics["duplicated_files"], 250);
  EXPECT_EQ(run.result.metrics["max_duplicate_cluster"], 251);
  ASSERT_EQ(run.result.issues.size(), duplicate::kMaxDuplicateIssues);
  const std::vector<std::string> paths = issue_paths(run.result);
  EXPECT_EQ(paths, std::vector<std::string>(run.expected_issue_paths.begin(),
                                            run.expected_issue_paths.begin() + 200));

  // Every copy is a finding of the group keyed by the content's digest, naming the kept first
  // file and then other copies (never itself), 50 paths at most.
  ASSERT_EQ(run.findings.size(), 250u);
  // The first finding's first related path is the kept file, shared by every finding and never
  // itself reported.
  const std::string first = run.findings[0].related_paths.at(0);
  for (std::size_t i = 0; i < run.findings.size(); ++i) {
    const auto& f = run.findings[i];
    EXPECT_EQ(f.check_code, model::CheckCode::DUPLICATE);
    EXPECT_EQ(f.file_path, run.expected_issue_paths[i]);
    EXPECT_EQ(f.group_key, core::to_hex(core::sha256("same")));
    EXPECT_EQ(f.issue_code, "duplicate_file");
    ASSERT_EQ(f.related_paths.size(), duplicate::kMaxRelatedPaths);
    EXPECT_EQ(f.related_paths[0], first);
    EXPECT_EQ(std::count(f.related_paths.begin(), f.related_paths.end(), *f.file_path), 0) << i;
  }
  EXPECT_EQ(std::count(run.expected_issue_paths.begin(), run.expected_issue_paths.end(), first), 0);
}

TEST(DuplicateCheck, FindingsNameTheirGroup) {
  // Groups: a (f0, f2, f4), b (f1, f3); c alone. Which file of a group is kept is the scan's order.
  const DuplicateRun run = run_duplicates({"a", "b", "a", "b", "a", "c"}, 1.0);
  // Of six files three are redundant: two of a and one of b.
  ASSERT_EQ(run.findings.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(*run.findings[i].file_path, run.expected_issue_paths[i]);
  std::map<std::string, std::vector<const model::Finding*>> groups;
  for (const auto& f : run.findings) groups[f.group_key.value_or("")].push_back(&f);
  // Findings are told apart by their hex SHA-256 group key.
  const auto& a = groups[core::to_hex(core::sha256("a"))];
  const auto& b = groups[core::to_hex(core::sha256("b"))];
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  // The kept first file, then the group's other copy.
  ASSERT_EQ(a[0]->related_paths.size(), 2u);
  ASSERT_EQ(a[1]->related_paths.size(), 2u);
  EXPECT_EQ(a[0]->related_paths[0], a[1]->related_paths[0]);
  EXPECT_NE(a[0]->related_paths[0], *a[0]->file_path);
  EXPECT_NE(a[0]->related_paths[0], *a[1]->file_path);
  EXPECT_EQ(a[0]->related_paths[1], *a[1]->file_path);
  EXPECT_EQ(a[1]->related_paths[1], *a[0]->file_path);
  // b has a single copy, so its finding names only the kept file, which is not a's.
  ASSERT_EQ(b[0]->related_paths.size(), 1u);
  EXPECT_NE(b[0]->related_paths[0], *b[0]->file_path);
  EXPECT_NE(b[0]->related_paths[0], a[0]->related_paths[0]);
}

// Seven files with three digests cached: the first progress already reports 3 of 7.
TEST(DuplicateCheck, ReportsProgressCountingKnownDigestsAsDone) {
  const DuplicateRun run = run_duplicates({"a", "b", "c", "d", "e", "f", "g"}, 0.0, 3);
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.front(), (std::pair<std::int64_t, std::int64_t>{3, 7}));
  EXPECT_EQ(run.progress.back(), (std::pair<std::int64_t, std::int64_t>{7, 7}));
}

// b is removed after the inventory lists it, so hashing it fails and run throws std::system_error
// instead of returning a result.
TEST(DuplicateCheck, AFileThatCannotBeReadRaises) {
  TempDir dir;
  write_file(dir / "a", "1");
  write_file(dir / "b", "2");
  const auto inventory = inventory::build_file_inventory(dir.path().string());
  fs::remove(dir / "b");
  inventory::DatasetHashContext hash_context(inventory, dir.path().string());
  model::NullFindingSink ignored;
  EXPECT_THROW(duplicate::run(manifest("MB", 0, 1), inventory, {}, hash_context, ignored), std::system_error);
}

}  // namespace
}  // namespace corvane::checks
