/*
 * Decides each record's integrity outcome and hands it to `store`. Single records are dispatched
 * by format and modality to the DICOM, image or ffmpeg checks, while audio and video groups go to
 * `inspect_group`, which splits failing groups in halves. All ffmpeg work goes through
 * `run_av_decode`: it builds one command for its paths, runs it under the configured timeout and
 * cancellation, turns progress lines into fractions, and maps the exit status, timeout or error
 * text to an outcome. Videos try the hardware backend first and run again on the processor when it
 * fails, counting fallbacks in a process-wide atomic.
 */
#include "media/integrity.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "core/logging.h"
#include "core/stopwatch.h"
#include "core/text_util.h"
#include "media/dicom_codec.h"
#include "media/image_codec.h"
#include "media/unsupported_decoder.h"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;

// Running progress is capped below 1, so that 1.0 is reported only after a clean finish. A line at
// 12.5 s of a 10 s file gives 0.995, not 1.25.
constexpr double kMaxRunningFraction = 0.995;

std::shared_ptr<spdlog::logger> log() { return core::get_logger("corvane.media.integrity"); }

// Process-wide and atomic because decodes run on several worker threads at once. It is incremented
// only when a hardware decode falls back.
std::atomic<std::int64_t> cpu_fallbacks{0};

// Calls `progress` with `fraction`; an ordinary error of the callback is ignored, cancellation
// propagates.
void report(const DecodeProgress& progress, double fraction) {
  if (!progress) return;
  try {
    progress(fraction);
  } catch (const core::TaskCancellationRequested&) {
    throw;
  } catch (const std::exception&) {
  }
}

// ffmpeg's verdict from its error text: a missing decoder is no damage.
IntegrityOutcome failed_decode(std::string detail) {
  // Both outcomes keep the ffmpeg text as their detail.
  if (names_unsupported_decoder(detail)) return {IntegrityStatus::UNKNOWN, "media_decoder_unsupported", detail};
  return {IntegrityStatus::CORRUPTED, "media_decode_failed", std::move(detail)};
}

IntegrityOutcome decode_on_processor(const std::vector<fs::path>& paths, const MediaConfig& config,
                                     const core::CancellationCallback& cancel) {
  // No hardware backend, duration or progress is passed, so these decodes never report progress.
  return detail::run_av_decode(paths, config, std::nullopt, std::nullopt, {}, cancel);
}

// Decodes `group` as one; on "media_decode_failed" of several files, each half again.
void inspect_group(const std::vector<MediaCheckResult*>& group, const MediaConfig& config,
                   const DecodeProgress& progress, const core::CancellationCallback& cancel) {
  if (cancel) cancel();
  IntegrityOutcome outcome;
  // Only a lone video takes the hardware-first path and reports progress. Any other group, a lone
  // audio file included, is one processor decode of all its paths.
  if (group.size() == 1 && group.front()->actual_modality == "video") {
    outcome = detail::check_video_integrity_with_fallback(group.front()->path, config, group.front()->duration_seconds,
                                                          progress, cancel);
  } else {
    std::vector<fs::path> paths;
    for (const auto* result : group) paths.push_back(result->path);
    outcome = decode_on_processor(paths, config, cancel);
  }
  // Splitting happens only when a group of two or more files gets "media_decode_failed". Any other
  // code, such as a timeout, a missing tool or an unsupported decoder, is stored on every record
  // of the group. With three files and the third damaged: all three fail, file 0 passes alone,
  // files 1–2 fail, 1 passes, 2 fails, for five runs in all.
  if (outcome.status == IntegrityStatus::NORMAL || group.size() == 1 || outcome.code != "media_decode_failed") {
    for (auto* result : group) store(*result, outcome);
    return;
  }
  // For an odd size the second half is the larger one: five files split into 2 and 3.
  const auto half = group.begin() + static_cast<std::ptrdiff_t>(group.size() / 2);
  inspect_group({group.begin(), half}, config, progress, cancel);
  inspect_group({half, group.end()}, config, progress, cancel);
}

}  // namespace

std::int64_t video_cpu_fallback_count() { return cpu_fallbacks.load(); }

MediaCheckResult& check_media_integrity(MediaCheckResult& result, const MediaConfig& config,
                                        const core::CancellationCallback& cancel) {
  // Cancellation is checked once before any work starts; each check below also receives `cancel`.
  if (cancel) cancel();
  IntegrityOutcome outcome;
  const std::string& modality = result.modality();
  // The order matters. An unknown signature wins over every other test, and DICOM is matched by
  // format before the image modality, so it reaches its own decoder.
  if (result.format_issue_code == "media_signature_unknown") {
    outcome = {IntegrityStatus::UNKNOWN, "media_signature_unknown", result.format_detail};
  } else if (result.actual_format == "dicom") {
    outcome = check_dicom_integrity(result.path, config.decode_timeout, cancel);
  } else if (modality == "image") {
    outcome = check_image_integrity(result.path, cancel);
  } else if (modality == "video" && result.actual_modality == "video") {
    outcome = detail::check_video_integrity_with_fallback(result.path, config, result.duration_seconds, {}, cancel);
  } else if (modality == "video" || modality == "audio") {
    outcome = decode_on_processor({result.path}, config, cancel);
  } else {
    outcome = {IntegrityStatus::UNKNOWN, "media_modality_unknown", "unable to select a decoder for the detected file"};
  }
  store(result, outcome);
  return result;
}

void check_av_integrity_batch(const std::vector<MediaCheckResult*>& results, const MediaConfig& config,
                              const DecodeProgress& progress, const core::CancellationCallback& cancel) {
  if (!results.empty()) inspect_group(results, config, progress, cancel);
}

namespace detail {

std::optional<double> ffmpeg_progress_seconds(std::string_view line) {
  line = core::trim_ascii(line);
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = line.substr(0, eq);
  const std::string value(core::trim_ascii(line.substr(eq + 1)));
  if (key == "out_time_ms" || key == "out_time_us") {
    char* end = nullptr;
    const double us = std::strtod(value.c_str(), &end);
    if (value.empty() || end != value.c_str() + value.size()) return std::nullopt;
    return std::max(0.0, us / 1'000'000.0);
  }
  if (key != "out_time") return std::nullopt;
  // out_time is h:m:s with fractional seconds, so 01:02:03.5 gives 3600 + 120 + 3.5 = 3723.5. A
  // third colon stays in the seconds part, which then fails to parse.
  const auto first = value.find(':');
  const auto second = first == std::string::npos ? std::string::npos : value.find(':', first + 1);
  if (second == std::string::npos) return std::nullopt;
  const std::string parts[3] = {value.substr(0, first), value.substr(first + 1, second - first - 1),
                                value.substr(second + 1)};
  double numbers[3];
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    numbers[i] = std::strtod(parts[i].c_str(), &end);
    if (parts[i].empty() || end != parts[i].c_str() + parts[i].size()) return std::nullopt;
  }
  return std::max(0.0, numbers[0] * 3600 + numbers[1] * 60 + numbers[2]);
}

IntegrityOutcome run_av_decode(const std::vector<fs::path>& paths, const MediaConfig& config,
                               const std::optional<std::string>& hwaccel,
                               std::optional<double> duration_seconds, const DecodeProgress& progress,
                               const core::CancellationCallback& cancel) {
  // An empty path list counts as normal without starting ffmpeg.
  if (paths.empty()) return IntegrityOutcome::normal();
  fs::path ffmpeg;
  try {
    ffmpeg = resolve_media_tool(config.ffmpeg_bin_dir, "ffmpeg");
  } catch (const MediaToolUnavailable& e) {
    return {IntegrityStatus::UNKNOWN, "media_tool_missing", e.what()};
  }
  // -xerror and -err_detect explode make decoder errors fatal instead of concealed. -v error keeps
  // stderr empty on a clean run, which the success check below relies on.
  std::vector<std::string> args{"-nostdin", "-v", "error", "-xerror", "-err_detect", "explode"};
  for (const auto& path : paths) {
    // -hwaccel is an input option, so it is repeated before each -i it applies to.
    if (hwaccel) args.insert(args.end(), {"-hwaccel", *hwaccel});
    args.insert(args.end(), {"-i", path.string()});
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The trailing '?' makes each map optional, so an input with no video or no audio stream is
    // not an error. Inputs are numbered in -i order.
    args.insert(args.end(), {"-map", std::to_string(i) + ":v?", "-map", std::to_string(i) + ":a?"});
  }
  // Progress needs both a callback and a positive duration, because each fraction is seconds
  // decoded divided by that duration.
  const bool with_progress = progress && duration_seconds && *duration_seconds > 0;
  if (with_progress) args.insert(args.end(), {"-progress", "pipe:1", "-stats_period", "0.5"});
  args.insert(args.end(), {"-f", "null", "-"});

  const auto seconds = config.decode_timeout.count();
  core::ProcessLimits limits;
  limits.timeout = config.decode_timeout;
  limits.cancel = cancel;
  limits.terminate_wait = std::chrono::milliseconds(500);
  limits.kill_wait = std::chrono::seconds(1);
  double latest = 0;
  // Values at or below the last one are dropped, so reported fractions never decrease: lines at 5,
  // 2 and 8 s of a 10 s file report 0.5 and 0.8.
  limits.on_stdout_line = [&](std::string_view line) {
    if (!with_progress) return;
    const auto value = ffmpeg_progress_seconds(line);
    if (!value || *value <= latest) return;
    latest = *value;
    report(progress, std::min(latest / *duration_seconds, kMaxRunningFraction));
  };
  core::ProcessOutcome outcome;
  try {
    outcome = core::run_process(media_process_command(ffmpeg, std::move(args)), limits);
  } catch (const std::system_error& e) {
    // A process that could not be run says nothing about the file, so the result is UNKNOWN rather
    // than CORRUPTED.
    return {IntegrityStatus::UNKNOWN, "media_decode_process_failed", clean_error_detail_many(e.what(), paths)};
  }
  if (outcome.timed_out)
    return {IntegrityStatus::UNKNOWN, "media_decode_timeout",
            "full decode exceeded " + std::to_string(seconds) + " seconds"};
  // clean_error_detail_many receives the paths; the tests expect no fixture directory path in the
  // stored detail.
  const std::string detail = clean_error_detail_many(core::utf8_with_replacement(outcome.err), paths);
  // ffmpeg ends some decodes of damaged files with status 0 after printing the error (a file cut
  // short, timestamps out of order); with "-v error" a clean decode prints nothing, so error text
  // fails the decode as a non-zero status does.
  if (outcome.succeeded() && detail.empty()) {
    report(progress, 1.0);
    return IntegrityOutcome::normal();
  }
  // When stderr is empty but the run still failed, for instance when a signal killed ffmpeg, this
  // fixed detail stands in.
  return failed_decode(detail.empty() ? "ffmpeg full decode failed" : detail);
}

IntegrityOutcome check_video_integrity_with_fallback(const fs::path& path, const MediaConfig& config,
                                                     std::optional<double> duration_seconds,
                                                     const DecodeProgress& progress,
                                                     const core::CancellationCallback& cancel) {
  const auto hwaccel = resolve_video_hwaccel(config);
  // With no backend, only the processor decode runs.
  if (!hwaccel.enabled()) return run_av_decode({path}, config, std::nullopt, duration_seconds, progress, cancel);
  const core::Stopwatch stopwatch;
  const auto hardware = run_av_decode({path}, config, hwaccel.backend, duration_seconds, progress, cancel);
  // Any non-normal hardware result, timeouts and decode errors alike, is dropped, and the file is
  // decoded again on the processor, whose outcome is returned. A slow file can therefore take up
  // to two timeouts.
  if (hardware.status == IntegrityStatus::NORMAL) {
    log()->info("video GPU full decode completed backend={} elapsed_seconds={:.3f}", *hwaccel.backend,
                stopwatch.seconds());
    return IntegrityOutcome::normal();
  }
  // Pre-increment yields the new total for the log line.
  const auto count = ++cpu_fallbacks;
  log()->info("video GPU full decode failed backend={} elapsed_seconds={:.3f} code={} cpu_fallback_count={}",
              *hwaccel.backend, stopwatch.seconds(), hardware.code.value_or(""), count);
  return run_av_decode({path}, config, std::nullopt, duration_seconds, progress, cancel);
}

}  // namespace detail

}  // namespace corvane::media
