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
