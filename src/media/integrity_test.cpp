/*
 * Exercises the integrity checks against real ffmpeg and libtiff decodes and against shell scripts
 * installed as ffmpeg. The AvIntegrity suite writes clean audio and video fixtures once into a
 * shared temporary folder and derives damaged copies from them. Each test probes or builds
 * records, runs a check, and compares the stored status, code and detail. Scripts placed in a
 * folder named by FFMPEG_BIN_DIR count runs or simulate a missing tool, a timeout, a crash,
 * progress output and a failing hardware backend.
 */
#include "media/integrity.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "media/format_probe.h"
#include "support/av_fixtures.h"
#include "support/file_modes.h"
#include "support/test_support.h"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Clock = std::chrono::steady_clock;

// Damage helpers: the first half of a file, or 4 KiB of zeros a third of the way in.
void halve(const fs::path& from, const fs::path& to) {
  // Keeps the first half, which for an odd size is the shorter part: 101 bytes become 50.
  const std::string bytes = testing::read_file(from);
  write_file(to, bytes.substr(0, bytes.size() / 2));
}
void zero_region(const fs::path& from, const fs::path& to) {
  std::string bytes = testing::read_file(from);
  // Zeroes from one third of the way in, stopping at the end of the file. A 9000-byte file gets
  // zeros at 3000 to 7095; a 5000-byte file gets them at 1666 to 4999.
  const std::size_t at = bytes.size() / 3;
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 4096)), '\0');
  write_file(to, bytes);
}

// A stand-in ffmpeg in a tool folder of its own.
void write_tool(const fs::path& dir, const std::string& script) {
  // The shebang runs the script with /bin/sh, and the permission change makes it executable.
  // Writing it replaces any earlier tool in that folder.
  write_file(dir / "ffmpeg", "#!/bin/sh\n" + script);
  fs::permissions(dir / "ffmpeg", testing::kRunnable);
}

class AvIntegrity : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so every test shares these fixtures and must leave them
  // unchanged.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (const char* name : {"a.wav", "a.mp3", "a.flac", "a.m4a", "a.aac", "a.ogg", "v.mp4", "v.mov", "v.avi",
                             "v.mkv", "v.wmv"})
      testing::write_av_fixture(path(name), 2.0);
    halve(path("v.mkv"), path("half.mkv"));
    halve(path("v.mp4"), path("half.mp4"));
    halve(path("a.flac"), path("half.flac"));
    zero_region(path("a.mp3"), path("zeroed.mp3"));
    zero_region(path("v.mkv"), path("zeroed.mkv"));
    zero_region(path("v.mp4"), path("zeroed.mp4"));
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path path(const std::string& name) { return dir_->path() / name; }
  // Probing fills in the record's detected format and modality, as a real caller would before the
  // integrity check.
  MediaCheckResult probed(const std::string& name) const { return probe_media_format(path(name), settings_.media()); }

  // Hardware decoding is off, so checks made with the suite's settings use the processor path
  // only.
  testing::TestSettings settings_{{{"MEDIA_VIDEO_HWACCEL", "off"}}};
  static TempDir* dir_;
};
TempDir* AvIntegrity::dir_ = nullptr;

TEST_F(AvIntegrity, CleanFilesDecodeAndDamagedOnesAreCorrupted) {
  for (const char* name : {"a.wav", "a.mp3", "a.flac", "a.m4a", "a.aac", "a.ogg", "v.mp4", "v.mov", "v.avi",
                           "v.mkv", "v.wmv"}) {
    auto result = probed(name);
    check_media_integrity(result, settings_.media());
    EXPECT_EQ(result.integrity_status, IntegrityStatus::NORMAL) << name << ": " << result.integrity_detail.value_or("");
  }
  // half.mkv: ffmpeg ends with status 0 but reports the premature end.
  for (const char* name : {"half.mkv", "half.mp4", "half.flac", "zeroed.mp3", "zeroed.mkv", "zeroed.mp4"}) {
    // Damaged files are not probed: each record carries only its path and expected modality.
    MediaCheckResult result;
    result.path = path(name);
    result.expected_modality = expected_modality_for_path(result.path);
    check_media_integrity(result, settings_.media());
    EXPECT_EQ(result.integrity_status, IntegrityStatus::CORRUPTED) << name;
    EXPECT_EQ(result.integrity_issue_code, "media_decode_failed") << name;
    ASSERT_TRUE(result.integrity_detail) << name;
    // The stored detail must not expose the fixture folder's path.
    EXPECT_EQ(result.integrity_detail->find(dir_->path().string()), std::string::npos) << *result.integrity_detail;
  }
}

TEST_F(AvIntegrity, AFailingGroupIsHalvedUntilTheDamagedFileIsAlone) {
  TempDir tools;
  const auto log = tools / "runs.log";
  // Each run appends one line to the log and then execs the system ffmpeg, so the log counts
  // processes while the decoding stays real.
  write_tool(tools.path(), "echo run >> '" + log.string() + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
  testing::TestSettings settings({{"FFMPEG_BIN_DIR", tools.path().string()}});
  std::vector<MediaCheckResult> results(8);
  // Eight copies of the clean mp3, except record 5, which is the zeroed one.
  for (std::size_t i = 0; i < results.size(); ++i) results[i] = probed(i == 5 ? "zeroed.mp3" : "a.mp3");
  std::vector<MediaCheckResult*> group;
  for (auto& r : results) group.push_back(&r);
  check_av_integrity_batch(group, settings.media());
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i].integrity_status, i == 5 ? IntegrityStatus::CORRUPTED : IntegrityStatus::NORMAL) << i;
  // 8 fails; 0–3 pass; 4–7 fail; 4–5 fail; 4 passes; 5 fails; 6–7 pass: seven runs.
  EXPECT_EQ(testing::read_file(log), "run\nrun\nrun\nrun\nrun\nrun\nrun\n");
}

TEST_F(AvIntegrity, ToolFailuresAreGivenToTheWholeGroup) {
  TempDir tools;
  testing::TestSettings settings(
      {{"FFMPEG_BIN_DIR", tools.path().string()}, {"MEDIA_DECODE_TIMEOUT_SECONDS", "1"}, {"MEDIA_VIDEO_HWACCEL", "off"}});
  struct Case {
    std::string script;  // empty: no ffmpeg at all
    IntegrityOutcome expected;
  };
  // The one-second timeout cuts the 30 s sleep short. The decoder message comes back without its "
  // @ 0x1" part. The killed shell leaves no stderr, so the fixed detail is used. Only the crash
  // triggers splitting, and every smaller group fails the same way, so all three records still end
  // with the same outcome.
  const Case cases[] = {
      {"", {IntegrityStatus::UNKNOWN, "media_tool_missing", "required media tool is unavailable: ffmpeg"}},
      {"exec sleep 30\n", {IntegrityStatus::UNKNOWN, "media_decode_timeout", "full decode exceeded 1 seconds"}},
      {"echo '[mp3 @ 0x1] Decoder (codec mp3) not found' >&2; exit 1\n",
       {IntegrityStatus::UNKNOWN, "media_decoder_unsupported", "[mp3] Decoder (codec mp3) not found"}},
      {"kill -SEGV $$\n", {IntegrityStatus::CORRUPTED, "media_decode_failed", "ffmpeg full decode failed"}},
  };
  for (const auto& c : cases) {
    // The tool is removed first, so the case with an empty script leaves no ffmpeg in the folder.
    fs::remove(tools / "ffmpeg");
    if (!c.script.empty()) write_tool(tools.path(), c.script);
    std::vector<MediaCheckResult> results{probed("a.mp3"), probed("a.wav"), probed("a.flac")};
    check_av_integrity_batch({&results[0], &results[1], &results[2]}, settings.media());
    for (const auto& r : results) {
      EXPECT_EQ(r.integrity_status, c.expected.status) << c.script;
      EXPECT_EQ(r.integrity_issue_code, c.expected.code) << c.script;
      EXPECT_EQ(r.integrity_detail, c.expected.detail) << c.script;
    }
  }
}

TEST_F(AvIntegrity, ProgressNeverGoesBackAndCancellationStopsTheDecode) {
  auto video = probed("v.mkv");
  TempDir tools;
  testing::TestSettings settings({{"FFMPEG_BIN_DIR", tools.path().string()}, {"MEDIA_VIDEO_HWACCEL", "off"}});
  // With a 10 s duration: 5 s gives 0.5, 2 s is dropped as going back, 8 s gives 0.8, 12.5 s is
  // capped at 0.995, and the clean exit adds 1.0. The frame and progress lines carry no time key.
  write_tool(tools.path(), "printf 'frame=1\\nout_time_us=5000000\\nout_time_ms=2000000\\nout_time=00:00:08.000000\\n"
                           "out_time=00:00:12.5\\nprogress=end\\n'\n");
  std::vector<double> fractions;
  video.duration_seconds = 10.0;
  check_av_integrity_batch({&video}, settings.media(), [&](double f) { fractions.push_back(f); });
  EXPECT_EQ(fractions, (std::vector<double>{0.5, 0.8, 0.995, 1.0}));
  EXPECT_EQ(video.integrity_status, IntegrityStatus::NORMAL);

  write_tool(tools.path(), "exec sleep 30\n");
  const auto start = Clock::now();
  // Throws from the cancellation callback once 300 ms have passed, while the fake tool is still
  // sleeping. The test then requires the throw within 2 s, far short of the 30 s sleep.
  const auto cancel = [&] {
    if (Clock::now() - start > std::chrono::milliseconds(300)) throw core::TaskCancellationRequested();
  };
  EXPECT_THROW(check_av_integrity_batch({&video}, settings.media(), {}, cancel), core::TaskCancellationRequested);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(AvIntegrity, AFailedHardwareDecodeIsRetriedOnTheProcessor) {
  auto video = probed("v.mkv");
  TempDir tools;
  const auto log = tools / "decodes.log";
  // The device initialises, but every decode on it fails; the processor decode succeeds.
  write_tool(tools.path(), "case \"$*\" in *-init_hw_device*) exit 0 ;; esac\n"
                           "case \"$*\" in *-hwaccel*) echo hw >> '" + log.string() + "'; "
                           "echo 'Failed setup for format cuda: hwaccel initialisation returned error.' >&2; exit 1 ;; esac\n"
                           "echo cpu >> '" + log.string() + "'\n");
  testing::TestSettings settings({{"FFMPEG_BIN_DIR", tools.path().string()}, {"MEDIA_VIDEO_HWACCEL", "cuda"}});
  // Called on both sides of the check, so hardware state neither reaches this test from others nor
  // leaks from it into them.
  detail::reset_video_hwaccel_for_testing();
  // The counter is process-wide, so the test compares against its value from before the check.
  const auto before = video_cpu_fallback_count();
  check_av_integrity_batch({&video}, settings.media());
  detail::reset_video_hwaccel_for_testing();
  EXPECT_EQ(video.integrity_status, IntegrityStatus::NORMAL);
  EXPECT_EQ(testing::read_file(log), "hw\ncpu\n");
  EXPECT_EQ(video_cpu_fallback_count(), before + 1);
}

// PackBits data with a damaged run: libtiff only warns that it discards bytes, which is damage.
TEST(ImageIntegrityPackBits, DiscardedBytesAreDamage) {
  testing::TestSettings settings;
  TempDir dir;
  testing::write_av_fixture(dir / "clean.tif");  // ffmpeg writes PackBits
  std::string bytes = testing::read_file(dir / "clean.tif");
  ASSERT_GT(bytes.size(), 3000u);
  // Overwrites 64 bytes at offset 1000; the size assertion above keeps them inside the file.
  for (std::size_t i = 0; i < 64; ++i) bytes[1000 + i] = static_cast<char>(0x81 + (i % 2) * 0x7E);  // runs of 127
  write_file(dir / "damaged.tif", bytes);
  MediaCheckResult clean;
  clean.path = dir / "clean.tif";
  clean.expected_modality = "image";
  check_media_integrity(clean, settings.media());
  EXPECT_EQ(clean.integrity_status, IntegrityStatus::NORMAL) << clean.integrity_detail.value_or("");
  // A copy of the clean record, so only the path differs between the two checks.
  MediaCheckResult damaged = clean;
  damaged.path = dir / "damaged.tif";
  check_media_integrity(damaged, settings.media());
  EXPECT_EQ(damaged.integrity_status, IntegrityStatus::CORRUPTED);
  EXPECT_EQ(damaged.integrity_issue_code, "image_decode_failed");
}

TEST(FfmpegProgress, ReadsTheTimeKeys) {
  using detail::ffmpeg_progress_seconds;
  EXPECT_EQ(ffmpeg_progress_seconds("out_time_us=1500000"), 1.5);
  EXPECT_EQ(ffmpeg_progress_seconds(" out_time_ms=2500000 "), 2.5);  // microseconds too
  EXPECT_EQ(ffmpeg_progress_seconds("out_time=01:02:03.5"), 3723.5);
  // Negative times clamp to zero, while "N/A", lines without a time key and lines without '=' give
  // no value.
  EXPECT_EQ(ffmpeg_progress_seconds("out_time_us=-7"), 0.0);
  EXPECT_EQ(ffmpeg_progress_seconds("out_time=N/A"), std::nullopt);
  EXPECT_EQ(ffmpeg_progress_seconds("out_time_us=N/A"), std::nullopt);
  EXPECT_EQ(ffmpeg_progress_seconds("frame=12"), std::nullopt);
  EXPECT_EQ(ffmpeg_progress_seconds("progress"), std::nullopt);
}

}  // namespace
}  // namespace corvane::media
