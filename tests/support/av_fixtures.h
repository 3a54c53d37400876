// Media fixtures made by `ffmpeg` from its test sources: one small file of every media suffix,
// and the mislabelled and odd files the probes must see through. Each call starts one `ffmpeg`.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

// The system's ffmpeg and ffprobe, for fixtures and yardsticks.
std::filesystem::path system_ffmpeg();

// Writes a short clip to `path` in the format its suffix names (.wav .mp3 .flac .m4a .aac .ogg
// .mp4 .mov .avi .mkv .wmv, and the images .png .jpg .bmp .tif .gif .webp) with `seconds` of
// content; `audio_only` leaves the video stream out of containers that take both.
void write_av_fixture(const std::filesystem::path& path, double seconds = 0.5, bool audio_only = false);

// Runs ffmpeg with `args` (after "-v error -y"); throws with its standard error on failure.
void run_ffmpeg(const std::vector<std::string>& args);

}  // namespace corvane::testing
