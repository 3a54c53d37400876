// Where the FFmpeg programs come from and how they are started: `resolve_media_tool` looks only in
// the folder it is given (FFMPEG_BIN_DIR, never the system search path), `media_process_command` gives every media child
// process its environment (the tool's folder first in PATH) and window option, and
// `resolve_video_hwaccel` decides once per process (and media configuration) whether videos decode on
// a hardware device.
// `media_tool_identity` names a program by its file alone, without starting it, and
// `media_tool_version_line` asks a program for its version (one short child process).
// Every function is safe from any thread; each hardware choice is computed once under a mutex.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process.h"
#include "media/media_config.h"

namespace corvane::media {

// A media program is missing: "required media tool is unavailable: {filename}".
class MediaToolUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct VideoHardwareAcceleration {
  std::optional<std::string> backend;  // FFmpeg hardware device type; nullopt: the processor
  bool enabled() const { return backend.has_value(); }
};

inline constexpr std::array<std::string_view, 6> VIDEO_HWACCEL_BACKENDS = {"cuda",    "qsv",     "amf",
                                                                            "d3d11va", "d3d12va", "dxva2"};

// The program `name` ("ffprobe", "ffmpeg") inside `tool_dir` (FFMPEG_BIN_DIR) when it is a regular
// file there; throws MediaToolUnavailable otherwise.
std::filesystem::path resolve_media_tool(const std::filesystem::path& tool_dir, std::string_view name);

// Which program file a tool is, in which state: the file `resolve_media_tool` finds with its
// symbolic links resolved, and that file's status. A program replaced, rebuilt or linked elsewhere
// has another identity. Times in nanoseconds since the epoch.
struct MediaToolIdentity {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const MediaToolIdentity&, const MediaToolIdentity&) = default;
};

// The identity of the program `name` ("ffprobe", "ffmpeg"), read from the file system only;
// nullopt when resolve_media_tool finds no such program.
std::optional<MediaToolIdentity> media_tool_identity(const std::filesystem::path& tool_dir, std::string_view name);

// The first line of what `tool -version` prints (such as "ffprobe version 5.1.6-0+deb12u1
// Copyright ..."); nullopt when the program cannot be started, fails, prints nothing or takes
// longer than 10 seconds.
std::optional<std::string> media_tool_version_line(const std::filesystem::path& tool);

// A copy of our environment with PATH = the tool's folder, the path-list separator, the old PATH.
std::map<std::string, std::string> media_subprocess_env(const std::filesystem::path& tool_path);

// How every media child process is started: `args` after the tool, its environment, no window,
// both outputs captured.
core::ProcessCommand media_process_command(const std::filesystem::path& tool_path, std::vector<std::string> args);

// The hardware decoder to use for videos with `config`'s ffmpeg and MEDIA_VIDEO_HWACCEL choice,
// probed on first use and cached for the process's life. With "auto" on a machine that shows no
// video device (no render node, no NVIDIA device), the processor is chosen without a probe.
VideoHardwareAcceleration resolve_video_hwaccel(const MediaConfig& config);

namespace detail {
// Whether `backend` initialises with `ffmpeg` within `timeout`: (true, nullopt) or (false, why).
std::pair<bool, std::optional<std::string>> probe_video_hwaccel_backend(const std::filesystem::path& ffmpeg,
                                                                        std::string_view backend,
                                                                        std::chrono::seconds timeout);
// Empties the cache so the next call probes again, looking for video devices in `devices`; tests only.
void reset_video_hwaccel_for_testing(const std::filesystem::path& devices = "/dev");
}  // namespace detail

}  // namespace corvane::media
