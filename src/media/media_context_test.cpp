/*
 * Tests the integrity phase of MediaInspectionContext from start to finish. Each test builds a
 * file inventory of a temporary folder, creates a context for a declared modality with the known
 * suffixes, passes in the media settings and runs check_integrity. Each progress call is stored as
 * a Notification, and its detail object is then checked field by field. The decoder is either a
 * shell script named ffmpeg, written into the folder that FFMPEG_BIN_DIR names, or, in the last
 * test, the ffmpeg that the test support runs.
 */
#include "media/media_context.h"

#include <gtest/gtest.h>

#include "inventory/file_inventory.h"
#include "support/av_fixtures.h"
#include "support/file_modes.h"
#include "support/test_support.h"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Suffixes the context is told are known. notes.txt is left out of the integrity results: the
// first test's folder holds 131 files but yields 130 results.
const std::set<std::string> kKnown{".txt", ".json"};

// Twelve bytes of a RIFF/WAVE signature with a zero size field, followed by `padding` filler
// bytes. Padding 10 gives a 22-byte file and 5000 gives a 5012-byte one.
std::string wav_header(std::size_t padding) { return std::string("RIFF\0\0\0\0WAVE", 12) + std::string(padding, 'x'); }

// One progress call as received: files completed, files in total, and the detail object with the
// phase and the work and video counters.
struct Notification {
  std::int64_t completed;
  std::int64_t total;
  core::Json detail;
};

TEST(MediaIntegrityPhase, SchedulesLargestFirstInGroupsAndReportsWork) {
  TempDir tools;
  // The ffmpeg script adds one line to this file per run, holding the number of -i inputs that run
  // was given.
  const auto log = tools / "groups.log";
  // A stand-in ffmpeg that records how many inputs each run decodes, and succeeds.
  write_file(tools / "ffmpeg", "#!/bin/sh\nn=0\nfor a in \"$@\"; do [ \"$a\" = -i ] && n=$((n+1)); done\n"
                               "echo $n >> '" + log.string() + "'\n");
  fs::permissions(tools / "ffmpeg", testing::kRunnable);
  // With one worker the script's runs come one after another, so each log line stands for one
  // whole batch of at most 64 files.
  testing::TestSettings settings({{"FFMPEG_BIN_DIR", tools.path().string()},
                                  {"MEDIA_AV_WORKERS", "1"},
                                  {"MEDIA_AUDIO_BATCH_SIZE", "64"},
                                  {"MEDIA_VIDEO_HWACCEL", "off"}});
  TempDir dir;
  // Writes files a1000.wav to a1129.wav. Only the last is padded to 5012 bytes; every other file
  // is 22 bytes.
  for (int i = 0; i < 130; ++i) write_file(dir / ("a" + std::to_string(1000 + i) + ".wav"), wav_header(i == 129 ? 5000 : 10));
  write_file(dir / "notes.txt", "not media");
  const auto inventory = inventory::build_file_inventory(dir.path().string());
  MediaInspectionContext context(inventory, "audio", kKnown);
  context.set_config(settings.media());
  std::vector<Notification> seen;
  context.set_integrity_progress_callback(
      [&](std::int64_t completed, std::int64_t total, const core::Json& detail) { seen.push_back({completed, total, detail}); });

  const auto& results = context.check_integrity();
  ASSERT_EQ(results.size(), 130u);
  for (const auto& r : results) EXPECT_EQ(r.integrity_status, IntegrityStatus::NORMAL) << r.path;
  // 130 audio files in batches of at most 64 make three runs: 64 + 64 + 2.
  EXPECT_EQ(testing::read_file(log), "64\n64\n2\n");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().detail["phase"], "audio");
  // The first notification arrives before any work is done.
  EXPECT_EQ(seen.front().detail["completed_work"], 0.0);
  const Notification last = seen.back();
  EXPECT_EQ(last.completed, 130);
  EXPECT_EQ(last.detail["completed_work"], last.detail["total_work"]);
  EXPECT_EQ(last.detail["total_video_files"], 0);
  // The context's own total matches the total_work reported in the final notification.
  EXPECT_EQ(context.integrity_work_total(), last.detail["total_work"].get<double>());
  // Every file weighs at least one unit.
  EXPECT_GE(last.detail["total_work"].get<double>(), 130.0);

  // Asked again: nothing is decoded, one final notification is replayed.
  seen.clear();
  // Results are kept from the first call: the log is unchanged, so no ffmpeg run started.
  context.check_integrity();
  EXPECT_EQ(testing::read_file(log), "64\n64\n2\n");
  ASSERT_EQ(seen.size(), 1u);
  // The replayed notification is compared as dumped text, so a key added, missing or holding a
  // different value fails the check. Its phase is "media" and completed work equals total work.
  EXPECT_EQ(seen[0].detail.dump(),
            core::Json({{"phase", "media"},
                        {"completed_work", last.detail["total_work"]},
                        {"total_work", last.detail["total_work"]},
                        {"completed_video_files", 0},
                        {"remaining_video_files", 0},
                        {"total_video_files", 0},
                        {"active_video_files", 0}})
                .dump());
}

// With only a .txt file and the modality "text", nothing is checked, yet exactly one notification
// still arrives: phase "video", total work 0.
TEST(MediaIntegrityPhase, AnEmptyContextSendsOneVideoNotification) {
  testing::TestSettings settings;
  TempDir dir;
  write_file(dir / "notes.txt", "x");
  const auto inventory = inventory::build_file_inventory(dir.path().string());
  MediaInspectionContext context(inventory, "text", kKnown);
  context.set_config(settings.media());
  std::vector<Notification> seen;
  context.set_integrity_progress_callback(
      [&](std::int64_t completed, std::int64_t total, const core::Json& detail) { seen.push_back({completed, total, detail}); });
  EXPECT_TRUE(context.check_integrity().empty());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].detail["phase"], "video");
  EXPECT_EQ(seen[0].detail["total_work"], 0.0);
}

// A file with no suffix is handled according to the modality the dataset declares.
TEST(MediaIntegrityPhase, UnknownSuffixFilesFollowTheDeclaredModality) {
  TempDir tools;
  // This script always fails and prints FFmpeg's invalid-data message on stderr.
  write_file(tools / "ffmpeg", "#!/bin/sh\necho 'Invalid data found when processing input' >&2\nexit 1\n");
  fs::permissions(tools / "ffmpeg", testing::kRunnable);
  testing::TestSettings settings({{"FFMPEG_BIN_DIR", tools.path().string()}, {"MEDIA_VIDEO_HWACCEL", "off"}});
  TempDir dir;
  write_file(dir / "blob", "no signature at all");
  const auto inventory = inventory::build_file_inventory(dir.path().string());
  struct Case {
    std::string declared;
    std::string code;
  };
  // Decoded by ffmpeg (and failing) for a video or multimodal dataset; no decoder is tried for an image one.
  for (const Case& c : {Case{" Video ", "media_decode_failed"}, Case{"multimodal", "media_decode_failed"},
                        Case{"image", "media_signature_unknown"}}) {
    // Each case gets a fresh context built from the same inventory.
    MediaInspectionContext context(inventory, c.declared, kKnown);
    context.set_config(settings.media());
    const auto& results = context.check_integrity();
    ASSERT_EQ(results.size(), 1u) << c.declared;
    EXPECT_EQ(results[0].integrity_issue_code, c.code) << c.declared;
  }
}

// Real videos decoded by ffmpeg on two threads, the longest first: while it decodes, the short
// ones finish beside it. At every notification the video counters add up (done + decoding +
// waiting = total) and the file counts and work never run past their totals or go back.
TEST(MediaIntegrityPhase, VideoCountersAddUpWhileVideosDecode) {
  // Two workers, and no tool folder override: the ffmpeg comes from the default settings.
  testing::TestSettings settings({{"MEDIA_AV_WORKERS", "2"}, {"MEDIA_VIDEO_HWACCEL", "off"}});
  TempDir dir;
  // A 24-second 640x360 H.264 video, far longer than the four 0.2-second fixtures written next.
  testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "24", "-c:v", "libx264",
                       "-preset", "ultrafast", "-pix_fmt", "yuv420p", (dir / "long.mp4").string()});
  for (int i = 0; i < 4; ++i) testing::write_av_fixture(dir / ("short" + std::to_string(i) + ".mp4"), 0.2);
  const auto inventory = inventory::build_file_inventory(dir.path().string());
  MediaInspectionContext context(inventory, "video", kKnown);
  context.set_config(settings.media());
  std::vector<Notification> seen;
  context.set_integrity_progress_callback(
      [&](std::int64_t completed, std::int64_t total, const core::Json& detail) { seen.push_back({completed, total, detail}); });
  const auto& results = context.check_integrity();
  ASSERT_EQ(results.size(), 5u);
  for (const auto& r : results) EXPECT_EQ(r.integrity_status, IntegrityStatus::NORMAL) << r.path;

  bool saw_decoding = false;
  std::int64_t last_completed = 0;
  double last_work = 0;
  // These checks hold at every notification, not just the last one.
  for (const auto& n : seen) {
    const auto& d = n.detail;
    const auto done = d["completed_video_files"].get<std::int64_t>();
    const auto active = d["active_video_files"].get<std::int64_t>();
    const auto waiting = d["remaining_video_files"].get<std::int64_t>();
    EXPECT_EQ(d["total_video_files"], 5);
    EXPECT_EQ(done + active + waiting, 5) << d.dump();
    // All five files are videos, so the overall completed count must equal the completed video
    // count.
    EXPECT_EQ(done, n.completed) << d.dump();  // every file here is a video
    EXPECT_EQ(n.total, 5);
    EXPECT_LE(d["completed_work"].get<double>(), d["total_work"].get<double>());
    EXPECT_GE(n.completed, last_completed);
    EXPECT_GE(d["completed_work"].get<double>(), last_work);
    last_completed = n.completed;
    last_work = d["completed_work"].get<double>();
    // At least one notification has to arrive while a decode is in progress.
    saw_decoding = saw_decoding || active > 0;
  }
  EXPECT_TRUE(saw_decoding) << "no notification while a video decoded";
  ASSERT_FALSE(seen.empty());
  // At the end no video is waiting and all work is done.
  EXPECT_EQ(seen.back().detail["remaining_video_files"], 0);
  EXPECT_EQ(seen.back().detail["completed_work"], seen.back().detail["total_work"]);
}

}  // namespace
}  // namespace corvane::media
