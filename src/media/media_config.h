// What the media inspection is told by whoever runs it: where the FFmpeg programs are, how long a
// probe or a decode may take, whether videos try a hardware decoder, and the sizes of the
// "media-check" pools and their batches. Read once from the settings (media_config_from); a plain
// value, copied freely and read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/settings.h"

namespace corvane::media {

struct MediaConfig {
  std::filesystem::path ffmpeg_bin_dir;             // FFMPEG_BIN_DIR
  std::chrono::seconds probe_timeout{30};           // MEDIA_PROBE_TIMEOUT_SECONDS
  std::chrono::seconds decode_timeout{1800};        // MEDIA_DECODE_TIMEOUT_SECONDS
  std::string video_hwaccel = "auto";               // MEDIA_VIDEO_HWACCEL
  std::chrono::seconds hwaccel_probe_timeout{3};    // MEDIA_HWACCEL_PROBE_TIMEOUT_SECONDS
  std::int64_t image_workers = 2;                   // MEDIA_IMAGE_WORKERS
  std::int64_t image_probe_workers = 2;             // MEDIA_IMAGE_PROBE_WORKERS
  std::int64_t image_probe_batch_size = 64;         // MEDIA_IMAGE_PROBE_BATCH_SIZE
  std::int64_t image_batch_size = 8;                // MEDIA_IMAGE_BATCH_SIZE
  std::int64_t av_probe_workers = 4;                // MEDIA_AV_PROBE_WORKERS
  std::int64_t av_workers = 2;                      // MEDIA_AV_WORKERS
  std::int64_t audio_batch_size = 64;               // MEDIA_AUDIO_BATCH_SIZE
};

MediaConfig media_config_from(const core::Settings& settings);

}  // namespace corvane::media
