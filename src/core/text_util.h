// Small text helpers shared across the program. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

// Replaces every run of whitespace (line breaks included) by one blank, trims both ends and cuts
// the result to its first `max_chars` characters (UTF-8 code points, never a split sequence).
std::string clean_detail(std::string_view text, std::size_t max_chars);

// Lower-cases ASCII letters; other bytes are kept.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Removes ASCII whitespace at both ends.
std::string_view trim_ascii(std::string_view text);

// The extension of a file name: the text from its last dot when that dot is neither the name's
// first nor its last character, else empty. The case is kept.
std::string_view name_extension(std::string_view name);

// Where and why text stops being well-formed UTF-8 (overlong forms, surrogates and values above
// U+10FFFF are errors, as is a sequence cut off by the end of the text).
struct Utf8Error {
  std::size_t offset = 0;  // of the first byte of the offending sequence
  unsigned char byte = 0;  // that byte
  const char* reason = "";  // "invalid start byte", "invalid continuation byte", "unexpected end of data"
};
std::optional<Utf8Error> find_utf8_error(std::string_view text);
// "cannot decode byte 0xff at offset 7 (invalid start byte)"
std::string describe(const Utf8Error& error);

}  // namespace corvane::core
