/*
 * Builds small media fixtures by running the system ffmpeg on lavfi test sources. A recipe table
 * keyed by file suffix supplies the codec and container arguments, write_av_fixture assembles the
 * command line from that recipe, and run_ffmpeg runs it, throwing on failure. Video comes from a
 * 64x48, 10 fps test pattern and audio from a 440 Hz sine, both cut to the requested length.
 */
#include "support/av_fixtures.h"

#include <map>
#include <stdexcept>

#include "core/process.h"
#include "core/text_util.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// Encoder arguments per suffix: for the video stream (none: no video), for the audio stream (none:
// no audio), and for the output.
struct Recipe {
  // Image recipes keep their single-frame options here, so each image is one frame of the test
  // pattern.
  std::vector<std::string> video;
  std::vector<std::string> audio;
  std::vector<std::string> output;
};

// The table is built on the first call only; h264 is copied into it once and later calls ignore
// it.
const std::map<std::string, Recipe>& recipes() {
  const std::vector<std::string> h264{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  static const std::map<std::string, Recipe> table{
      {".wav", {{}, {"-c:a", "pcm_s16le"}, {}}},
      {".mp3", {{}, {"-c:a", "libmp3lame"}, {}}},
      {".flac", {{}, {"-c:a", "flac"}, {}}},
      {".m4a", {{}, {"-c:a", "aac"}, {}}},
      {".aac", {{}, {"-c:a", "aac"}, {"-f", "adts"}}},
      {".ogg", {{}, {"-c:a", "libvorbis"}, {}}},
      {".mp4", {h264, {"-c:a", "aac"}, {}}},
      {".mov", {h264, {"-c:a", "aac"}, {}}},
      {".avi", {{"-c:v", "mpeg4"}, {"-c:a", "libmp3lame"}, {}}},
      {".mkv", {h264, {"-c:a", "libvorbis"}, {}}},
      {".wmv", {{"-c:v", "wmv2"}, {"-c:a", "wmav2"}, {"-f", "asf"}}},
      {".png", {{"-frames:v", "1"}, {}, {}}},
      {".jpg", {{"-frames:v", "1", "-pix_fmt", "yuvj420p"}, {}, {}}},
      {".bmp", {{"-frames:v", "1"}, {}, {}}},
      {".tif", {{"-frames:v", "1"}, {}, {}}},
      {".gif", {{"-frames:v", "1"}, {}, {}}},
      {".webp", {{"-frames:v", "1", "-c:v", "libwebp"}, {}, {}}},
  };
  return table;
}

}  // namespace

fs::path system_ffmpeg() { return "/usr/bin/ffmpeg"; }

void run_ffmpeg(const std::vector<std::string>& args) {
  core::ProcessCommand command;
  // -nostdin keeps ffmpeg off the test's stdin, -y overwrites an existing output, and -v error
  // keeps stderr to the errors that end up in the exception text.
  command.argv = {system_ffmpeg().string(), "-nostdin", "-v", "error", "-y"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  const auto outcome = core::run_process(command);
  if (!outcome.succeeded()) throw std::runtime_error("ffmpeg failed: " + outcome.err);
}

void write_av_fixture(const fs::path& path, double seconds, bool audio_only) {
  // Lowercasing lets ".WAV" match ".wav"; a suffix without a recipe throws before anything is run.
  const std::string suffix = core::ascii_lower(path.extension().string());
  const auto it = recipes().find(suffix);
  if (it == recipes().end()) throw std::invalid_argument("no fixture recipe for " + suffix);
  const Recipe& recipe = it->second;
  const std::string duration = std::to_string(seconds);
  // audio_only drops the video input and its options, so a ".mp4" recipe then gives a file with
  // only its aac audio stream.
  const bool video = !recipe.video.empty() && !audio_only;
  std::vector<std::string> args;
  // Both -i inputs come before the codec options, so those options apply to the output; seconds
  // 1.0 becomes "1.000000" in duration=.
  if (video) args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=" + duration});
  if (!recipe.audio.empty())
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=" + duration});
  if (video) args.insert(args.end(), recipe.video.begin(), recipe.video.end());
  args.insert(args.end(), recipe.audio.begin(), recipe.audio.end());
  args.insert(args.end(), recipe.output.begin(), recipe.output.end());
  args.push_back(path.string());
  fs::create_directories(path.parent_path());
  run_ffmpeg(args);
}

}  // namespace corvane::testing
