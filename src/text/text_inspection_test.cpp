/*
 * Tests TextInspectionContext by writing small datasets into a temporary folder, building an
 * inventory over them and inspecting it, then comparing the summary's counts, issue lists,
 * progress reports, sink findings and the digests handed to a DatasetHashContext with what each
 * file must produce. Issues are compared through `view`, which turns paths relative to the folder,
 * and `in_inventory_order`, which sorts expected issues by their file's place in `files()`. The
 * parameterised tests run with one and with three workers, so the expectations must not depend on
 * which file finishes first.
 */
#include "text/text_inspection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "inventory/dataset_hash.h"
#include "inventory/file_inventory.h"
#include "support/metadata_field.h"
#include "support/test_support.h"

namespace corvane::text {
namespace {

using testing::metadata_field;

namespace fs = std::filesystem;
using core::Json;
using testing::write_file;

// id: required integer; label: text of 1–5 characters; meta: object whose level1.level2.level3
// chain ends in a required string "leaf".
model::PlatformConfig config_with_schema() {
  model::PlatformConfig config;
  // The nesting of `meta` gives the dotted record path `meta.level1.level2.level3.leaf` that the
  // missing-leaf findings below carry as their field path.
  config.dataset.metadata = {
      metadata_field("id", 2, 1),
      metadata_field("label", 1, 0, Json{{"type", "text"}, {"minLength", 1}, {"maxLength", 5}}),
      metadata_field("meta", 5, 0, std::nullopt,
            {metadata_field("level1", 5, 0, std::nullopt,
                   {metadata_field("level2", 5, 0, std::nullopt, {metadata_field("level3", 5, 0, std::nullopt, {metadata_field("leaf", 1, 1)})})})}),
  };
  return config;
}

// A flattened IssueDetailDTO with a defaulted `==`, so whole vectors of issues compare with one
// EXPECT_EQ; the `<<` overload lets gtest print both sides when they differ.
struct IssueView {
  std::string code;
  std::string detail;
  std::string file_path;
  std::string field_path;
  bool operator==(const IssueView&) const = default;
};

std::ostream& operator<<(std::ostream& os, const IssueView& v) {
  return os << "{" << v.code << " '" << v.detail << "' " << v.file_path << " @" << v.field_path << "}";
}

// Issues with paths made relative to `root`.
std::vector<IssueView> view(const std::vector<model::IssueDetailDTO>& issues, const fs::path& root) {
  std::vector<IssueView> out;
  // The trailing slash makes only paths inside the folder lose their prefix; for example
  // "/tmp/x/b_array.json#2" under root "/tmp/x" becomes "b_array.json#2", while a path outside the
  // folder stays whole.
  const std::string prefix = root.string() + "/";
  for (const auto& i : issues) {
    std::string path = i.file_path.value_or("");
    if (path.starts_with(prefix)) path.erase(0, prefix.size());
    // A missing field path becomes "-", which is why the expected file-level issues below carry
    // "-" as their field path.
    out.push_back({i.issue_code, i.detail, path, i.field_path.value_or("-")});
  }
  return out;
}

// `expected`, listed by file name, put in the inventory's order of their files (the scan's order,
// not the names'), keeping the order within a file.
std::vector<IssueView> in_inventory_order(std::vector<IssueView> expected, const std::vector<std::string>& files,
                                          const fs::path& root) {
  const auto position = [&](const IssueView& v) {
    // Cuts a record path back to its file: "#n" marks a JSON array element and ":n" a JSONL line,
    // so "c_lines.jsonl:5" maps to "c_lines.jsonl". A file not found in `files` gets position
    // files.size() and sorts last.
    const std::string file = (root / v.file_path.substr(0, v.file_path.find_first_of("#:"))).string();
    return std::find(files.begin(), files.end(), file) - files.begin();
  };
  // stable_sort keeps the listed order of issues within one file, since issues of the same file
  // compare equal.
  std::stable_sort(expected.begin(), expected.end(),
                   [&](const IssueView& a, const IssueView& b) { return position(a) < position(b); });
  return expected;
}

// The parameter is the worker count handed to set_workers.
class TextInspectionTest : public ::testing::TestWithParam<int> {
 protected:
  testing::TempDir dir_;
  fs::path root() const { return dir_.path(); }
};

// One dataset with every kind of file the inspection meets, inspected with one and with several
// workers: the summary is the same, issues in inventory order.
TEST_P(TextInspectionTest, MixedDatasetGivesTheVerdictsIssuesAndRecordPaths) {
  // `level3` holds only `other`, so the record lacks the required `leaf` deep in the chain.
  const std::string deep = R"({"id": 5, "meta": {"level1": {"level2": {"level3": {"other": 1}}}}})";
  write_file(root() / "a_ok.json", R"({"id": 1, "label": "abc"})");
  // Element 1 is the number 7, not an object, so it is no record and gets no issue; element 2 has
  // a non-integer id and element 3 lacks id and has an empty label, giving the "#2" and "#3" paths
  // with zero-based indices.
  write_file(root() / "b_array.json", R"([{"id": 1}, 7, {"id": 2.0}, {"label": ""}])");
  write_file(root() / "c_lines.jsonl",
             "{\"id\": 1}\n\n   \n{bad\r\n{\"id\": \"x\"}\r[1,\n\"str\"\n{\"id\": 3} trailing\n" + deep + "\n");
  // Not JSON, so the undecodable byte gives only a quality issue and no schema finding.
  write_file(root() / "d_latin1.csv", "name\nM\xFCller\n");
  // The byte order mark makes the file fail to parse, which counts both as a quality issue and as
  // a schema parse error.
  write_file(root() / "e_bom.json", "\xEF\xBB\xBF{\"id\": 1}");
  // Valid multi-byte UTF-8 and a CRLF ending: this file must produce no issue at all.
  write_file(root() / "f_notes.txt", "plain \xE4\xB8\xAD text\r\n");
  // Issues in the first megabyte, then a byte that is not UTF-8: everything the file added is undone.
  std::string late;
  while (late.size() < 1100000) late += "{\"label\": \"far too long\"}\n";
  late += "not json\n";
  // The bad byte sits 16 characters into the last line, after `{"id": 1, "x": "`, so its offset is
  // the length so far plus 16.
  const std::size_t bad_offset = late.size() + 16;
  late += "{\"id\": 1, \"x\": \"\xC3\"}\n";
  write_file(root() / "g_late_bad.jsonl", late);
  // The expected issues show that an integer this large is accepted as an id and that NaN parses,
  // leaving only the label's type mismatch.
  write_file(root() / "h_special.json", R"({"id": 123456789012345678901234567890, "label": NaN})");
  // A .png suffix is not a text suffix, so this file is left out of files().
  write_file(root() / "i_image.png", "not text at all \xFF");
  write_file(root() / "j_truncated.jsonl", "{\"id\": 1}\n{\"id\": 2, \"lab");

  const auto inventory = inventory::build_file_inventory(root().string(), {});
  TextInspectionContext context(inventory, nullptr);
  context.set_workers(GetParam());
  // Ten files were written and only the .png is left out; of the nine, the .csv and .txt are not
  // JSON, leaving seven.
  EXPECT_EQ(context.files().size(), 9u);
  EXPECT_EQ(context.json_files().size(), 7u);

  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  const auto& s = context.inspect(config_with_schema(), [&](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); });

  // Each of c, e and j keeps one quality issue although c has several bad lines: a file is
  // reported corrupted once, with its first failure.
  EXPECT_EQ(s.checked_text_files, 9);
  // a: 1; b: 3 objects; c: lines 1, 5, 9 (deep); g: undone; h: 1; j: line 1
  EXPECT_EQ(s.checked_records, 1 + 3 + 3 + 1 + 1);
  // The same decode failure is reported twice: as text_read_failed among quality issues and as
  // file_read_failed among schema issues.
  const std::string utf8_g = "file is not valid UTF-8: cannot decode byte 0xc3 at offset " +
                             std::to_string(bad_offset) + " (invalid continuation byte)";
  EXPECT_EQ(view(s.quality_issues, root()),
            in_inventory_order(
                {
                  IssueView{"json_parse_failed", "expecting a property name in double quotes at line 1 column 2 (byte 1)",
                            "c_lines.jsonl", "-"},
                  IssueView{"text_read_failed",
                            "file is not valid UTF-8: cannot decode byte 0xfc at offset 6 (invalid start byte)",
                            "d_latin1.csv", "-"},
                  IssueView{"json_parse_failed", "unexpected byte order mark at line 1 column 1 (byte 0)", "e_bom.json",
                            "-"},
                  IssueView{"text_read_failed", utf8_g, "g_late_bad.jsonl", "-"},
                  IssueView{"json_parse_failed", "unterminated string at line 1 column 11 (byte 10)",
                            "j_truncated.jsonl", "-"}},
                context.files(), root()));
  // c, d, e, g and j; f decodes and parses, and the others parse.
  EXPECT_EQ(s.corrupted_text_paths.size(), 5u);
  EXPECT_EQ(
      view(s.schema_issues, root()),
      in_inventory_order({
          IssueView{"type_mismatch", "field type mismatch for id", "b_array.json#2", "id"},
          IssueView{"required_missing", "missing required field: id", "b_array.json#3", "id"},
          IssueView{"min_length_violation", "value length < minLength(1)", "b_array.json#3", "label"},
          IssueView{"jsonl_parse_failed",
                    "line 4: expecting a property name in double quotes at line 1 column 2 (byte 1)", "c_lines.jsonl",
                    "-"},
          IssueView{"type_mismatch", "field type mismatch for id", "c_lines.jsonl:5", "id"},
          IssueView{"jsonl_parse_failed", "line 6: expecting a value at line 1 column 4 (byte 3)", "c_lines.jsonl", "-"},
          IssueView{"jsonl_parse_failed", "line 8: extra data after the JSON value at line 1 column 11 (byte 10)",
                    "c_lines.jsonl", "-"},
          IssueView{"required_missing", "missing required field: leaf", "c_lines.jsonl:9",
                    "meta.level1.level2.level3.leaf"},
          IssueView{"json_parse_failed", "unexpected byte order mark at line 1 column 1 (byte 0)", "e_bom.json", "-"},
          IssueView{"file_read_failed", utf8_g, "g_late_bad.jsonl", "-"},
          IssueView{"type_mismatch", "field type mismatch for label", "h_special.json", "label"},
          IssueView{"jsonl_parse_failed", "line 2: unterminated string at line 1 column 11 (byte 10)",
                    "j_truncated.jsonl", "-"}},
                         context.files(), root()));
  // Twelve matches the listed entries, since the uncapped count and the list agree while under the
  // schema list's limit.
  EXPECT_EQ(s.schema_issue_count, 12);
  // c's three JSONL failures, e's byte order mark, g's read failure and j's truncated line: read
  // failures count as parse errors here.
  EXPECT_EQ(s.schema_parse_errors, 6);
  EXPECT_EQ(s.schema_mismatched_files.size(), 6u);  // b, c, e, g, h, j
  ASSERT_FALSE(reports.empty());
  // One report before any file and one after each of the nine, ten in all, ending at (9, 9).
  EXPECT_EQ(reports.front(), std::make_pair(std::int64_t{0}, std::int64_t{9}));
  EXPECT_EQ(reports.back(), std::make_pair(std::int64_t{9}, std::int64_t{9}));
  EXPECT_EQ(reports.size(), 10u);

  // The cached summary: the same object and one (n, n) report.
  reports.clear();
  // The second call passes an empty config, yet gets the cached summary back: the first caller's
  // config is the one used.
  EXPECT_EQ(&context.inspect(model::PlatformConfig{}, [&](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); }),
            &s);
  EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{9, 9}}));
}

// Only the first 100 corrupted files in inventory order are reported, whichever finished first;
// schema issues stop at 300 while their count goes on.
TEST_P(TextInspectionTest, IssueListsKeepTheEarliestFilesUpToTheirLimits) {
  for (int i = 0; i < 150; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "bad_%03d.txt", i);
    // Larger files early so that later files tend to finish first.
    write_file(root() / name, std::string(static_cast<std::size_t>((150 - i) * 2000), 'x') + "\xFF");
  }
  for (int i = 0; i < 4; ++i) {
    std::string lines;
    // An empty label breaks minLength and the record also lacks the required id: two issues per
    // line, 200 per file, 800 over the four files.
    for (int k = 0; k < 100; ++k) lines += "{\"label\": \"\"}\n";
    write_file(root() / ("s_" + std::to_string(i) + ".jsonl"), lines);
  }
  const auto inventory = inventory::build_file_inventory(root().string(), {});
  TextInspectionContext context(inventory, nullptr);
  context.set_workers(GetParam());
  const auto& s = context.inspect(config_with_schema());
  EXPECT_EQ(s.corrupted_text_paths.size(), 150u);
  std::vector<std::string> bad_files, schema_files;
  for (const auto& path : context.files())
    (path.find("/bad_") != std::string::npos ? bad_files : schema_files).push_back(path);
  ASSERT_EQ(s.quality_issues.size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(s.quality_issues[i].file_path, bad_files[i]);
  EXPECT_EQ(s.schema_issue_count, 800);  // two per record
  ASSERT_EQ(s.schema_issues.size(), 300u);
  EXPECT_EQ(s.schema_issues.front().file_path, schema_files[0] + ":1");
  EXPECT_EQ(s.schema_issues.back().file_path, schema_files[1] + ":50");
  EXPECT_EQ(s.schema_mismatched_files.size(), 4u);
}

// Every quality and schema finding reaches the sink, uncapped (one file alone holds more than the
// schema list's limit, a JSONL file that breaks part-way leaves only its read failure), while the
// summary is the one an inspection without a sink gives.
TEST_P(TextInspectionTest, HandsEveryFindingToTheSink) {
  for (int i = 0; i < 120; ++i) write_file(root() / ("bad_" + std::to_string(i) + ".csv"), "ok\n\xFF");
  std::string many;
  // Even k gives a line that does not parse; odd k gives a non-integer id and a label longer than
  // five characters, two issues each.
  for (int k = 0; k < 200; ++k) many += k % 2 ? "{\"id\": \"x\", \"label\": \"toolong\"}\n" : "{not json\n";
  write_file(root() / "many.jsonl", many);  // 100 parse errors + 100 records × 2 issues
  // The label issue and the parse error come before the undecodable byte, so this file leaves only
  // its read failure.
  write_file(root() / "broken.jsonl", "{\"label\": \"\"}\n{oops\n\xFF\n");
  // Element 0 lacks `leaf` and element 2 is valid; the 7 is skipped as no record.
  write_file(root() / "array.json", R"([{"id": 1, "meta": {"level1": {"level2": {"level3": {}}}}}, 7, {"id": 2}])");
  const auto inventory = inventory::build_file_inventory(root().string(), {});

  struct Sink : model::FindingSink {
    std::vector<model::Finding> all;
    void add(model::Finding f) override { all.push_back(std::move(f)); }
  } sink;
  TextInspectionContext with_sink(inventory, nullptr);
  TextInspectionContext without(inventory, nullptr);
  with_sink.set_workers(GetParam());
  without.set_workers(GetParam());
  const auto& s = with_sink.inspect(config_with_schema(), {}, &sink);
  const auto& plain = without.inspect(config_with_schema());
  EXPECT_EQ(view(s.quality_issues, root()), view(plain.quality_issues, root()));
  EXPECT_EQ(view(s.schema_issues, root()), view(plain.schema_issues, root()));
  EXPECT_EQ(s.schema_issue_count, plain.schema_issue_count);
  // 100 parse errors, 200 record issues, one read failure and one missing leaf: 302, past the
  // list's limit of 300, so the sink gets findings the summary's list drops.
  EXPECT_EQ(s.schema_issue_count, 302);

  std::map<std::string, int> quality, schema;  // by issue code
  std::map<std::string, int> field_paths;
  int many_lines = 0;
  for (const auto& f : sink.all) {
    EXPECT_EQ(f.severity, model::IssueSeverity::ERROR);
    EXPECT_FALSE(f.group_key);
    ++(f.check_code == model::CheckCode::QUALITY ? quality : schema)[f.issue_code];
    if (f.check_code == model::CheckCode::SCHEMA && f.field_path) ++field_paths[*f.field_path];
    if (f.file_path && f.file_path->find("many.jsonl:") != std::string::npos) ++many_lines;
  }
  // The 120 CSV files and broken.jsonl give text_read_failed; many.jsonl's first bad line gives
  // its single json_parse_failed.
  EXPECT_EQ(quality, (std::map<std::string, int>{{"json_parse_failed", 1}, {"text_read_failed", 121}}));
  EXPECT_EQ(schema, (std::map<std::string, int>{{"file_read_failed", 1},
                                                 {"jsonl_parse_failed", 100},
                                                 {"max_length_violation", 100},
                                                 {"required_missing", 1},
                                                 {"type_mismatch", 100}}));
  EXPECT_EQ(field_paths,
            (std::map<std::string, int>{{"id", 100}, {"label", 100}, {"meta.level1.level2.level3.leaf", 1}}));
  // Parse errors and read failures carry the bare file path, so only the 200 record issues of
  // many.jsonl match "many.jsonl:".
  EXPECT_EQ(many_lines, 200);  // record paths: "many.jsonl:<line>"
}

// One worker and three workers, so each parameterised test sees inspection both in sequence and on
// the pool.
INSTANTIATE_TEST_SUITE_P(Workers, TextInspectionTest, ::testing::Values(1, 3));

// Digests of files read to their end reach the hash context; a file abandoned part-way, or gone,
// leaves nothing and is hashed later from the disk.
TEST(TextInspection, HandsDigestsOfCompletelyReadFilesToTheHashContext) {
  testing::TempDir dir;
  std::string big;  // over one read, with "\r\n" split across the 1 MiB boundary
  while (big.size() < 1048575 - 20) big += "{\"id\": 1}\n";
  big.append(1048575 - big.size(), ' ');
  big += "\r\n{\"id\": \"late\"}\n";
  // With kTextPieceBytes at 1048576, the "\r" is the last byte of the first piece and its "\n" the
  // first byte of the second.
  ASSERT_EQ(big.substr(1048575, 1), "\r");
  const std::map<std::string, std::string> files = {
      {"big.jsonl", big},
      {"bad_early.jsonl", "\xFF\n" + std::string(3 * 1048576, ' ')},
      {"broken.json", "{"},
      {"latin1.json", "{\"a\": \"\xE9\"}"},
      {"readme.md", "# title\n"},
      {"gone.json", "{}"},
  };
  for (const auto& [name, content] : files) write_file(dir / name, content);
  // A file that lists but cannot be read: no permission for anyone, and root's override taken away
  // while the inspection reads.
  write_file(dir / "unreadable.json", "{}");
  fs::permissions(dir / "unreadable.json", fs::perms::none);
  testing::RootReadsChecked reads_checked;
  if (!reads_checked.active()) GTEST_SKIP() << "file permissions cannot be made to bite here";
  const auto inventory = inventory::build_file_inventory(dir.path().string(), {});
  // Removed after the inventory was built, so the inspection tries to open a listed file that no
  // longer exists.
  fs::remove(dir / "gone.json");
  inventory::DatasetHashContext hash(inventory, dir.path().string());
  TextInspectionContext context(inventory, &hash);
  const auto& s = context.inspect(config_with_schema());

  for (const auto& [name, content] : files) {
    const auto cached = hash.cached_digest((dir / name).string());
    if (name == "bad_early.jsonl" || name == "gone.json") {
      EXPECT_FALSE(cached) << name;
    } else {
      ASSERT_TRUE(cached) << name;
      // Every file read to its end must carry the digest of its whole content.
      EXPECT_EQ(core::to_hex(*cached), core::to_hex(core::sha256(content))) << name;
    }
  }
  // The line after the split "\r\n" is line count + 1, not + 2.
  const auto line_count = static_cast<std::size_t>(std::count(big.begin(), big.end(), '\n'));
  EXPECT_THAT(view(s.schema_issues, dir.path()),
              ::testing::Contains(IssueView{"type_mismatch", "field type mismatch for id",
                                            "big.jsonl:" + std::to_string(line_count), "id"}));
  EXPECT_THAT(view(s.quality_issues, dir.path()),
              ::testing::IsSupersetOf({IssueView{"text_read_failed", "cannot open file: No such file or directory",
                                                 "gone.json", "-"},
                                       IssueView{"text_read_failed", "cannot open file: Permission denied",
                                                 "unreadable.json", "-"}}));
  EXPECT_FALSE(hash.cached_digest((dir / "unreadable.json").string()));
}

TEST(TextInspection, CancellationPropagatesAndEmptyDatasetsReportZero) {
  testing::TempDir dir;
  for (int i = 0; i < 20; ++i)
    write_file(dir / std::string("f").append(std::to_string(i)).append(".jsonl"), "{\"id\": 1}\n");
  const auto inventory = inventory::build_file_inventory(dir.path().string(), {});
  std::atomic<int> calls{0};
  TextInspectionContext context(inventory, nullptr, [&] {
    // Calls 1 to 15 return and every later call throws, so inspecting 20 files is cancelled
    // part-way.
    if (++calls > 15) throw core::TaskCancellationRequested();
  });
  EXPECT_THROW(context.inspect(config_with_schema()), core::TaskCancellationRequested);

  testing::TempDir empty;
  // A .jpg is no text file, so the inspection has nothing to read.
  write_file(empty / "photo.jpg", "x");
  const auto no_text = inventory::build_file_inventory(empty.path().string(), {});
  TextInspectionContext nothing(no_text, nullptr);
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  const auto& s = nothing.inspect(config_with_schema(), [&](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); });
  // With no files, a single (0, 0) report is still made.
  EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}}));
  EXPECT_EQ(s.checked_text_files, 0);
  EXPECT_TRUE(s.quality_issues.empty());
}

}  // namespace
}  // namespace corvane::text
