// Media verdicts kept between tasks: a file's probe and integrity record written as text and read
// back, and the fingerprint of everything besides the file's bytes that the record depends on (the
// FFmpeg programs' versions, the codec libraries' versions, this program's build, the media
// settings). A record is worth keeping only when it is a settled verdict: a record left "unknown"
// (a time-out, a missing tool, a cancelled decode) may come out otherwise next time.
//
// Thread-safe; media_tools_fingerprint starts two short child processes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "media/media_types.h"

namespace corvane::media {

// One text for the tools, libraries, program and settings of this process.
std::string media_tools_fingerprint();

bool is_settled_verdict(const MediaCheckResult& result);
// The record without its path, as compact JSON.
std::string media_verdict_to_text(const MediaCheckResult& result);
// The record `text` describes, for `path`; nullopt when the text is not one this program writes.
std::optional<MediaCheckResult> media_verdict_from_text(std::string_view text, const std::filesystem::path& path);

}  // namespace corvane::media
