/*
 * Tests build_final_report and the plain export against the shared test manifest and hand-built
 * check results. all_normal gives five passing results whose metrics match one exact expected
 * text. Each test then changes a status, drops results, alters metrics or adds issues. It checks
 * the verdict texts, the fallbacks, the error_details limit, number conversion and the replacement
 * of an exported file.
 */
#include "engine/final_report.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "support/test_support.h"

namespace corvane::engine {
namespace {

using core::Json;
using model::CheckCode;
using model::IssueDetailDTO;
using model::IssueSeverity;
using model::ModuleResultDTO;
using model::ModuleStatus;

// Parses and validates the shared test manifest. The expectations below rely on its dataset_id,
// its declared unit "MB", its modal type "text" and its client name and version.
model::PlatformConfig config() {
  return model::validate_platform_config(Json::parse(testing::manifest_json()));
}

// Builds a result with no issues. Metrics default to an empty object, in which every metric lookup
// misses.
ModuleResultDTO result(CheckCode code, ModuleStatus status, Json metrics = Json::object()) {
  return {code, status, "", std::move(metrics), {}};
}

// SCALE is at index 0 and DUPLICATE at index 3, which later tests index directly. The scale
// metrics total_bytes, min and max are not read by the report.
std::vector<ModuleResultDTO> all_normal() {
  return {
      result(CheckCode::SCALE, ModuleStatus::NORMAL,
             {{"total_size", 1.430511}, {"total_bytes", 1500000}, {"unit", "MB"}, {"min", 0.0}, {"max", 10.0}, {"file_count", 3}}),
      result(CheckCode::MODALITY, ModuleStatus::NORMAL, {{"detected_modal_types", {"text"}}}),
      result(CheckCode::QUALITY, ModuleStatus::NORMAL, {{"checked_text_files", 3}, {"corrupted_files", 0}}),
      result(CheckCode::DUPLICATE, ModuleStatus::NORMAL, {{"total_files", 3}, {"duplicated_files", 0}}),
      result(CheckCode::SCHEMA, ModuleStatus::NORMAL, {{"checked_records", 12}, {"mismatch_file_count", 0}}),
  };
}

// Compares the whole indented text, so this pins key order, non-ASCII texts written as themselves,
// number forms and the time format.
TEST(FinalReport, PassingReportHasExactKeysOrderAndTexts) {
  using namespace std::chrono;
  // The start carries microseconds, so the expected "08:30:05" shows the fraction being dropped.
  // The end is 90 seconds later, which gives 08:31:35.
  const core::Timestamp start{sys_days{2024y / May / 1} + 8h + 30min + 5s + 123us};
  // A 64-character hash is passed through unchanged.
  const auto report = build_final_report(config(), all_normal(), std::string(64, 'a'), start, start + 90s);
  EXPECT_EQ(report_text(report), R"({
  "dataset_id": "ds-1",
  "dataset_hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "overall_verify_pass": true,
  "verify_start_time": "2024-05-01 08:30:05",
  "verify_end_time": "2024-05-01 08:31:35",
  "metric_details": {
    "data_scale": {
      "verify_pass": true,
      "verify_desc": "规模在申报范围内,检测结果:通过.",
      "verify_detail": {
        "total_file_count": 3,
        "total_file_size": "1.430511",
        "total_file_unit": "MB"
      },
      "error_details": []
    },
    "data_modal": {
      "verify_pass": true,
      "verify_desc": "模态与申报信息、文件真实格式一致。",
      "verify_detail": {
        "modal_type": [
          "text"
        ]
      },
      "error_details": []
    },
    "file_corruption": {
      "verify_pass": true,
      "verify_desc": "损坏率在允许范围内。",
      "verify_detail": {
        "total_file_count": 3,
        "total_text_file_count": 3,
        "skipped_non_text_file_count": 0,
        "corrupted_count": 0,
        "unknown_count": 0
      },
      "error_details": []
    },
    "data_duplication": {
      "verify_pass": true,
      "verify_desc": "重复率在允许范围内。",
      "verify_detail": {
        "total_data_count": 3,
        "duplicated_count": 0
      },
      "error_details": []
    },
    "metadata_verify": {
      "verify_pass": true,
      "verify_desc": "数据集格式与元数据定义一致。",
      "verify_detail": {
        "total_data_count": 12,
        "mismatch_count": 0
      },
      "error_details": []
    }
  },
  "client": {
    "name": "platform",
    "version": "2.0"
  }
})");
}

// Changes one check's status at a time. The overall verdict must match that check's verdict,
// because the other four stay passing.
TEST(FinalReport, VerdictTextsFollowEachStatus) {
  struct Case {
    CheckCode code;
    ModuleStatus status;
    const char* section;
    bool pass;
    const char* desc;
  };
  // Per these cases, SUSPICIOUS, UNKNOWN and ABNORMAL fail, while PASS and SKIPPED pass.
  const Case cases[] = {
      {CheckCode::MODALITY, ModuleStatus::SUSPICIOUS, "data_modal", false, "检测到模态或文件真实格式异常。"},
      {CheckCode::MODALITY, ModuleStatus::UNKNOWN, "data_modal", false, "部分文件格式无法确认，检测结果未知。"},
      {CheckCode::QUALITY, ModuleStatus::UNKNOWN, "file_corruption", false, "部分文件未完成完整内容检测，检测结果未知。"},
      {CheckCode::QUALITY, ModuleStatus::ABNORMAL, "file_corruption", false, "损坏率超过阈值，检测结果不通过。"},
      {CheckCode::QUALITY, ModuleStatus::PASS, "file_corruption", true, "损坏率在允许范围内。"},
      {CheckCode::DUPLICATE, ModuleStatus::ABNORMAL, "data_duplication", false, "检测到重复数据超过阈值,检测结果:不通过。"},
      {CheckCode::SCALE, ModuleStatus::ABNORMAL, "data_scale", false, "误差超过阈值,检测结果:不通过."},
      {CheckCode::SCHEMA, ModuleStatus::SKIPPED, "metadata_verify", true, "本次不适用（未检测到JSON/JSONL数据）。"},
      {CheckCode::SCHEMA, ModuleStatus::ABNORMAL, "metadata_verify", false, "数据集格式与元数据定义存在不一致。"},
  };
  for (const auto& c : cases) {
    auto modules = all_normal();
    for (auto& m : modules)
      if (m.check_code == c.code) m.status = c.status;
    // Both times are absent, which report_time turns into empty strings.
    const auto report = build_final_report(config(), modules, "h", std::nullopt, std::nullopt);
    const auto& section = report["metric_details"][c.section];
    EXPECT_EQ(section["verify_pass"], c.pass) << c.section;
    EXPECT_EQ(section["verify_desc"], c.desc) << c.section;
    EXPECT_EQ(report["overall_verify_pass"], c.pass) << c.section;
  }
}

// Only a scale result with empty metrics is given, so the other four checks are missing and fail.
// Scale falls back to count 0, size "0" and the manifest's unit.
TEST(FinalReport, MissingResultsNeverPassAndUseDefaults) {
  const auto report = build_final_report(config(), {result(CheckCode::SCALE, ModuleStatus::NORMAL)}, "h",
                                         std::nullopt, std::nullopt);
  EXPECT_EQ(report["overall_verify_pass"], false);
  EXPECT_EQ(report["verify_start_time"], "");
  EXPECT_EQ(report["verify_end_time"], "");
  const auto& details = report["metric_details"];
  EXPECT_EQ(core::dump_json(details["data_scale"]["verify_detail"]),
            R"({"total_file_count": 0, "total_file_size": "0", "total_file_unit": "MB"})");
  // With no modality result the declared modal type is reported, yet the section fails with the
  // failure text.
  EXPECT_EQ(details["data_modal"]["verify_detail"]["modal_type"], Json::array({"text"}));
  EXPECT_EQ(details["data_modal"]["verify_desc"], "检测到模态或文件真实格式异常。");
  // A missing schema result fails and gets the mismatch text, unlike a SKIPPED one.
  EXPECT_EQ(details["metadata_verify"]["verify_pass"], false);
  EXPECT_EQ(details["metadata_verify"]["verify_desc"], "数据集格式与元数据定义存在不一致。");

  // An empty dataset's scale figures, and a fractional count cut toward zero.
  auto modules = all_normal();
  // file_count 2.9 is cut to 2, and a present total_size of 0.0 is written as "0.0" rather than
  // the "0" used when the metric is absent.
  modules[0].metrics = {{"total_size", 0.0}, {"unit", "GB"}, {"file_count", 2.9}};
  const auto empty = build_final_report(config(), modules, "h", std::nullopt, std::nullopt);
  EXPECT_EQ(core::dump_json(empty["metric_details"]["data_scale"]["verify_detail"]),
            R"({"total_file_count": 2, "total_file_size": "0.0", "total_file_unit": "GB"})");

  // A text count throws from whole_number instead of becoming 0.
  modules[0].metrics = {{"file_count", "many"}};
  EXPECT_THROW(build_final_report(config(), modules, "h", std::nullopt, std::nullopt), std::runtime_error);
}

// Each case adds `issues` findings cycling over `distinct_files` paths. 12 findings over 8 paths
// give 8 keys, 30 distinct paths hit the cap of 10, and 3 findings over 1 path give 1. In every
// case f0.txt comes first.
TEST(FinalReport, ErrorDetailsAreTheFirstTenDistinctKeys) {
  struct Case {
    int issues;
    int distinct_files;
    std::size_t expected;
  };
  for (const auto& c : {Case{12, 8, 8}, Case{30, 30, 10}, Case{3, 1, 1}}) {
    auto modules = all_normal();
    // Index 3 is the DUPLICATE result in all_normal.
    auto& dup = modules[3];
    for (int i = 0; i < c.issues; ++i)
      dup.issues.push_back({IssueSeverity::WARN, "duplicate_file", "duplicate content detected by sha256",
                            std::string("f").append(std::to_string(i % c.distinct_files)).append(".txt"),
                            std::nullopt});
    const auto report = build_final_report(config(), modules, "h", std::nullopt, std::nullopt);
    const auto& errors = report["metric_details"]["data_duplication"]["error_details"];
    EXPECT_EQ(errors.size(), c.expected);
    EXPECT_EQ(errors[0], "f0.txt");
  }
  // A check that raised: its diagnostic (no file path) is the only entry; the scale list stays empty.
  auto modules = all_normal();
  // Each result gets an issue with no path, whose detail "boom" becomes the key. It also gets one
  // with an empty path and an empty detail, which is skipped.
  for (auto& m : modules) {
    m.status = ModuleStatus::UNKNOWN;
    m.issues = {IssueDetailDTO{IssueSeverity::ERROR, "module_execution_failed", "boom", std::nullopt, std::nullopt},
                IssueDetailDTO{IssueSeverity::ERROR, "x", "", "", std::nullopt}};
  }
  const auto report = build_final_report(config(), modules, "h", std::nullopt, std::nullopt);
  for (const char* section : {"data_modal", "file_corruption", "data_duplication", "metadata_verify"})
    EXPECT_EQ(report["metric_details"][section]["error_details"], Json::array({"boom"})) << section;
  // Scale lists no findings even when it has issues.
  EXPECT_EQ(report["metric_details"]["data_scale"]["error_details"], Json::array());
}

// Exports twice under one task id. The second report, built from no results, must fully replace
// the first and leave no temporary file behind.
TEST(FinalReport, ExportWritesAndReplacesTheReportFiles) {
  testing::TestSettings test_settings;
  const auto first = build_final_report(config(), all_normal(), "h1", std::nullopt, std::nullopt);
  const auto path = export_result(test_settings->OUTPUT_DIR, first, "task-1");
  EXPECT_EQ(path, test_settings->OUTPUT_DIR / "task-1.result.json");
  const auto second = build_final_report(config(), {}, "h2", std::nullopt, std::nullopt);
  export_result(test_settings->OUTPUT_DIR, second, "task-1");
  EXPECT_EQ(testing::read_file(path), report_text(second));
  EXPECT_EQ(Json::parse(testing::read_file(path))["dataset_hash"], "h2");
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

}  // namespace
}  // namespace corvane::engine
