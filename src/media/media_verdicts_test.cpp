#include "media/media_verdicts.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace corvane::media {
namespace {

// A kept verdict carries the FFmpeg programs in its context exactly when they had a hand in it:
// every record ffprobe described or ffmpeg decoded, none of the records judged in process.
TEST(MediaVerdicts, KnowsWhichVerdictsTheToolsHadAHandIn) {
  struct Case {
    const char* what;
    std::string expected_modality;
    std::optional<std::string> actual_modality;
    std::vector<std::string> stream_types;
    std::optional<std::string> format_issue_code;
    bool uses_tools;
  };
  const Case cases[] = {
      {"image by its signature", "image", "image", {}, std::nullopt, false},
      {"DICOM without pixel data", "image", "image", {}, "dicom_pixel_data_missing", false},
      {"image named by ffprobe", "image", "image", {"video"}, std::nullopt, true},
      {".jpg holding no stream by ffprobe", "image", std::nullopt, {}, "media_stream_missing", true},
      {"sound by its signature (decoded by ffmpeg)", "audio", "audio", {"audio"}, std::nullopt, true},
      {"sound saved as .png", "image", "audio", {"audio"}, "media_format_mismatch", true},
      {"video", "video", "video", {"audio", "video"}, std::nullopt, true},
      {"image saved as .mp4 (decoded in process)", "video", "image", {}, "media_format_mismatch", false},
      {"candidate of a multimodal dataset", "other", "audio", {"audio"}, "media_format_mismatch", true},
  };
  for (const auto& c : cases) {
    MediaCheckResult r;
    r.path = "x";
    r.expected_modality = c.expected_modality;
    r.actual_modality = c.actual_modality;
    r.stream_types = c.stream_types;
    r.format_issue_code = c.format_issue_code;
    EXPECT_EQ(verdict_uses_media_tools(r), c.uses_tools) << c.what;
  }
}

// The tools' text names each program by its file and the version `version_of` gives, says which
// one is missing, and starts nothing by itself.
// Only a verdict the same bytes would earn again is kept: a file without any media signature
// (a marker file in a video folder) is one, a time-out or a missing program is not.
TEST(MediaVerdicts, KeepsOnlyVerdictsTheSameBytesEarnAgain) {
  struct Case {
    const char* what;
    FormatStatus format;
    std::optional<std::string> format_code;
    std::optional<IntegrityStatus> integrity;
    std::optional<std::string> integrity_code;
    bool settled;
  };
  const Case cases[] = {
      {"decoded cleanly", FormatStatus::PASS, std::nullopt, IntegrityStatus::NORMAL, std::nullopt, true},
      {"broken", FormatStatus::PASS, std::nullopt, IntegrityStatus::CORRUPTED, "media_decode_failed", true},
      {"no signature, ffmpeg refused it", FormatStatus::UNKNOWN, "media_signature_unknown", IntegrityStatus::CORRUPTED,
       "media_decode_failed", true},
      {"no signature, left unknown", FormatStatus::UNKNOWN, "media_signature_unknown", IntegrityStatus::UNKNOWN,
       "media_signature_unknown", true},
      {"no signature, decode timed out", FormatStatus::UNKNOWN, "media_signature_unknown", IntegrityStatus::UNKNOWN,
       "media_decode_timeout", false},
      {"probe timed out", FormatStatus::UNKNOWN, "media_probe_timeout", IntegrityStatus::CORRUPTED,
       "media_decode_failed", false},
      {"program missing", FormatStatus::PASS, std::nullopt, IntegrityStatus::UNKNOWN, "media_tool_missing", false},
      {"integrity not checked", FormatStatus::PASS, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    MediaCheckResult r;
    r.path = "x";
    r.format_status = c.format;
    r.format_issue_code = c.format_code;
    r.integrity_status = c.integrity;
    r.integrity_issue_code = c.integrity_code;
    EXPECT_EQ(is_settled_verdict(r), c.settled) << c.what;
  }
}

TEST(MediaVerdicts, ToolsFingerprintNamesTheProgramsFiles) {
  testing::TempDir tools;
  testing::TestSettings settings({{"FFMPEG_BIN_DIR", tools.path().string()}});
  testing::write_file(tools / "ffprobe", "#!/bin/sh\nexit 1\n");
  std::vector<std::filesystem::path> asked;
  const auto tool_dir = settings.media().ffmpeg_bin_dir;
  const auto text = media_tools_fingerprint(tool_dir, [&](const MediaToolIdentity& tool) -> std::optional<std::string> {
    asked.push_back(tool.path);
    return "ffprobe version 9.9";
  });
  const auto identity = media_tool_identity(tool_dir, "ffprobe");
  ASSERT_TRUE(identity);
  EXPECT_EQ(asked, std::vector<std::filesystem::path>{identity->path});
  EXPECT_EQ(text, "ffprobe ffprobe version 9.9 @ " + identity->path.string() + " " + std::to_string(identity->device) +
                      ":" + std::to_string(identity->inode) + " " + std::to_string(identity->size) + " " +
                      std::to_string(identity->mtime_ns) + "/" +
                      std::to_string(identity->ctime_ns) + "; ffmpeg missing");
}

}  // namespace
}  // namespace corvane::media
