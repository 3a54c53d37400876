// Media verdicts kept between tasks: a file's probe and integrity record written as text and read
// back, and the fingerprint of everything besides the file's bytes that the record depends on: the
// codec libraries' versions, this program's build and the media settings for every record, and the
// FFmpeg programs (which files they are, and their versions) for the records that ffprobe or
// ffmpeg had a hand in. A record is worth keeping only when it is a settled verdict: a record left
// "unknown" (a time-out, a missing tool, a cancelled decode) may come out otherwise next time.
//
// Thread-safe. Nothing here starts a program but the version lookup a caller hands to
// media_tools_fingerprint.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "media/media_tools.h"
#include "media/media_types.h"

namespace corvane::media {

// One text for the libraries, program build and the media settings in `config`.
std::string media_verdict_fingerprint(const MediaConfig& config);

// Answers the version line of the program with this identity (by asking it, or from what an
// earlier ask kept), or nullopt when it cannot tell.
using MediaToolVersionLookup = std::function<std::optional<std::string>(const MediaToolIdentity&)>;

// One text for the FFmpeg programs in `tool_dir` as they are now: for each, its version line and its
// identity, or that it is missing. Starts a program only through `version_of`.
std::string media_tools_fingerprint(const std::filesystem::path& tool_dir, const MediaToolVersionLookup& version_of);

// Whether ffprobe or ffmpeg had a hand in the record's verdicts. Images are identified and decoded
// in process (signatures, image codecs, DICOM reader); a record whose stream kinds came from
// ffprobe, or that ffprobe found without streams, or that is not judged an image, was not.
bool verdict_uses_media_tools(const MediaCheckResult& result);

// Whether the record would come out the same from the same bytes in the same context: no verdict
// is left "unknown" but the one of a file without any media signature.
bool is_settled_verdict(const MediaCheckResult& result);
// The record without its path, as compact JSON.
std::string media_verdict_to_text(const MediaCheckResult& result);
// The record `text` describes, for `path`; nullopt when the text is not one this program writes.
std::optional<MediaCheckResult> media_verdict_from_text(std::string_view text, const std::filesystem::path& path);

}  // namespace corvane::media
