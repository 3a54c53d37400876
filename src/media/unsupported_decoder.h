// Tells a missing decoder from damaged content: the media checks ask it whether a cleaned error
// text names a decoder, codec or dependency that is not available, in which case the file is
// "unknown" rather than "corrupted". Pure function; thread-safe.
#pragma once

#include <string_view>

namespace corvane::media {

// The pattern searched, case-insensitively, anywhere in a cleaned error detail.
inline constexpr std::string_view kUnsupportedDecoderPattern =
    "decoder .* not found|unknown decoder|unsupported codec|not implemented|no decoder|"
    "no pixel data decoders|missing dependenc|does not support";

// True when `cleaned_detail` contains a match of kUnsupportedDecoderPattern, in any letter case.
bool names_unsupported_decoder(std::string_view cleaned_detail);

}  // namespace corvane::media
