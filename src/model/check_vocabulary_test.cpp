/*
 * Unit tests pinning the vocabulary's wire forms: enum text round trips with exact-case matching,
 * record JSON key order and null defaults, timestamp text with and without fractions, and lenient
 * reading of progress and result documents. Expected JSON is compared as whole dump_json strings,
 * so a change in key order, spacing or number format fails them.
 */
#include "model/check_vocabulary.h"

#include <gtest/gtest.h>

namespace corvane::model {
namespace {

using core::dump_json;
using core::JsonStyle;

TEST(CheckVocabulary, EnumerationsRoundTripByValue) {
  // The round trip over kAllCheckCodes catches a table that lacks a member or holds a mistyped
  // text.
  for (auto code : kAllCheckCodes) EXPECT_EQ(enum_from_text<CheckCode>(to_text(code)), code);
  EXPECT_EQ(to_text(CheckCode::DUPLICATE), "duplicate");
  EXPECT_EQ(enum_from_text<ModuleStatus>("pass"), ModuleStatus::PASS);
  EXPECT_TRUE(is_passing_status(enum_from_text<ModuleStatus>("pass")));
  EXPECT_TRUE(is_passing_status(ModuleStatus::SKIPPED));
  EXPECT_FALSE(is_passing_status(ModuleStatus::SUSPICIOUS));
  EXPECT_EQ(enum_from_text<IssueSeverity>("info"), IssueSeverity::INFO);
  EXPECT_EQ(enum_from_text<TaskStatus>("failed"), TaskStatus::FAILED);
  // Matching is case-sensitive, so both the capitalised and the upper-case spellings throw.
  EXPECT_THROW(enum_from_text<TaskStatus>("Failed"), std::invalid_argument);
  EXPECT_THROW(enum_from_text<CheckCode>("SCALE"), std::invalid_argument);
  EXPECT_FALSE(try_enum_from_text<IssueSeverity>("warning"));
  // DataTypeEnum is written as its integer value, here 1 and 6, unlike the text-valued enums.
  EXPECT_EQ(dump_json(Json::array({DataTypeEnum::STRING, DataTypeEnum::ARRAY})), "[1, 6]");
  EXPECT_EQ(data_type_from_int(5), DataTypeEnum::OBJECT);
  EXPECT_FALSE(data_type_from_int(7));
}

TEST(CheckVocabulary, RecordsSerialiseInDeclaredOrderWithDefaults) {
  // Aggregate initialisation leaves message "", metrics {} and issues [], the defaults the
  // expected string spells out.
  ModuleResultDTO bare{CheckCode::SCALE, ModuleStatus::NORMAL};
  EXPECT_EQ(dump_json(to_json(bare)),
            R"({"check_code": "scale", "status": "normal", "message": "", "metrics": {}, "issues": []})");

  // The non-ASCII message must come out as the same characters, not as escapes.
  ModuleResultDTO full{CheckCode::DUPLICATE, ModuleStatus::ABNORMAL, "重复文件过多", Json::object(), {}};
  full.metrics["duplicate_rate"] = 0.25;
  full.metrics["total_files"] = 4;
  full.issues.push_back({IssueSeverity::WARN, "duplicate_file", "same as a.txt", "b.txt", std::nullopt});
  EXPECT_EQ(dump_json(to_json(full)),
            R"({"check_code": "duplicate", "status": "abnormal", "message": "重复文件过多", )"
            R"("metrics": {"duplicate_rate": 0.25, "total_files": 4}, "issues": [{"severity": "warn", )"
            R"("issue_code": "duplicate_file", "detail": "same as a.txt", "file_path": "b.txt", "field_path": null}]})");

  // Only the first four progress fields are set, so every optional must appear as null, and
  // percent 30.0 must keep its decimal point.
  TaskResultDTO task{"id-1", TaskStatus::RUNNING, 42, "", {bare}, ModuleProgressDTO{CheckCode::QUALITY, 3, 10, 30.0}};
  const Json j = to_json(task);
  EXPECT_EQ(dump_json(j["current_module"]),
            R"({"check_code": "quality", "completed": 3, "total": 10, "percent": 30.0, "phase": null, )"
            R"("completed_video_files": null, "remaining_video_files": null, "total_video_files": null, )"
            R"("active_video_files": null})");
  std::vector<std::string> keys;
  // items() must give the keys in the order to_json inserted them.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "status", "progress", "summary", "modules", "current_module"}));
}

TEST(CheckVocabulary, EventTimestampsDropZeroFractions) {
  using namespace std::chrono;
  const auto base = core::Timestamp{sys_days{2024y / May / 1} + 8h + 30min};
  EXPECT_EQ(to_json(TaskEventDTO{"task_created", "created", 0, base})["created_at"], "2024-05-01T08:30:00");
  // A whole-second timestamp has no fraction, and 123456 microseconds more writes all six digits.
  EXPECT_EQ(to_json(TaskEventDTO{"x", "y", 5, base + 123456us})["created_at"], "2024-05-01T08:30:00.123456");
  // Parsing accepts a space or a T between date and time, and refuses month 13.
  EXPECT_EQ(core::parse_timestamp("2024-05-01 08:30:00.123456"), base + 123456us);
  EXPECT_EQ(core::parse_timestamp("2024-05-01T08:30:00"), base);
  EXPECT_FALSE(core::parse_timestamp("2024-13-01T08:30:00"));
}

TEST(CheckVocabulary, ProgressDocumentsReadBackLeniently) {
  struct Case {
    const char* document;
    bool reads;
  };
  // Unknown keys such as "extra" are ignored. A missing check_code, unknown text "hash", a count
  // written as text or as 2.5, and a non-object are refused.
  const Case cases[] = {
      {R"({"check_code": "schema", "completed": 2, "total": 4, "percent": 50, "extra": [1]})", true},
      {R"({"check_code": "quality", "phase": "decode", "completed_video_files": 1})", true},
      {R"({"phase": "dataset_hash", "completed": 1, "total": 2})", false},  // no check_code
      {R"({"check_code": "hash"})", false},
      {R"({"check_code": "scale", "completed": "two"})", false},
      {R"({"check_code": "scale", "completed": 2.5})", false},
      {R"([1, 2])", false},
  };
  // Streaming the document into the failure message identifies which case failed.
  for (const auto& c : cases) EXPECT_EQ(module_progress_from_json(Json::parse(c.document)).has_value(), c.reads) << c.document;
  const auto p = module_progress_from_json(Json::parse(R"({"check_code": "schema", "completed": 2, "total": 4, "percent": 50})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->check_code, CheckCode::SCHEMA);
  // The JSON integer 50 reads into the double percent as 50.0.
  EXPECT_EQ(p->percent, 50.0);
  EXPECT_FALSE(p->phase);

  // Missing message and metrics still read, and an issue without file_path leaves it empty.
  const auto r = module_result_from_json(Json::parse(
      R"({"check_code": "quality", "status": "pass", "issues": [{"severity": "info", "issue_code": "c", "detail": "d"}]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, ModuleStatus::PASS);
  EXPECT_EQ(r->issues.at(0).severity, IssueSeverity::INFO);
  EXPECT_FALSE(r->issues.at(0).file_path);
}

}  // namespace
}  // namespace corvane::model
