/*
 * Tests the schema check on temporary datasets, using a finding sink that keeps everything it is
 * handed and a config with a single metadata field, id. The first test runs the check twice on the
 * same files, once with a shared text inspection context and once stand-alone. It expects equal
 * results, the stated split of findings by check, non-decreasing progress over the three JSON
 * files, and a cached summary on a rerun. The second test covers the skipped case with no JSON
 * file and a JSONL file that passes.
 */
#include "checks/schema_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "support/metadata_field.h"
#include "support/test_support.h"

namespace corvane::checks {
namespace {

using core::Json;
using testing::write_file;

// Keeps each finding in arrival order, so a test can count them per check and match them against
// the result's issues.
struct Collected : model::FindingSink {
  std::vector<model::Finding> findings;
  void add(model::Finding finding) override { findings.push_back(std::move(finding)); }
  // Counts the kept findings whose check code equals check; the cast turns count_if's signed
  // difference into the size_t the expectations compare with.
  std::size_t count(model::CheckCode check) const {
    return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(),
                                                  [&](const model::Finding& f) { return f.check_code == check; }));
  }
};

// Builds a new config on each call, so the runs below share no config object.
model::PlatformConfig config_requiring_id() {
  model::PlatformConfig config;
  config.dataset.metadata = {testing::metadata_field("id", 2, 1)};
  return config;
}

// With the task's inspection context and stand-alone, the check gives the same result; the
// progress runs from (0, n) to (n, n) over the JSON files.
TEST(SchemaCheck, SameVerdictWithTheContextAndStandAlone) {
  testing::TestSettings settings;
  testing::TempDir dir;
  write_file(dir / "a.json", R"([{"id": 1}, {"id": "x"}, {}])");
  write_file(dir / "b.jsonl", "{\"id\": 2}\n{oops\n\n{\"id\": 3.5}\n");
  write_file(dir / "c.json", "\xEF\xBB\xBF{}");
  write_file(dir / "d.csv", "\xFF");
  write_file(dir / "e.png", "x");
  // The inventory holds five files, and three of them have JSON suffixes; that three is the n
  // every progress report below must use as its total, never the count of text files.
  const auto inventory = inventory::build_file_inventory(dir.path().string(), {});

  // Built over the whole inventory with no hash context; shared by the first run and reused by the
  // cached rerun at the end.
  text::TextInspectionContext context(inventory, nullptr);
  Collected with_context_findings, alone_findings;
  model::NullFindingSink ignored;
  std::vector<std::pair<std::int64_t, std::int64_t>> with_context_reports;
  // With the task's context the check passes findings straight through, so the inspection's
  // quality findings reach with_context_findings too.
  const auto with_context = schema::run(
      config_requiring_id(), inventory,
      [&](std::int64_t d, std::int64_t t, const Json*) { with_context_reports.emplace_back(d, t); }, &context,
      with_context_findings);
  std::vector<std::pair<std::int64_t, std::int64_t>> alone_reports;
  // Null context: run builds its own over the JSON files and filters findings so that only schema
  // ones arrive.
  const auto alone = schema::run(
      config_requiring_id(), inventory,
      [&](std::int64_t d, std::int64_t t, const Json*) { alone_reports.emplace_back(d, t); }, nullptr,
      alone_findings);

  for (const auto* result : {&with_context, &alone}) {
    EXPECT_EQ(result->check_code, model::CheckCode::SCHEMA);
    EXPECT_EQ(result->status, model::ModuleStatus::ABNORMAL);
    EXPECT_EQ(result->message, "schema check completed");
    EXPECT_EQ(core::dump_json(result->metrics),
              R"({"checked_records": 5, "issue_count": 5, "mismatch_file_count": 3, "parse_errors": 2})");
    ASSERT_EQ(result->issues.size(), 5u);
    // Issue file paths carry a record position after '#'.
    EXPECT_EQ(result->issues[0].file_path, (dir / "a.json").string() + "#1");
    EXPECT_EQ(result->issues[2].issue_code, "jsonl_parse_failed");
    // A line that fails to parse names no field, so field_path stays empty.
    EXPECT_FALSE(result->issues[2].field_path.has_value());
  }
  // Every schema issue is a finding; the task's context also hands over the quality findings of
  // its inspection (b.jsonl, c.json, d.csv), a context of the check's own does not.
  EXPECT_EQ(alone_findings.findings.size(), 5u);
  EXPECT_EQ(alone_findings.count(model::CheckCode::SCHEMA), 5u);
  EXPECT_EQ(with_context_findings.count(model::CheckCode::SCHEMA), 5u);
  EXPECT_EQ(with_context_findings.count(model::CheckCode::QUALITY), 3u);
  // Each finding handed over stand-alone must match an issue of the result on path, field, code,
  // detail and severity.
  for (const auto& f : alone_findings.findings) {
    const bool listed = std::any_of(alone.issues.begin(), alone.issues.end(), [&](const model::IssueDetailDTO& i) {
      return i.file_path == f.file_path && i.field_path == f.field_path && i.issue_code == f.issue_code &&
             i.detail == f.detail && i.severity == f.severity;
    });
    EXPECT_TRUE(listed) << f.file_path.value_or("") << " " << f.issue_code;
  }

  // Stand-alone, the first report is (0, 3) and the last is (3, 3); with the context, only the
  // last is pinned.
  EXPECT_EQ(alone_reports.front(), std::make_pair(std::int64_t{0}, std::int64_t{3}));
  EXPECT_EQ(alone_reports.back(), std::make_pair(std::int64_t{3}, std::int64_t{3}));
  EXPECT_EQ(with_context_reports.back(), std::make_pair(std::int64_t{3}, std::int64_t{3}));
  for (const auto* reports : {&alone_reports, &with_context_reports}) {
    for (std::size_t i = 0; i < reports->size(); ++i) {
      EXPECT_EQ((*reports)[i].second, 3) << i;  // one total throughout, never the text-file count
      if (i > 0) {
        EXPECT_LE((*reports)[i - 1].first, (*reports)[i].first) << i;
      }
    }
  }

  // The summary is cached: a second run reads it without reading a file.
  std::filesystem::remove_all(dir / "a.json");
  // The empty callback is allowed because run's report lambda tests progress before calling it.
  // Deleting a.json first shows that the rerun reads the cached summary, since its metrics still
  // match.
  const auto again = schema::run(config_requiring_id(), inventory, {}, &context, ignored);
  EXPECT_EQ(core::dump_json(again.metrics), core::dump_json(with_context.metrics));
}

TEST(SchemaCheck, NothingToCheckIsSkippedAndCleanRecordsPass) {
  testing::TestSettings settings;
  testing::TempDir dir;
  write_file(dir / "photo.jpg", "x");
  // notes.txt holds JSON text, but its suffix is not a JSON one, so the dataset has no JSON file
  // and run returns early.
  write_file(dir / "notes.txt", "{}");
  const auto only_images = inventory::build_file_inventory(dir.path().string(), {});
  model::NullFindingSink ignored;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  const auto skipped = schema::run(
      config_requiring_id(), only_images,
      [&](std::int64_t d, std::int64_t t, const Json*) { reports.emplace_back(d, t); }, nullptr, ignored);
  EXPECT_EQ(skipped.status, model::ModuleStatus::SKIPPED);
  EXPECT_EQ(skipped.message, "not_applicable: no json/jsonl in scope");
  EXPECT_EQ(core::dump_json(skipped.metrics), "{}");
  // The skip path reports (0, 0) once and nothing else.
  EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}}));

  // An upper-case JSONL suffix still counts as JSON, and a record that repeats the id key passes
  // with no issue.
  write_file(dir / "r.JSONL", "{\"id\": 1}\n{\"id\": 2, \"id\": 3}\n");
  const auto clean = inventory::build_file_inventory(dir.path().string(), {});
  text::TextInspectionContext context(clean, nullptr);
  // A rebuilt inventory and a new context are needed because the first inventory held no JSON
  // file.
  const auto passed = schema::run(config_requiring_id(), clean, {}, &context, ignored);
  EXPECT_EQ(passed.status, model::ModuleStatus::NORMAL);
  EXPECT_EQ(core::dump_json(passed.metrics),
            R"({"checked_records": 2, "issue_count": 0, "mismatch_file_count": 0, "parse_errors": 0})");
}

}  // namespace
}  // namespace corvane::checks
