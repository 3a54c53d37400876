/*
 * Checks that clean_error_detail drops the " @ address" part of FFmpeg context brackets and cuts
 * file paths to their names, first on fixed texts, then on a really damaged clip checked twice
 * through check_av_integrity_batch, whose two details must match.
 */
#include <gtest/gtest.h>

#include "media/integrity.h"
#include "media/media_types.h"
#include "support/av_fixtures.h"
#include "support/test_support.h"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;

// FFmpeg's context addresses differ from run to run; the details keep the context names alone, and
// every other bracket is left as it is.
TEST(CleanErrorDetail, DropsContextAddresses) {
  const fs::path clip = "/data/set 1/clip.mp4";
  struct Case {
    const char* text;
    const char* detail;
  };
  // Newlines become spaces, and uppercase 0X and the 16-digit form without 0x count as addresses;
  // an empty name, an empty or non-hex number, 12345, or a newline before the closing bracket
  // keeps the bracket whole.
  const Case cases[] = {
      {"[mjpeg @ 0x55e631091800] error count: 64", "[mjpeg] error count: 64"},
      {"[h264 @ 0x5581a2b3c4d0] error while decoding MB 3 4\n[h264 @ 0x5581a2b3c4d0] concealing 12 errors\n",
       "[h264] error while decoding MB 3 4 [h264] concealing 12 errors"},
      {"[in#0/mov,mp4,m4a,3gp,3g2,mj2 @ 0X7F00AA001200] Error opening input: Invalid data",
       "[in#0/mov,mp4,m4a,3gp,3g2,mj2] Error opening input: Invalid data"},
      {"[mp3float @ 000001F2A3B4C5D0] Header missing", "[mp3float] Header missing"},  // Windows' %p
      {"[aac @ 0x1]x[aac @ 0x2]", "[aac]x[aac]"},
      {"/data/set 1/clip.mp4: [mov,mp4,m4a,3gp,3g2,mj2 @ 0xabc] moov atom not found",
       "clip.mp4: [mov,mp4,m4a,3gp,3g2,mj2] moov atom not found"},
      {"[outer [mjpeg @ 0x1f] x]", "[outer [mjpeg] x]"},
      // Not an address, or not a context name: kept.
      {"[mjpeg @ main] tag [33][12]RY", "[mjpeg @ main] tag [33][12]RY"},
      {"[ @ 0x1f] [a @ 0x] [b @ 12345] [c @ 0x1g]", "[ @ 0x1f] [a @ 0x] [b @ 12345] [c @ 0x1g]"},
      {"[mjpeg @ 0x1f\n] [unclosed @ 0x12", "[mjpeg @ 0x1f ] [unclosed @ 0x12"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_error_detail(c.text, clip), c.detail) << c.text;
  // With several paths, each one is cut to its file name.
  EXPECT_EQ(clean_error_detail_many("[wav @ 0x5555] /a/x.wav and /b/y.wav", {"/a/x.wav", "/b/y.wav"}),
            "[wav] x.wav and y.wav");
  // The cut to 800 characters counts what is left.
  std::string many;
  // Each repeat is 29 characters raw and 12 cleaned, so 100 repeats give 1,200, over the cap;
  // cutting the 2,900 raw characters first would leave about 27 repeats, far below the lower
  // bound.
  for (int i = 0; i < 100; ++i) many += "[mjpeg @ 0x55e631091800] bad ";
  const std::string detail = clean_error_detail(many, clip);
  EXPECT_LE(detail.size(), kMaxErrorDetail);
  EXPECT_GT(detail.size(), kMaxErrorDetail - 12);
  EXPECT_EQ(detail.find('@'), std::string::npos);
}

// The same damage decoded twice by ffmpeg (two processes, two address layouts) reads the same.
TEST(CleanErrorDetail, SameDamageSameTextRunToRun) {
  // Uses the system ffmpeg with hardware decoding off to make a half-second 64x48 MJPEG AVI.
  testing::TempDir dir;
  testing::TestSettings settings({{"FFMPEG_BIN_DIR", testing::system_ffmpeg().parent_path().string()},
                                  {"MEDIA_VIDEO_HWACCEL", "off"}});
  const fs::path clip = dir / "clip.avi";
  testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x48:d=0.5", "-c:v", "mjpeg", clip.string()});
  std::string bytes = testing::read_file(clip);
  // x*7+13 never equals x modulo 256, so all 300 bytes from the middle change and the decoder
  // meets damage.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 300; ++i)
    bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) * 7 + 13);
  testing::write_file(clip, bytes);

  std::vector<std::string> details;
  for (int run = 0; run < 2; ++run) {
    MediaCheckResult result;
    result.path = clip;
    result.expected_modality = "video";
    std::vector<MediaCheckResult*> group{&result};
    check_av_integrity_batch(group, settings.media());
    ASSERT_EQ(result.integrity_status, IntegrityStatus::CORRUPTED) << result.integrity_detail.value_or("");
    details.push_back(result.integrity_detail.value_or(""));
  }
  EXPECT_NE(details[0].find("[mjpeg]"), std::string::npos) << details[0];
  EXPECT_EQ(details[0].find(" @ 0x"), std::string::npos) << details[0];
  EXPECT_EQ(details[0], details[1]);
}

}  // namespace
}  // namespace corvane::media
