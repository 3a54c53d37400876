// Every finding of a task is kept: a dataset with more findings than any issue list holds gets all
// of them into the findings table, with the right checks, groups and related paths, while the
// issue rows and the report stay the capped ones; a re-check served from the check cache stores
// the same findings.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/cancellation.h"
#include "core/json_writer.h"
#include "core/sha256.h"
#include "engine/task_pipeline.h"
#include "store/check_cache.h"
#include "store/finding_store.h"
#include "store/task_store.h"
#include "support/media_fixtures.h"
#include "support/task_run.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using core::Json;
using model::CheckCode;
using testing::write_file;

// The fields of a finding, without its number.
using FindingKey = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string,
                              std::string, std::vector<std::string>>;

FindingKey key_of(const model::Finding& f) {
  return {std::string(model::to_text(f.check_code)), std::string(model::to_text(f.severity)), f.issue_code,
          f.detail, f.file_path.value_or("<null>"), f.field_path.value_or("<null>"), f.group_key.value_or("<null>"),
          f.related_paths};
}

class EveryFinding : public ::testing::Test {
 protected:
  void SetUp() override {
    store::init_db(settings_->DATABASE_PATH);
    store::CheckCache::set_time_granularity_for_testing(0);
    write_file(work_ / "m.json",
               testing::manifest_json({{"modal_type", "\"image\""},
                                       {"data_scale", "{\"min\": 0, \"max\": 100}"},
                                       {"data_duplication_tolerance", "1.0"}},
                                      R"([{"ename": "id", "data_type": 2, "is_require": 1},
                                          {"ename": "label", "data_type": 1,
                                           "valueRange": {"type": "text", "maxLength": 3}}])"));
    make_dataset(data_);
  }
  void TearDown() override { store::CheckCache::set_time_granularity_for_testing(store::kFileTimeGranularityNs); }

  // 150 truncated PNGs (each of its own size, so no two are alike); 250 redundant copies in three
  // groups of 121, 101 and 31 files; 400 bad JSONL records over two fields.
  static void make_dataset(const fs::path& data) {
    for (int i = 0; i < 150; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "bad_%03d.png", i);
      const fs::path path = data / "images" / name;
      fs::create_directories(path.parent_path());
      testing::write_png(path, 8 + i, 8);
      fs::resize_file(path, fs::file_size(path) / 2);
    }
    const std::pair<char, int> groups[] = {{'A', 121}, {'B', 101}, {'C', 31}};
    for (const auto& [letter, size] : groups)
      for (int i = 0; i < size; ++i)
        write_file(data / "copies" / (std::string(1, letter) + "_" + std::to_string(i) + ".bin"),
                   std::string(4096, letter));
    std::string ids, mixed;
    for (int i = 0; i < 200; ++i) ids += "{\"id\": \"x" + std::to_string(i) + "\", \"label\": \"ok\"}\n";
    for (int i = 0; i < 100; ++i) mixed += "{\"id\": " + std::to_string(i) + ", \"label\": \"toolong\"}\n{}\n";
    write_file(data / "records" / "ids.jsonl", ids);        // 200 × id of the wrong type
    write_file(data / "records" / "mixed.jsonl", mixed);    // 100 × label too long, 100 × id missing
  }

  // Runs a task over `data`; answers its id.
  std::string check(const fs::path& data, bool use_cache) {
    const auto row = testing::run_stored_task(settings_.engine(), work_ / "m.json", data, use_cache);
    EXPECT_EQ(row.status, model::TaskStatus::SUCCESS);
    return row.id;
  }

  std::vector<store::StoredFinding> findings(const std::string& id) {
    store::Session session(settings_->DATABASE_PATH);
    return store::list_findings(session, id, {}, {}, 1 << 30, 0);
  }

  std::multiset<FindingKey> keys(const std::string& id) {
    std::multiset<FindingKey> out;
    for (const auto& row : findings(id)) out.insert(key_of(row.finding));
    return out;
  }

  Json report(const std::string& id) {
    store::Session session(settings_->DATABASE_PATH);
    Json out = Json::parse(testing::read_file(session.get_task(id).value().result_file_path.value()));
    out.erase("verify_start_time");
    out.erase("verify_end_time");
    return out;
  }

  testing::TestSettings settings_{std::map<std::string, std::string>{{"MEDIA_VIDEO_HWACCEL", "off"},
                                                                     {"TEXT_INSPECTION_WORKERS", "2"}}};
  testing::TempDir work_;
  fs::path data_ = work_ / "data";
};

TEST_F(EveryFinding, KeepsAllFindingsBesideTheCappedIssues) {
  const std::string id = check(data_, false);
  const auto rows = findings(id);
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].seq, static_cast<std::int64_t>(i + 1));

  std::map<CheckCode, std::vector<model::Finding>> by_check;
  for (const auto& row : rows) by_check[row.finding.check_code].push_back(row.finding);
  EXPECT_EQ(by_check.count(CheckCode::SCALE), 0u);

  // Quality: every truncated image, and every file without a media suffix (the copies), which an
  // image dataset takes in as a possible image and cannot identify.
  std::map<std::string, std::set<std::string>> quality;  // severity and code → paths
  for (const auto& f : by_check[CheckCode::QUALITY])
    quality[std::string(model::to_text(f.severity)) + " " + f.issue_code].insert(f.file_path.value_or(""));
  EXPECT_EQ(by_check[CheckCode::QUALITY].size(), 150u + 253u);
  ASSERT_EQ(quality.size(), 2u);
  const auto& damaged = quality.begin()->second;
  EXPECT_EQ(quality.begin()->first.rfind("error ", 0), 0u) << quality.begin()->first;
  EXPECT_EQ(damaged.size(), 150u);
  EXPECT_EQ(*damaged.begin(), "images/bad_000.png");
  EXPECT_EQ(*damaged.rbegin(), "images/bad_149.png");
  EXPECT_EQ(quality["warn media_signature_unknown"].size(), 253u);

  // Modality: every file outside the image suffixes (the copies and the records), and the copies
  // again as files whose format could not be determined.
  std::map<std::string, std::size_t> modality;
  for (const auto& f : by_check[CheckCode::MODALITY]) ++modality[f.issue_code];
  EXPECT_EQ(modality, (std::map<std::string, std::size_t>{{"extension_mismatch", 255}, {"media_signature_unknown", 253}}));

  // Duplicates: every copy after its group's kept file, keyed by the group's digest; the related
  // paths name the kept file first, then other copies, never the finding's own file.
  std::map<std::string, std::vector<const model::Finding*>> groups;
  for (const auto& f : by_check[CheckCode::DUPLICATE]) groups[f.group_key.value_or("")].push_back(&f);
  EXPECT_EQ(by_check[CheckCode::DUPLICATE].size(), 250u);
  std::map<char, std::size_t> sizes;
  for (const auto& [group_key, members] : groups) {
    const std::string kept = members.front()->related_paths.at(0);
    ASSERT_TRUE(kept.starts_with("copies/")) << kept;
    const char letter = kept[7];
    sizes[letter] = members.size();
    EXPECT_EQ(group_key, core::to_hex(core::sha256(std::string(4096, letter))));
    std::set<std::string> copies;
    for (const auto* f : members) copies.insert(f->file_path.value_or(""));
    EXPECT_EQ(copies.size(), members.size());
    EXPECT_EQ(copies.count(kept), 0u);
    for (const auto* f : members) {
      EXPECT_EQ(f->related_paths.front(), kept);
      EXPECT_EQ(f->related_paths.size(), std::min<std::size_t>(50, members.size()));
      for (std::size_t k = 1; k < f->related_paths.size(); ++k) {
        EXPECT_NE(f->related_paths[k], *f->file_path);
        EXPECT_EQ(copies.count(f->related_paths[k]), 1u) << f->related_paths[k];
      }
    }
  }
  EXPECT_EQ(sizes, (std::map<char, std::size_t>{{'A', 120}, {'B', 100}, {'C', 30}}));

  // Schema: every bad record, with its record path and field.
  std::map<std::string, int> fields;
  for (const auto& f : by_check[CheckCode::SCHEMA]) {
    ++fields[f.issue_code + " " + f.field_path.value_or("")];
    EXPECT_TRUE(f.file_path && f.file_path->starts_with("records/") && f.file_path->find(".jsonl:") != std::string::npos)
        << f.file_path.value_or("<null>");
  }
  EXPECT_EQ(fields, (std::map<std::string, int>{{"max_length_violation label", 100},
                                                {"required_missing id", 100},
                                                {"type_mismatch id", 200}}));

  // The issue rows are the capped lists, each of them among the findings; for the checks that
  // list their issues in the order found, they are the first findings of the check.
  store::Session session(settings_->DATABASE_PATH);
  std::map<std::string, std::string> check_of;  // module result id → check code
  for (const auto& m : session.module_results(id)) check_of[m.id] = m.check_code;
  std::map<std::string, std::vector<FindingKey>> issues;
  for (const auto& issue : session.issues(id)) {
    const std::string check = check_of.at(issue.module_result_id.value());
    model::Finding f = model::finding_of(model::enum_from_text<CheckCode>(check),
                                         {model::enum_from_text<model::IssueSeverity>(issue.severity),
                                          issue.issue_code, issue.detail, issue.file_path, issue.field_path});
    issues[check].push_back(key_of(f));
  }
  const std::map<std::string, std::size_t> caps = {{"modality", 100}, {"quality", 100}, {"duplicate", 200},
                                                   {"schema", 300}};
  for (const auto& [check, cap] : caps) {
    SCOPED_TRACE(check);
    ASSERT_EQ(issues[check].size(), cap);
    const auto code = model::enum_from_text<CheckCode>(check);
    std::vector<FindingKey> first;
    std::multiset<FindingKey> all;
    for (auto f : by_check[code]) {
      f.group_key.reset();
      f.related_paths.clear();
      if (first.size() < cap) first.push_back(key_of(f));
      all.insert(key_of(f));
    }
    for (const auto& issue : issues[check]) EXPECT_GE(all.count(issue), 1u);
    if (check != "schema") {
      EXPECT_EQ(issues[check], first);
    }
  }

  // The report still shows the first ten keys and the uncapped counts.
  const Json r = report(id);
  EXPECT_EQ(r["metric_details"]["data_duplication"]["verify_detail"]["duplicated_count"], 250);
  EXPECT_EQ(r["metric_details"]["file_corruption"]["verify_detail"]["corrupted_count"], 150);
  EXPECT_EQ(r["metric_details"]["metadata_verify"]["verify_detail"]["mismatch_count"], 2);
  for (const char* section : {"data_modal", "file_corruption", "data_duplication", "metadata_verify"})
    EXPECT_EQ(r["metric_details"][section]["error_details"].size(), 10u) << section;
}

TEST_F(EveryFinding, ACachedReCheckStoresTheSameFindings) {
  store::CheckCache(store::default_check_cache_path(settings_->DATABASE_PATH), 1 << 30).clear();
  const std::string uncached = check(data_, false);
  const std::string first = check(data_, true);
  const std::int64_t hits_before = store::CheckCache(store::default_check_cache_path(settings_->DATABASE_PATH), 1 << 30).stats().hits;
  const std::string cached = check(data_, true);
  EXPECT_GT(store::CheckCache(store::default_check_cache_path(settings_->DATABASE_PATH), 1 << 30).stats().hits, hits_before);
  const auto expected = keys(uncached);
  EXPECT_EQ(expected.size(), (150u + 253u) + (255u + 253u) + 250u + 400u);
  EXPECT_TRUE(keys(first) == expected);
  EXPECT_TRUE(keys(cached) == expected);
  EXPECT_EQ(report(cached).dump(2), report(uncached).dump(2));
}

TEST_F(EveryFinding, ATaskRunAgainStartsFromAnEmptyList) {
  const fs::path small = work_ / "small";
  write_file(small / "a.txt", "same");
  write_file(small / "b.txt", "same");
  store::CheckerTask task;
  task.config_path = (work_ / "m.json").string();
  task.dataset_path = small.string();
  std::string id;
  {
    store::Session session(settings_->DATABASE_PATH);
    id = session.insert_task(task).id;  // pending, as after a restart that delivers it again
    model::Finding stale;
    stale.issue_code = "left_over";
    stale.detail = "from an earlier, interrupted run";
    store::add_findings(session, id, {stale, stale});
    session.commit();
  }
  engine::run_task(settings_.engine(), id, task.config_path, task.dataset_path, {}, false);
  std::vector<std::string> codes;
  for (const auto& row : findings(id)) codes.push_back(row.finding.issue_code);
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"duplicate_file", "extension_mismatch", "extension_mismatch"}));
}

}  // namespace
}  // namespace corvane
