// Integrity checks: each file's whole content decoded to tell damaged files from sound ones.
// Images and DICOM files are decoded in this process (image_codec, dicom_codec); audio and video
// by `ffmpeg` decoding into a null output, many audio files per process, each video alone (first
// on the hardware decoder when one was found, then on the processor when that fails). A failing
// group is split in halves until the damaged files are isolated. The checks only write the
// integrity fields of the records they are given.
//
// Called from several worker threads at once, each on its own records. Cancellation always
// propagates, after any running `ffmpeg` has been stopped.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/cancellation.h"
#include "media/media_config.h"
#include "media/media_tools.h"
#include "media/media_types.h"

namespace corvane::media {

// Fraction (0 to 1) of a file decoded so far.
using DecodeProgress = std::function<void(double fraction)>;

// Single-file dispatch for images (DICOM included) and any file sent alone.
MediaCheckResult& check_media_integrity(MediaCheckResult& result, const MediaConfig& config,
                                        const core::CancellationCallback& cancel = {});
// Audio and video records decoded as one group (a lone video with progress).
void check_av_integrity_batch(const std::vector<MediaCheckResult*>& results, const MediaConfig& config,
                              const DecodeProgress& progress = {}, const core::CancellationCallback& cancel = {});

// Video decodes that fell back from the hardware decoder to the processor in this process.
std::int64_t video_cpu_fallback_count();

namespace detail {

// One `ffmpeg` run over `paths`: the outcome for all of them together.
IntegrityOutcome run_av_decode(const std::vector<std::filesystem::path>& paths, const MediaConfig& config,
                               const std::optional<std::string>& hwaccel = std::nullopt,
                               std::optional<double> duration_seconds = std::nullopt,
                               const DecodeProgress& progress = {}, const core::CancellationCallback& cancel = {});
// Seconds of media decoded, from one line of ffmpeg's progress stream ("key=value").
std::optional<double> ffmpeg_progress_seconds(std::string_view line);
// One video: hardware decode first when a backend was found, the processor's verdict otherwise.
IntegrityOutcome check_video_integrity_with_fallback(const std::filesystem::path& path, const MediaConfig& config,
                                                     std::optional<double> duration_seconds,
                                                     const DecodeProgress& progress,
                                                     const core::CancellationCallback& cancel);

}  // namespace detail

}  // namespace corvane::media
