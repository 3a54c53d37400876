/*
 * Finds FFmpeg programs only in a given folder and starts them as child processes with that folder
 * first in PATH. It also identifies a program by its canonical file and file status, reads its
 * version line, and picks the video hardware decoder. That choice is shared across the process:
 * resolve_video_hwaccel holds hwaccel_mutex and looks up the (tool folder, setting) key in
 * hwaccel_choices. Only on a miss does it run choose_hwaccel, which resolves ffmpeg, looks for a
 * video device under device_dir and probes backends one by one. reset_video_hwaccel_for_testing
 * clears that cache and repoints device_dir under the same mutex.
 */
#include "media/media_tools.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/logging.h"
#include "core/platform/file_status.h"
#include "core/text_util.h"

namespace corvane::media {
namespace {

// Upper limit, passed to clean_detail, on the length of a probe failure reason.
constexpr std::size_t kProbeDetailChars = 300;

#ifdef _WIN32
// Appended to the tool name, so on Windows "ffmpeg" resolves to "ffmpeg.exe".
constexpr const char* kExecutableSuffix = ".exe";
// Goes between the tool folder and the old PATH in media_subprocess_env.
constexpr char kPathListSeparator = ';';
#else
constexpr const char* kExecutableSuffix = "";
constexpr char kPathListSeparator = ':';
#endif

std::shared_ptr<spdlog::logger> log() { return core::get_logger("corvane.media.media_tools"); }

std::mutex hwaccel_mutex;  // guards hwaccel_choices and device_dir
// The choice made for each (tool folder, MEDIA_VIDEO_HWACCEL) pair met so far.
std::map<std::pair<std::filesystem::path, std::string>, VideoHardwareAcceleration> hwaccel_choices;
// The folder has_video_device searches. It is read only inside choose_hwaccel, which runs under
// hwaccel_mutex, and the test reset replaces it.
std::filesystem::path device_dir = "/dev";

// Whether the machine shows a device a hardware decoder could open: a render node of the kernel's
// graphics drivers (VA-API, QSV, AMF) or NVIDIA's control device (CUDA). Without one every probe
// would fail, each after starting ffmpeg. Windows shows its devices otherwise: there, always true.
bool has_video_device() {
#ifdef _WIN32
  return true;
#else
  std::error_code ec;
  // The error_code overloads mean an unreadable or missing device folder gives false rather than
  // an exception.
  if (std::filesystem::exists(device_dir / "nvidiactl", ec)) return true;
  // A missing dri folder sets ec, so the loop body never runs. Only a name starting with "renderD"
  // counts: dri/renderD128 gives true, while dri/card0 alone gives false.
  for (std::filesystem::directory_iterator it(device_dir / "dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
#endif
}

// The checks run in this order: "off" returns the processor without even resolving ffmpeg; a
// missing ffmpeg returns the processor; only then are backends tried. This function is called only
// from resolve_video_hwaccel, with the mutex held.
VideoHardwareAcceleration choose_hwaccel(const MediaConfig& config) {
  if (config.video_hwaccel == "off") {
    log()->info("video hardware decoding disabled; using CPU");
    return VideoHardwareAcceleration{};
  }
  std::filesystem::path ffmpeg;
  try {
    ffmpeg = resolve_media_tool(config.ffmpeg_bin_dir, "ffmpeg");
  } catch (const MediaToolUnavailable& e) {
    log()->warn("video hardware device probe skipped: {}", e.what());
    return VideoHardwareAcceleration{};
  }
  // With "auto", backends are tried in the order of VIDEO_HWACCEL_BACKENDS and the first that
  // initialises wins. Any other value is used as the only backend name, unchanged.
  std::vector<std::string_view> candidates(VIDEO_HWACCEL_BACKENDS.begin(), VIDEO_HWACCEL_BACKENDS.end());
  if (config.video_hwaccel != "auto") candidates = {config.video_hwaccel};
  // Left to itself ("auto") on a machine without a video device, no backend can initialise: each
  // fails without a start of ffmpeg. A backend named in the setting is always tried.
  if (config.video_hwaccel == "auto" && !has_video_device()) {
    for (const auto backend : candidates)
      log()->info("video hardware device probe failed backend={} reason={}", backend,
                  "no video device on this machine");
    log()->info("no usable video hardware device found; using CPU");
    return VideoHardwareAcceleration{};
  }
  // Probes run one after another, each bounded by hwaccel_probe_timeout. With "auto" and no
  // working backend, all six run, so the worst case is six timeouts.
  for (const auto backend : candidates) {
    const auto [available, detail] =
        detail::probe_video_hwaccel_backend(ffmpeg, backend, config.hwaccel_probe_timeout);
    if (available) {
      log()->info("video hardware decoding selected backend={}", backend);
      return VideoHardwareAcceleration{std::string(backend)};
    }
    log()->info("video hardware device probe failed backend={} reason={}", backend, detail.value_or(""));
  }
  log()->info("no usable video hardware device found; using CPU");
  return VideoHardwareAcceleration{};
}

}  // namespace

// No search path is consulted. The file must be a regular file, which follows symbolic links; a
// directory with the tool's name fails. A status error also fails, through ec.
std::filesystem::path resolve_media_tool(const std::filesystem::path& tool_dir, std::string_view name) {
  const std::string file_name = std::string(name) + kExecutableSuffix;
  const auto path = tool_dir / file_name;
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return path;
  throw MediaToolUnavailable("required media tool is unavailable: " + file_name);
}

// The identity comes only from the file system; any failure to resolve, canonicalise or stat gives
// nullopt rather than an exception.
std::optional<MediaToolIdentity> media_tool_identity(const std::filesystem::path& tool_dir, std::string_view name) {
  std::filesystem::path tool;
  try {
    tool = resolve_media_tool(tool_dir, name);
  } catch (const MediaToolUnavailable&) {
    return std::nullopt;
  }
  std::error_code ec;
  MediaToolIdentity identity;
  // canonical resolves symbolic links, so a link named ffprobe is identified by the program file
  // it points to.
  identity.path = std::filesystem::canonical(tool, ec);
  if (ec) return std::nullopt;
  const auto status = core::platform::file_status(identity.path);
  if (!status) return std::nullopt;
  identity.device = status->device;
  identity.inode = status->file_number;
  identity.size = status->size;
  identity.mtime_ns = status->modified_ns;
  identity.ctime_ns = status->status_changed_ns;
  return identity;
}

std::optional<std::string> media_tool_version_line(const std::filesystem::path& tool) {
  core::ProcessLimits limits;
  // A program that hangs is stopped after ten seconds, which counts as a failure.
  limits.timeout = std::chrono::seconds(10);
  try {
    const auto outcome = core::run_process(media_process_command(tool, {"-version"}), limits);
    if (!outcome.succeeded()) return std::nullopt;
    // When there is no newline, find returns npos and the whole output is kept.
    std::string line = outcome.out.substr(0, outcome.out.find('\n'));
    // Drops the carriage return of a CRLF line ending.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The tool's folder comes first, so programs the tool starts by name are found beside it. Example:
// tool /opt/ff/ffmpeg with PATH /usr/bin gives "/opt/ff:/usr/bin". Without a PATH the result ends
// in the separator.
std::map<std::string, std::string> media_subprocess_env(const std::filesystem::path& tool_path) {
  auto env = core::current_environment();
  const auto old = env.find("PATH");
  const std::string previous = old == env.end() ? std::string() : old->second;
  env["PATH"] = tool_path.parent_path().string() + kPathListSeparator + previous;
  return env;
}

// `args` is taken by value so each argument can be moved into argv after the tool path.
core::ProcessCommand media_process_command(const std::filesystem::path& tool_path, std::vector<std::string> args) {
  core::ProcessCommand command;
  command.argv.reserve(args.size() + 1);
  command.argv.push_back(tool_path.string());
  for (auto& arg : args) command.argv.push_back(std::move(arg));
  command.environment = media_subprocess_env(tool_path);
  command.no_window = true;
  return command;
}

// The lock is held across the whole choose_hwaccel call, probes included. Concurrent first callers
// therefore wait and then read the cached entry, and one probe sequence runs per key. A different
// folder or setting is a new key and is probed again.
VideoHardwareAcceleration resolve_video_hwaccel(const MediaConfig& config) {
  std::lock_guard lock(hwaccel_mutex);
  const auto key = std::pair{config.ffmpeg_bin_dir, config.video_hwaccel};
  if (const auto cached = hwaccel_choices.find(key); cached != hwaccel_choices.end()) return cached->second;
  // choose_hwaccel runs before emplace, and emplace inserts, because the lookup above found no
  // entry for this key.
  return hwaccel_choices.emplace(key, choose_hwaccel(config)).first->second;
}

namespace detail {

// Asks ffmpeg to initialise device "backend=hw" and push one frame of a 16x16 null source into the
// null muxer. A successful run means the backend works.
std::pair<bool, std::optional<std::string>> probe_video_hwaccel_backend(const std::filesystem::path& ffmpeg,
                                                                        std::string_view backend,
                                                                        std::chrono::seconds timeout) {
  const auto seconds = timeout.count();
  core::ProcessLimits limits;
  limits.timeout = timeout;
  try {
    const auto outcome = core::run_process(
        media_process_command(ffmpeg, {"-nostdin", "-hide_banner", "-loglevel", "error", "-init_hw_device",
                                    std::string(backend) + "=hw", "-f", "lavfi", "-i", "nullsrc=s=16x16:d=0.01",
                                    "-frames:v", "1", "-f", "null", "-"}),
        limits);
    // The timeout is checked before success, so a run that was cut short is reported with the time
    // limit as its reason.
    if (outcome.timed_out) return {false, "probe exceeded " + std::to_string(seconds) + " seconds"};
    if (outcome.succeeded()) return {true, std::nullopt};
    // Invalid UTF-8 in stderr is replaced, so the reason can be logged as text. Empty stderr
    // becomes a generic reason.
    const std::string err = core::utf8_with_replacement(outcome.err);
    return {false, core::clean_detail(err.empty() ? "device initialization failed" : err, kProbeDetailChars)};
  } catch (const std::system_error& e) {
    return {false, core::clean_detail(e.what(), kProbeDetailChars)};
  }
}

// Runs under the same mutex as resolve_video_hwaccel, so it never interleaves with a probe
// sequence.
void reset_video_hwaccel_for_testing(const std::filesystem::path& devices) {
  std::lock_guard lock(hwaccel_mutex);
  hwaccel_choices.clear();
  device_dir = devices;
}

}  // namespace detail

}  // namespace corvane::media
