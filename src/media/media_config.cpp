/*
 * Builds a MediaConfig from the loaded settings field by field, turning each timeout given as
 * whole seconds into std::chrono::seconds. Nothing is checked here; the inspection context raises
 * pool and batch sizes below one to one.
 */
#include "media/media_config.h"

namespace corvane::media {

MediaConfig media_config_from(const core::Settings& s) {
  MediaConfig config;
  config.ffmpeg_bin_dir = s.FFMPEG_BIN_DIR;
  config.probe_timeout = std::chrono::seconds(s.MEDIA_PROBE_TIMEOUT_SECONDS);
  config.decode_timeout = std::chrono::seconds(s.MEDIA_DECODE_TIMEOUT_SECONDS);
  config.video_hwaccel = s.MEDIA_VIDEO_HWACCEL;
  config.hwaccel_probe_timeout = std::chrono::seconds(s.MEDIA_HWACCEL_PROBE_TIMEOUT_SECONDS);
  config.image_workers = s.MEDIA_IMAGE_WORKERS;
  config.image_probe_workers = s.MEDIA_IMAGE_PROBE_WORKERS;
  config.image_probe_batch_size = s.MEDIA_IMAGE_PROBE_BATCH_SIZE;
  config.image_batch_size = s.MEDIA_IMAGE_BATCH_SIZE;
  config.av_probe_workers = s.MEDIA_AV_PROBE_WORKERS;
  config.av_workers = s.MEDIA_AV_WORKERS;
  config.audio_batch_size = s.MEDIA_AUDIO_BATCH_SIZE;
  return config;
}

}  // namespace corvane::media
