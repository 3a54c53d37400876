// Format probes: what one file really contains and whether that agrees with its suffix. Cheapest
// first: one read of the first 376 bytes for well-known signatures, then header-only parsing by
// the DICOM reader and the image decoder, and only then `ffprobe` as a child process. Every
// expected failure is a verdict in the returned record, never an error; unexpected errors
// propagate (the inspection context records them). Stateless and safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/cancellation.h"
#include "core/json_writer.h"
#include "media/media_config.h"
#include "media/media_types.h"

namespace corvane::media {

inline constexpr std::size_t kMediaHeaderBytes = 376;

// For a file with a media suffix. `cancel` is polled while `ffprobe` or the DICOM header read
// runs; when it throws, the child is stopped and the error propagates.
MediaCheckResult probe_media_format(const std::filesystem::path& path, const MediaConfig& config,
                                    const core::CancellationCallback& cancel = {});
// For a file with any other suffix taken in as a possible media file: signatures only, and
// `ffprobe` only for a recognised container signature.
MediaCheckResult probe_unknown_media_candidate(const std::filesystem::path& path, const MediaConfig& config,
                                               const core::CancellationCallback& cancel = {});

namespace detail {

// The first 376 bytes (fewer for a shorter file); nullopt when the file cannot be read.
std::optional<std::string> read_media_header(const std::filesystem::path& path);
// Signature name ("wav", "flac", "mp3", "aac") of audio recognised from the header.
std::optional<std::string> fast_audio_signature(std::string_view header);
// Signature name ("jpeg", "png", "gif", "bmp", "tiff", "webp", "jpeg2000", "heif", "avif"), or
// "dicom" for the DICM marker.
std::optional<std::string> fast_image_signature(std::string_view header);
bool looks_like_av_container(std::string_view header);
// Positive duration of the format, else the largest positive stream duration.
std::optional<double> duration_from_probe(const core::Json& payload);
// (payload, error code, detail) of one `ffprobe` run.
struct FfprobeAnswer {
  std::optional<core::Json> payload;
  std::optional<std::string> code;
  std::optional<std::string> detail;
};
FfprobeAnswer run_ffprobe(const std::filesystem::path& path, const MediaConfig& config,
                          const core::CancellationCallback& cancel = {});
// The common verdict step: PASS, or MISMATCH with the mismatch detail.
void set_detected_format(MediaCheckResult& result, const std::string& modality, const std::string& format,
                         const std::set<std::string>& aliases, std::vector<std::string> stream_types = {});

}  // namespace detail

}  // namespace corvane::media
