#include "media/media_tools.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/file_modes.h"
#include "support/test_support.h"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A stand-in ffmpeg that records each backend it is asked to initialise in `log` and succeeds only
// for `working`.
void write_fake_ffmpeg(const fs::path& dir, const std::string& working, const fs::path& log) {
  write_file(dir / "ffmpeg", "#!/bin/sh\n"
                             "echo \"$6\" >> '" + log.string() + "'\n"
                             "[ \"$6\" = '" + working + "=hw' ] && exit 0\n"
                             "echo \"Device creation failed:   -22.\n\" >&2\nexit 1\n");
  fs::permissions(dir / "ffmpeg", testing::kRunnable);
}

TEST(MediaTools, ResolvesOnlyInsideTheToolFolder) {
  TempDir tools;
  testing::TestSettings settings({{"FFMPEG_BIN_DIR", tools.path().string()}});
  // ffprobe is on the system's search path, but not in the tool folder.
  try {
    resolve_media_tool(settings.media().ffmpeg_bin_dir, "ffprobe");
    FAIL() << "found";
  } catch (const MediaToolUnavailable& e) {
    EXPECT_STREQ(e.what(), "required media tool is unavailable: ffprobe");
  }
  fs::create_directory(tools / "ffprobe");
  EXPECT_THROW(resolve_media_tool(settings.media().ffmpeg_bin_dir, "ffprobe"), MediaToolUnavailable);
  write_file(tools / "ffmpeg", "");
  EXPECT_EQ(resolve_media_tool(settings.media().ffmpeg_bin_dir, "ffmpeg"), tools / "ffmpeg");

  const auto env = media_subprocess_env(tools / "ffmpeg");
  const char* path = std::getenv("PATH");
  EXPECT_EQ(env.at("PATH"), tools.path().string() + ":" + (path ? path : ""));
  const auto command = media_process_command(tools / "ffmpeg", {"-v", "error"});
  EXPECT_EQ(command.argv, (std::vector<std::string>{(tools / "ffmpeg").string(), "-v", "error"}));
  EXPECT_EQ(command.environment->at("PATH"), env.at("PATH"));
}

// A tool is named by its file without being started: the identity follows a symbolic link to the
// program file and moves with every change of that file; the version line is the first line the
// program prints for -version.
TEST(MediaTools, NamesAToolByItsFile) {
  TempDir tools;
  testing::TestSettings settings({{"FFMPEG_BIN_DIR", tools.path().string()}});
  EXPECT_EQ(media_tool_identity(settings.media().ffmpeg_bin_dir, "ffprobe"), std::nullopt);
  const auto started = tools / "started";
  write_file(tools / "real-ffprobe", "#!/bin/sh\necho started >> '" + started.string() +
                                         "'\necho 'ffprobe version 9.9 Copyright'\necho 'built with cc'\n");
  fs::permissions(tools / "real-ffprobe", testing::kRunnable);
  fs::create_symlink(tools / "real-ffprobe", tools / "ffprobe");

  const auto first = media_tool_identity(settings.media().ffmpeg_bin_dir, "ffprobe");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, tools / "real-ffprobe");
  EXPECT_EQ(first->size, static_cast<std::int64_t>(fs::file_size(tools / "real-ffprobe")));
  EXPECT_EQ(media_tool_identity(settings.media().ffmpeg_bin_dir, "ffprobe"), first);
  EXPECT_FALSE(fs::exists(started)) << "naming a tool starts nothing";

  EXPECT_EQ(media_tool_version_line(first->path), "ffprobe version 9.9 Copyright");
  for (const char* script : {"#!/bin/sh\nexit 1\n", "#!/bin/sh\n"}) {
    write_file(tools / "real-ffprobe", script);
    EXPECT_EQ(media_tool_version_line(first->path), std::nullopt) << script;
  }
  const auto rewritten = media_tool_identity(settings.media().ffmpeg_bin_dir, "ffprobe");
  ASSERT_TRUE(rewritten);
  EXPECT_NE(rewritten, first);

  // Same size, same modification time: the change time still moves (a tick of the file system's
  // clock later).
  const auto again = media_tool_identity(settings.media().ffmpeg_bin_dir, "ffprobe");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  fs::permissions(tools / "real-ffprobe", fs::perms::owner_all);
  EXPECT_NE(media_tool_identity(settings.media().ffmpeg_bin_dir, "ffprobe"), again);
  EXPECT_EQ(media_tool_version_line(tools / "missing"), std::nullopt);
}

TEST(MediaTools, ChoosesTheFirstHardwareDecoderThatInitialises) {
  struct Case {
    std::string setting;
    std::string working;
    std::optional<std::string> chosen;
    std::string probed;
    std::string device;  // the device node the machine shows (below its /dev), or none
  };
  for (const Case& c : {Case{"auto", "d3d11va", "d3d11va", "cuda=hw qsv=hw amf=hw d3d11va=hw ", "dri/renderD128"},
                        Case{"auto", "none", std::nullopt, "cuda=hw qsv=hw amf=hw d3d11va=hw d3d12va=hw dxva2=hw ",
                             "nvidiactl"},
                        // No video device: nothing to probe, however well the device would work.
                        Case{"auto", "cuda", std::nullopt, "", ""}, Case{"auto", "cuda", std::nullopt, "", "dri/card0"},
                        Case{"qsv", "cuda", std::nullopt, "qsv=hw ", ""}, Case{"off", "cuda", std::nullopt, "", ""}}) {
    TempDir tools;
    const auto log = tools / "probed.log";
    write_fake_ffmpeg(tools.path(), c.working, log);
    const auto devices = tools / "dev";
    fs::create_directories(devices / "dri");
    if (!c.device.empty()) write_file(devices / c.device, "");
    testing::TestSettings settings({{"FFMPEG_BIN_DIR", tools.path().string()}, {"MEDIA_VIDEO_HWACCEL", c.setting}});
    detail::reset_video_hwaccel_for_testing(devices);
    const MediaConfig media = settings.media();
    // Many first callers at once start one probe sequence and all get the same answer.
    std::vector<std::thread> threads;
    std::vector<VideoHardwareAcceleration> answers(8);
    for (auto& answer : answers) threads.emplace_back([&answer, &media] { answer = resolve_video_hwaccel(media); });
    for (auto& thread : threads) thread.join();
    for (const auto& answer : answers) {
      EXPECT_EQ(answer.backend, c.chosen) << c.setting << " " << c.working << " " << c.device;
      EXPECT_EQ(answer.enabled(), c.chosen.has_value());
    }
    std::string probed = fs::exists(log) ? testing::read_file(log) : "";
    std::replace(probed.begin(), probed.end(), '\n', ' ');
    EXPECT_EQ(probed, c.probed) << c.setting << " " << c.working << " " << c.device;
    // Cached: asked again, nothing more is probed.
    resolve_video_hwaccel(media);
    EXPECT_EQ(fs::exists(log) ? testing::read_file(log).size() : 0, c.probed.size());
  }
  detail::reset_video_hwaccel_for_testing();
}

TEST(MediaTools, ProbeFailuresCarryTheirReason) {
  TempDir tools;
  write_fake_ffmpeg(tools.path(), "none", tools / "log");
  testing::TestSettings settings({{"FFMPEG_BIN_DIR", tools.path().string()}, {"MEDIA_HWACCEL_PROBE_TIMEOUT_SECONDS", "1"}});
  const auto timeout = settings.media().hwaccel_probe_timeout;
  EXPECT_EQ(detail::probe_video_hwaccel_backend(tools / "ffmpeg", "cuda", timeout),
            std::make_pair(false, std::optional<std::string>("Device creation failed: -22.")));
  write_file(tools / "ffmpeg", "#!/bin/sh\nexec sleep 30\n");
  EXPECT_EQ(detail::probe_video_hwaccel_backend(tools / "ffmpeg", "cuda", timeout),
            std::make_pair(false, std::optional<std::string>("probe exceeded 1 seconds")));
  write_file(tools / "ffmpeg", "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(detail::probe_video_hwaccel_backend(tools / "ffmpeg", "cuda", timeout).second, "device initialization failed");
  EXPECT_FALSE(detail::probe_video_hwaccel_backend(tools / "missing", "cuda", timeout).first);
}

}  // namespace
}  // namespace corvane::media
