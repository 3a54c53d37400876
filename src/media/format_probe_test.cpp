#include "media/format_probe.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "media/media_tools.h"
#include "support/av_fixtures.h"
#include "support/file_modes.h"
#include "support/test_support.h"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_av_fixture;
using testing::write_file;

// The alias list as probe_ffprobe reports it for these ISO files, sorted and comma-joined; the
// mp4, mov and m4a fixtures all expect it.
const std::string kIso = "3g2,3gp,m4a,mj2,mov,mp4";

// A folder of fixtures made once for every test of this file.
class FormatProbe : public ::testing::Test {
 protected:
  // Built once for the suite since the fixtures need ffmpeg runs; tests read the files and never
  // change them.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (const char* name : {"a.wav", "a.mp3", "a.flac", "a.m4a", "a.aac", "a.ogg", "v.mp4", "v.mov", "v.avi",
                             "v.mkv", "v.wmv", "i.png", "i.jpg", "i.bmp", "i.tif", "i.gif", "i.webp"})
      write_av_fixture(path(name));
    // Copies under misleading suffixes, for the MISMATCH cases.
    fs::copy_file(path("i.png"), path("png-named.jpg"));
    fs::copy_file(path("a.wav"), path("wav-named.mp4"));
    // The expected verdict shows this fixture holds audio only; since v.mp4 passes with the same
    // alias list, its mismatch comes from the modality, not the suffix.
    write_av_fixture(path("audio-only.mp4"), 0.5, true);
    // An MPEG-TS stream under a .bin suffix, and a copy with no suffix, for the candidate test's
    // mismatch details.
    testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:duration=0.5", "-c:v", "mpeg2video", "-f", "mpegts",
                         path("stream.bin").string()});
    fs::copy_file(path("stream.bin"), path("stream"));
    // An ADTS stream behind an ID3 tag is MP3 by signature.
    write_file(path("tagged.aac"), "ID3\x04" + std::string(400, '\0'));
    // A cover picture does not make audio a video.
    testing::run_ffmpeg({"-i", path("a.m4a").string(), "-i", path("i.png").string(), "-map", "0", "-map", "1",
                         "-c:a", "copy", "-c:v", "mjpeg", "-disposition:v:0", "attached_pic",
                         path("cover.m4a").string()});
    // Muxing only subtitles gives a container with no audio or video stream, for
    // media_stream_missing.
    write_file(path("subs.srt"), "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    testing::run_ffmpeg({"-i", path("subs.srt").string(), "-c:s", "srt", path("subs-only.mkv").string()});
    // Text under a media suffix and under no suffix: no signature matches, so text.mp4 falls to a
    // failing ffprobe and readme stops at media_signature_unknown.
    write_file(path("text.mp4"), "just some text, not a movie\n");
    write_file(path("readme"), "plain text without a suffix\n");
    // An empty file gives an empty header, so no signature matches and ffprobe fails on it.
    write_file(path("empty.mp3"), "");
  }
  // dir_ is a raw pointer made once; deleting it here ends the folder's TempDir after the last
  // test.
  static void TearDownTestSuite() { delete dir_; }
  static fs::path path(const std::string& name) { return dir_->path() / name; }

  testing::TestSettings settings_;
  static TempDir* dir_;
};
TempDir* FormatProbe::dir_ = nullptr;

// Details are compared only where a case gives one; the failed ffprobe cases leave it open since
// tool messages vary.
TEST_F(FormatProbe, GivesTheVerdictOfEveryMediaFile) {
  struct Case {
    std::string name;
    FormatStatus status;
    std::optional<std::string> modality;
    std::optional<std::string> format;
    std::optional<std::string> code;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases{
      {"a.wav", FormatStatus::PASS, "audio", "wav", {}, {}},
      {"a.mp3", FormatStatus::PASS, "audio", "mp3", {}, {}},
      {"a.flac", FormatStatus::PASS, "audio", "flac", {}, {}},
      {"a.m4a", FormatStatus::PASS, "audio", kIso, {}, {}},
      {"a.aac", FormatStatus::PASS, "audio", "aac", {}, {}},
      {"a.ogg", FormatStatus::PASS, "audio", "ogg", {}, {}},
      {"v.mp4", FormatStatus::PASS, "video", kIso, {}, {}},
      {"v.mov", FormatStatus::PASS, "video", kIso, {}, {}},
      {"v.avi", FormatStatus::PASS, "video", "avi", {}, {}},
      {"v.mkv", FormatStatus::PASS, "video", "matroska,webm", {}, {}},
      {"v.wmv", FormatStatus::PASS, "video", "asf", {}, {}},
      {"i.png", FormatStatus::PASS, "image", "png", {}, {}},
      {"i.jpg", FormatStatus::PASS, "image", "jpeg", {}, {}},
      {"i.bmp", FormatStatus::PASS, "image", "bmp", {}, {}},
      {"i.tif", FormatStatus::PASS, "image", "tiff", {}, {}},
      {"i.gif", FormatStatus::PASS, "image", "gif", {}, {}},
      {"i.webp", FormatStatus::PASS, "image", "webp", {}, {}},
      {"cover.m4a", FormatStatus::PASS, "audio", kIso, {}, {}},
      {"png-named.jpg", FormatStatus::MISMATCH, "image", "png", "media_format_mismatch",
       "extension .jpg does not match detected image format png"},
      {"wav-named.mp4", FormatStatus::MISMATCH, "audio", "wav", "media_format_mismatch",
       "extension .mp4 does not match detected audio format wav"},
      {"audio-only.mp4", FormatStatus::MISMATCH, "audio", kIso, "media_format_mismatch",
       "extension .mp4 does not match detected audio format " + kIso},
      {"tagged.aac", FormatStatus::MISMATCH, "audio", "mp3", "media_format_mismatch",
       "extension .aac does not match detected audio format mp3"},
      {"subs-only.mkv", FormatStatus::UNSUPPORTED, {}, {}, "media_stream_missing",
       "container has no audio or video stream"},
      {"empty.mp3", FormatStatus::UNKNOWN, {}, {}, "media_probe_failed", {}},
      {"text.mp4", FormatStatus::UNKNOWN, {}, {}, "media_probe_failed", {}},
  };
  for (const auto& c : cases) {
    const auto result = probe_media_format(path(c.name), settings_.media());
    EXPECT_EQ(result.format_status, c.status) << c.name << ": " << result.format_detail.value_or("");
    EXPECT_EQ(result.actual_modality, c.modality) << c.name;
    EXPECT_EQ(result.actual_format, c.format) << c.name;
    EXPECT_EQ(result.format_issue_code, c.code) << c.name;
    if (c.detail) {
      EXPECT_EQ(result.format_detail, c.detail) << c.name;
    }
    // expected_modality depends on the path alone, never on the content.
    EXPECT_EQ(result.expected_modality, expected_modality_for_path(path(c.name))) << c.name;
  }
  // Probe failures name the file, never its folder.
  const auto failed = probe_media_format(path("text.mp4"), settings_.media());
  ASSERT_TRUE(failed.format_detail);
  EXPECT_EQ(failed.format_detail->find(dir_->path().string()), std::string::npos) << *failed.format_detail;
  EXPECT_NE(failed.format_detail->find("text.mp4"), std::string::npos) << *failed.format_detail;
  // Streams and durations come from ffprobe.
  const auto video = probe_media_format(path("v.mkv"), settings_.media());
  // Stream types come sorted from a set, hence audio before video.
  EXPECT_EQ(video.stream_types, (std::vector<std::string>{"audio", "video"}));
  ASSERT_TRUE(video.duration_seconds);
  EXPECT_NEAR(*video.duration_seconds, 0.5, 0.1);
  EXPECT_EQ(probe_media_format(path("subs-only.mkv"), settings_.media()).stream_types,
            std::vector<std::string>{"subtitle"});
  EXPECT_EQ(probe_media_format(path("a.wav"), settings_.media()).stream_types, std::vector<std::string>{"audio"});
}

TEST_F(FormatProbe, CandidatesNeedASignature) {
  // A .bin file holding an MPEG-TS stream is found by its container signature and still judged
  // against its suffix, giving MISMATCH against the expected modality "other".
  const auto stream = probe_unknown_media_candidate(path("stream.bin"), settings_.media());
  EXPECT_EQ(stream.format_status, FormatStatus::MISMATCH);
  EXPECT_EQ(stream.format_detail, "extension .bin does not match detected video format mpegts");
  EXPECT_EQ(stream.expected_modality, "other");
  EXPECT_EQ(probe_unknown_media_candidate(path("stream"), settings_.media()).format_detail,
            "extension <no_ext> does not match detected video format mpegts");
  // No signature means no ffprobe run: the candidate probe stops at media_signature_unknown.
  const auto text = probe_unknown_media_candidate(path("readme"), settings_.media());
  EXPECT_EQ(text.format_status, FormatStatus::UNKNOWN);
  EXPECT_EQ(text.format_issue_code, "media_signature_unknown");
  EXPECT_EQ(text.format_detail, "file has no recognized media signature");
  EXPECT_EQ(probe_unknown_media_candidate(path("i.png"), settings_.media()).actual_format, "png");
}

// A stand-in ffprobe in FFMPEG_BIN_DIR.
void write_tool(const fs::path& dir, const std::string& name, const std::string& script) {
  write_file(dir / name, "#!/bin/sh\n" + script);
  fs::permissions(dir / name, testing::kRunnable);
}

TEST_F(FormatProbe, ToolFailuresAreVerdicts) {
  TempDir tools;
  // A one-second timeout keeps the sleeping tool's case short.
  testing::TestSettings settings({{"FFMPEG_BIN_DIR", tools.path().string()}, {"MEDIA_PROBE_TIMEOUT_SECONDS", "1"}});
  const auto probe = [&] { return probe_media_format(path("v.mp4"), settings.media()); };

  // The tools folder starts empty, so resolving ffprobe fails.
  auto result = probe();
  EXPECT_EQ(result.format_issue_code, "media_tool_missing");
  EXPECT_EQ(result.format_detail, "required media tool is unavailable: ffprobe");
  fs::create_directory(tools / "ffprobe");  // a folder is no program
  EXPECT_EQ(probe().format_issue_code, "media_tool_missing");
  fs::remove(tools / "ffprobe");
  // Signature-recognised files need no tool at all.
  EXPECT_EQ(probe_media_format(path("a.mp3"), settings.media()).format_status, FormatStatus::PASS);

  // exec replaces the shell with sleep, so stopping the child stops the sleep itself; the
  // five-second bound shows the one-second timeout, not the 30 seconds, ended the run.
  write_tool(tools.path(), "ffprobe", "exec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  result = probe();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(result.format_issue_code, "media_probe_timeout");
  EXPECT_EQ(result.format_detail, "format probe exceeded 1 seconds");

  // Exits 0 with text that fails JSON parsing.
  write_tool(tools.path(), "ffprobe", "echo '{not json'\n");
  EXPECT_EQ(probe().format_issue_code, "media_probe_invalid_output");
  // $7 is the probed path, the argument after the six fixed flags; the expected detail shows the
  // folder removed and the spaces and blank line collapsed to single spaces.
  write_tool(tools.path(), "ffprobe", "echo \"$7:   cannot\n\n  read\" >&2; exit 1\n");
  result = probe();
  EXPECT_EQ(result.format_issue_code, "media_probe_failed");
  EXPECT_EQ(result.format_detail, "v.mp4: cannot read");
  // No stderr at all falls back to the fixed detail.
  write_tool(tools.path(), "ffprobe", "exit 1\n");
  EXPECT_EQ(probe().format_detail, "ffprobe failed");
  // The tool's folder comes first in its PATH.
  write_tool(tools.path(), "ffprobe",
             "printf '{\"format\": {\"format_name\": \" MOV , mp4 ,\", \"duration\": \"N/A\"}, \"streams\": "
             "[{\"codec_type\": \"video\", \"duration\": \"2.5\"}, {\"codec_type\": \"audio\", \"duration\": 3}], "
             "\"path\": \"%s\"}' \"${PATH%%:*}\"\n");
  // " MOV , mp4 ," becomes aliases {mov, mp4}; the format duration "N/A" is rejected, so the
  // longer stream duration, 3 over 2.5, is used.
  result = probe();
  EXPECT_EQ(result.format_status, FormatStatus::PASS);
  EXPECT_EQ(result.actual_format, "mov,mp4");
  EXPECT_EQ(result.duration_seconds, 3.0);
}

TEST(FormatSignatures, ReadTheHeaderBytes) {
  using detail::fast_audio_signature;
  using detail::fast_image_signature;
  using detail::looks_like_av_container;
  // RIFF-family headers are WAV only with WAVE at offset 8; RIFF with WEBP is left to the image
  // signatures.
  EXPECT_EQ(fast_audio_signature(std::string("RIFF\0\0\0\0WAVE", 12)), "wav");
  EXPECT_EQ(fast_audio_signature(std::string("RF64\0\0\0\0WAVE", 12)), "wav");
  EXPECT_EQ(fast_audio_signature(std::string("RIFF\0\0\0\0WEBP", 12)), std::nullopt);
  EXPECT_EQ(fast_image_signature(std::string("RIFF\0\0\0\0WEBP", 12)), "webp");
  // 0xF1 & 0xF6 is 0xF0, so AAC.
  EXPECT_EQ(fast_audio_signature("\xFF\xF1"), "aac");
  // 0xFB & 0xF6 is 0xF2, so the MP3 test decides and accepts it.
  EXPECT_EQ(fast_audio_signature("\xFF\xFB"), "mp3");
  // (0xE9 >> 3) & 3 is 1, which fast_audio_signature refuses.
  EXPECT_EQ(fast_audio_signature("\xFF\xE9"), std::nullopt);  // version bits 01 are reserved
  // 128 filler bytes put the marker at offset 128, 132 bytes in all.
  EXPECT_EQ(fast_image_signature(std::string(128, '\0') + "DICM"), "dicom");
  EXPECT_EQ(fast_image_signature(std::string("MM\0*", 4)), "tiff");
  // Three bytes, fewer than either four-byte TIFF prefix.
  EXPECT_EQ(fast_image_signature("II+"), std::nullopt);
  // 188 bytes with the first byte set; the test needs the same byte again at offset 188.
  std::string ts(188, '\0');
  ts[0] = 0x47;
  EXPECT_FALSE(looks_like_av_container(ts + ""));  // 189 bytes are needed
  EXPECT_TRUE(looks_like_av_container(ts + "\x47"));
  // Any brand after ftyp counts as a container.
  EXPECT_TRUE(looks_like_av_container(std::string("\0\0\0\x18" "ftypisom", 12)));
  EXPECT_TRUE(looks_like_av_container(std::string("RIFF\0\0\0\0AVI ", 12)));
  // An empty header is never a container.
  EXPECT_FALSE(looks_like_av_container(""));
}

}  // namespace
}  // namespace corvane::media
