// Text verdicts in the check cache never lie: whatever changed between two checks (nothing, the
// manifest's metadata schema, a file's bytes behind the same size and time, a file too fresh to
// trust), a re-check with the cache gives the report and the findings of a check without it; and a
// re-check of an unchanged dataset reads no text file at all.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/cancellation.h"
#include "core/json_writer.h"
#include "engine/task_pipeline.h"
#include "engine/text_verdicts.h"
#include "store/check_cache.h"
#include "store/finding_store.h"
#include "store/task_store.h"
#include "support/task_run.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::write_file;

using FindingKey = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string,
                              std::string, std::vector<std::string>>;

timespec mtime_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path.string());
  return st.st_mtim;
}

// Overwrites the file's bytes in place (same inode, same size) and puts its modification time back.
void change_in_place(const fs::path& path, char from, char to) {
  const timespec before = mtime_of(path);
  std::string bytes = testing::read_file(path);
  std::replace(bytes.begin(), bytes.end(), from, to);
  {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  const timespec times[2] = {before, before};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

const char* kSchema = R"([{"ename": "id", "data_type": 2, "is_require": 1},
                          {"ename": "label", "data_type": 1, "valueRange": {"type": "text", "maxLength": 3}}])";
const char* kOtherSchema = R"([{"ename": "id", "data_type": 3, "is_require": 1},
                               {"ename": "label", "data_type": 1, "valueRange": {"type": "text", "maxLength": 5}}])";

class TextVerdictRecheck : public ::testing::Test {
 protected:
  void SetUp() override {
    store::init_db(settings_->DATABASE_PATH);
    write_manifest(kSchema);
  }
  void TearDown() override { store::CheckCache::set_time_granularity_for_testing(store::kFileTimeGranularityNs); }

  // Public: the cases' changes call it.
 public:
  void write_manifest(const char* schema) {
    write_file(work_ / "m.json", testing::manifest_json({{"data_scale", "{\"min\": 0, \"max\": 100}"},
                                                         {"data_duplication_tolerance", "1.0"}},
                                                        schema));
  }

 protected:
  // Text files of every kind the inspection meets: good and bad records in JSONL and JSON, a
  // malformed line, a broken encoding, plain text; and one more JSONL file than a verdict batch.
  static void make_dataset(const fs::path& data) {
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += "{\"id\": " + std::to_string(i) + ".5, \"label\": \"abcd\"}\n";
    write_file(data / "records" / "many.jsonl", lines + "{broken\n");
    write_file(data / "records" / "good.jsonl", "{\"id\": 1, \"label\": \"ab\"}\n");
    write_file(data / "records" / "array.json", R"([{"id": 1}, {"label": "x"}, 3, {"id": "2"}])");
    write_file(data / "notes.txt", "plain text\n");
    write_file(data / "latin1.csv", "caf\xE9\n");
    write_file(data / "bom.json", "\xEF\xBB\xBF{}");
    for (int i = 0; i < 600; ++i)
      write_file(data / "small" / ("s" + std::to_string(i) + ".jsonl"), "{\"id\": " + std::to_string(i) + "}\n");
  }

  std::string check(const fs::path& data, bool use_cache, bool succeeds = true) {
    const auto row = testing::run_stored_task(settings_.engine(), work_ / "m.json", data, use_cache);
    EXPECT_EQ(row.status, succeeds ? model::TaskStatus::SUCCESS : model::TaskStatus::FAILED);
    return row.id;
  }

  std::string report(const std::string& id) {
    store::Session session(settings_->DATABASE_PATH);
    Json out = Json::parse(testing::read_file(session.get_task(id).value().result_file_path.value()));
    out.erase("verify_start_time");
    out.erase("verify_end_time");
    return out.dump(2);
  }

  std::multiset<FindingKey> findings(const std::string& id) {
    store::Session session(settings_->DATABASE_PATH);
    std::multiset<FindingKey> out;
    for (const auto& row : store::list_findings(session, id, {}, {}, 1 << 30, 0)) {
      const auto& f = row.finding;
      out.insert({std::string(model::to_text(f.check_code)), std::string(model::to_text(f.severity)), f.issue_code,
                  f.detail, f.file_path.value_or("<null>"), f.field_path.value_or("<null>"),
                  f.group_key.value_or("<null>"), f.related_paths});
    }
    return out;
  }

  testing::TestSettings settings_{std::map<std::string, std::string>{{"TEXT_INSPECTION_WORKERS", "3"}}};
  testing::TempDir work_;
};

TEST_F(TextVerdictRecheck, ReCheckEqualsACheckWithoutTheCache) {
  struct Case {
    const char* change;
    std::function<void(TextVerdictRecheck&, const fs::path&)> apply;
    bool racy = false;  // the real time granularity: files this fresh are all read again
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](TextVerdictRecheck&, const fs::path&) {}},
      {"metadata schema changed", [](TextVerdictRecheck& t, const fs::path&) { t.write_manifest(kOtherSchema); }},
      {"records changed with the same size and the modification time put back",
       [](TextVerdictRecheck&, const fs::path& d) { change_in_place(d / "records" / "many.jsonl", '.', ' '); }},
      {"encoding repaired with the same size and the modification time put back",
       [](TextVerdictRecheck&, const fs::path& d) { change_in_place(d / "latin1.csv", '\xE9', 'e'); }},
      {"files fresher than the time granularity", [](TextVerdictRecheck&, const fs::path&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    store::CheckCache::set_time_granularity_for_testing(c.racy ? store::kFileTimeGranularityNs : 0);
    store::CheckCache(store::default_check_cache_path(settings_->DATABASE_PATH), 1 << 30).clear();
    write_manifest(kSchema);
    testing::TempDir dir;
    const fs::path data = dir / "data";
    make_dataset(data);
    check(data, true);
    c.apply(*this, data);
    const std::string with_cache = check(data, true);
    const std::string without_cache = check(data, false);
    EXPECT_EQ(report(with_cache), report(without_cache));
    const auto expected = findings(without_cache);
    EXPECT_FALSE(expected.empty());
    EXPECT_TRUE(findings(with_cache) == expected);
  }
}

// Every file of the dataset is unreadable for anyone but root with its override: the first check
// reads them all, a re-check with root's override taken away (and the files unchanged) still gives
// the first check's report and findings, so it read none of them; without the cache it cannot.
TEST_F(TextVerdictRecheck, AnUnchangedDatasetIsNotReadAgain) {
  store::CheckCache::set_time_granularity_for_testing(0);
  const fs::path data = work_ / "data";
  make_dataset(data);
  for (const auto& entry : fs::recursive_directory_iterator(data))
    if (entry.is_regular_file()) fs::permissions(entry.path(), fs::perms::none);
  const std::string first = check(data, true);
  testing::RootReadsChecked reads_checked;
  if (!reads_checked.active()) GTEST_SKIP() << "file permissions cannot be made to bite here";
  const std::string again = check(data, true);
  EXPECT_EQ(report(again), report(first));
  EXPECT_TRUE(findings(again) == findings(first));
  check(data, false, false);  // without the cache the dataset hash cannot read them
}

TEST(TextVerdictCoding, KeepsEveryPartAndFollowsTheFilesPath) {
  text::TextFileVerdict v;
  v.corrupted = true;
  v.quality_issue = model::IssueDetailDTO{model::IssueSeverity::ERROR, "json_parse_failed", "line 2: bad", "/d/a.jsonl",
                                          std::nullopt};
  v.checked_records = 7;
  v.schema_issue_count = 3;
  v.schema_parse_errors = 1;
  v.mismatched = true;
  v.schema_issues = {
      {model::IssueSeverity::ERROR, "type_mismatch", "field type mismatch for id", "/d/a.jsonl:3", "id"},
      {model::IssueSeverity::WARN, "invalid_pattern_rule", "invalid pattern rule: x", "/elsewhere", "meta.x"},
      {model::IssueSeverity::ERROR, "jsonl_parse_failed", "line 2: bad", std::nullopt, std::nullopt},
  };
  v.sha256 = core::sha256("bytes");
  v.size = 5;
  const auto back = engine::decode_text_verdict(engine::encode_text_verdict(v, "/d/a.jsonl"), "/e/b.jsonl");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->quality_issue->file_path, "/e/b.jsonl");
  EXPECT_EQ(back->schema_issues[0].file_path, "/e/b.jsonl:3");
  EXPECT_EQ(back->schema_issues[1].file_path, "/elsewhere");
  EXPECT_EQ(back->schema_issues[1].severity, model::IssueSeverity::WARN);
  EXPECT_EQ(back->schema_issues[1].field_path, "meta.x");
  EXPECT_FALSE(back->schema_issues[2].file_path);
  EXPECT_EQ(back->sha256, v.sha256);
  EXPECT_EQ(back->size, 5);
  EXPECT_EQ(engine::encode_text_verdict(*back, "/e/b.jsonl"), engine::encode_text_verdict(v, "/d/a.jsonl"));
  for (const char* bad : {"", "{}", "[1]", R"({"corrupted": true})"})
    EXPECT_FALSE(engine::decode_text_verdict(bad, "/x")) << bad;
}

}  // namespace
}  // namespace corvane
