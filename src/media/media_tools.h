// Where the FFmpeg programs come from and how they are started: `resolve_media_tool` looks only in
// FFMPEG_BIN_DIR (never the system search path), `media_process_command` gives every media child
// process its environment (the tool's folder first in PATH) and window option, and
// `resolve_video_hwaccel` decides once per process whether videos decode on a hardware device.
// Every function is safe from any thread; the hardware choice is computed once under a mutex.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process.h"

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

// The program `name` ("ffprobe", "ffmpeg") inside FFMPEG_BIN_DIR when it is a regular file there;
// throws MediaToolUnavailable otherwise.
std::filesystem::path resolve_media_tool(std::string_view name);

// A copy of our environment with PATH = the tool's folder, the path-list separator, the old PATH.
std::map<std::string, std::string> media_subprocess_env(const std::filesystem::path& tool_path);

// How every media child process is started: `args` after the tool, its environment, no window,
// both outputs captured.
core::ProcessCommand media_process_command(const std::filesystem::path& tool_path, std::vector<std::string> args);

// The hardware decoder to use for videos, probed on first use and cached for the process's life.
VideoHardwareAcceleration resolve_video_hwaccel();

namespace detail {
// Whether `backend` initialises with `ffmpeg`: (true, nullopt) or (false, why).
std::pair<bool, std::optional<std::string>> probe_video_hwaccel_backend(const std::filesystem::path& ffmpeg,
                                                                        std::string_view backend);
// Empties the cache so the next call probes again; tests only.
void reset_video_hwaccel_for_testing();
}  // namespace detail

}  // namespace corvane::media
