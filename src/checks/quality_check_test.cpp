/*
 * Tests quality::run with a media context built per run and a null text context, so the check
 * builds its own text context over the same inventory. Run keeps the result, every progress
 * detail, an empty Json when none is passed, and every finding.
 */
#include "checks/quality_check.h"

#include <gtest/gtest.h>

#include "checks/modality_check.h"
#include "inventory/file_inventory.h"
#include "media/media_context.h"
#include "model/platform_manifest.h"
#include "support/test_support.h"

namespace corvane::checks::quality {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

model::PlatformConfig config(const std::string& modal_type, double tolerance) {
  model::PlatformConfig out;
  out.dataset.base_info.modal_type = modal_type;
  out.dataset.base_info.file_corruption_tolerance = tolerance;
  return out;
}

struct Run : model::FindingSink {
  model::ModuleResultDTO result;
  std::vector<core::Json> details;
  std::vector<model::Finding> findings;
  void add(model::Finding finding) override { findings.push_back(std::move(finding)); }
};

// The check runs on a media context with the tools and pools of `media_config`.
Run check(const media::MediaConfig& media_config, const fs::path& dir, const model::PlatformConfig& manifest) {
  const auto inventory = inventory::build_file_inventory(dir.string());
  media::MediaInspectionContext context(inventory, manifest.dataset.base_info.modal_type,
                                        modality::known_extensions());
  context.set_config(media_config);
  Run run;
  run.result = quality::run(manifest, inventory, &context,
                            [&](std::int64_t, std::int64_t, const core::Json* detail) {
                              run.details.push_back(detail ? *detail : core::Json());
                            },
                            nullptr, run);
  return run;
}

// Three text files, one holding a 0xff byte, and a model.obj that neither phase checks. One
// corrupted of three is 0.333333 once rounded, yet tolerance 0.333333 is still ABNORMAL because
// the unrounded rate exceeds it; 0.34 is NORMAL.
TEST(QualityCheck, TheRateAgainstTheToleranceDecides) {
  testing::TestSettings settings;
  TempDir dir;
  write_file(dir / "a.txt", "fine");
  write_file(dir / "b.txt", "fine too");
  write_file(dir / "c.txt", "bad \xff byte");
  write_file(dir / "model.obj", "v 0 0 0");
  struct Case {
    double tolerance;
    model::ModuleStatus status;
  };
  for (const Case& c : {Case{0.0, model::ModuleStatus::ABNORMAL}, Case{0.333333, model::ModuleStatus::ABNORMAL},
                        Case{0.34, model::ModuleStatus::NORMAL}}) {
    const auto run = check(settings.media(), dir.path(), config("text", c.tolerance));
    EXPECT_EQ(run.result.status, c.status) << c.tolerance;
    EXPECT_EQ(run.result.metrics.dump(),
              R"({"checked":3,"checked_text_files":3,"issues":1,"corrupted_text_files":1,"total_files":4,)"
              R"("skipped_non_text_files":1,"checked_image_files":0,"checked_audio_files":0,"checked_video_files":0,)"
              R"("checked_media_files":0,"completed_files":3,"corrupted_files":1,"unknown_files":0,)"
              R"("scan_unknown_count":0,"skipped_unsupported_files":1,"corruption_rate":0.333333})");
  }
}

// Without ffmpeg both minimal WAV headers end unknown, and the dangling link is listed but fails
// the scan's stat. All three are unknown, so completed is 0, the rate 0 and the status UNKNOWN
// even at tolerance 0; media issues precede the scan failure, and here a missing tool is a WARN.
TEST(QualityCheck, UnknownFilesLowerTheDenominator) {
  TempDir tools;  // no ffmpeg
  testing::TestSettings settings({{"FFMPEG_BIN_DIR", tools.path().string()}});
  TempDir dir;
  for (const char* name : {"a.wav", "b.wav"}) write_file(dir / name, std::string("RIFF\0\0\0\0WAVE", 12));
  fs::create_symlink(dir / "gone", dir / "dangling.wav");  // listed, but cannot be examined
  const auto run = check(settings.media(), dir.path(), config("audio", 0.0));
  const auto& r = run.result;
  EXPECT_EQ(r.status, model::ModuleStatus::UNKNOWN);
  EXPECT_EQ(r.metrics["unknown_files"], 3);
  EXPECT_EQ(r.metrics["completed_files"], 0);
  EXPECT_EQ(r.metrics["corruption_rate"], 0.0);
  ASSERT_EQ(r.issues.size(), 3u);
  EXPECT_EQ(r.issues[0].issue_code, "media_tool_missing");
  EXPECT_EQ(r.issues[0].severity, model::IssueSeverity::WARN);
  EXPECT_EQ(r.issues[2].issue_code, "dataset_scan_failed");
  EXPECT_EQ(r.issues[2].detail.rfind("stat failed: ", 0), 0u) << r.issues[2].detail;
  EXPECT_EQ(r.issues[2].file_path, (dir / "dangling.wav").string());
}

// With nothing to check the total work is 0, so every progress detail reports 100 percent while
// the phases pass through media, text and video.
TEST(QualityCheck, NothingToCheckIsNormalAtFullProgress) {
  testing::TestSettings settings;
  TempDir dir;
  write_file(dir / "model.obj", "v 0 0 0");
  const auto run = check(settings.media(), dir.path(), config("3d", 0.0));
  EXPECT_EQ(run.result.status, model::ModuleStatus::NORMAL);
  EXPECT_EQ(run.result.metrics["checked"], 0);
  EXPECT_EQ(run.result.metrics["skipped_unsupported_files"], 1);
  ASSERT_FALSE(run.details.empty());
  std::vector<std::string> phases;
  for (const auto& detail : run.details) {
    EXPECT_EQ(detail["percent"], 100.0);
    phases.push_back(detail["phase"]);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"media", "text", "video"}));
}

}  // namespace
}  // namespace corvane::checks::quality
