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

// Whitespace in the Unicode sense: ASCII whitespace, the information separators U+001C…U+001F
// and the Unicode space characters (U+0085, U+00A0, U+1680, U+2000…U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);
// Removes such whitespace at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);
// Decodes the code point starting at `i` and sets `len` to its length in bytes; a byte that does
// not start a complete sequence decodes as itself with length 1.
char32_t decode_utf8_at(std::string_view text, std::size_t i, std::size_t& len);
// Number of code points in valid UTF-8 text (bytes that do not continue a sequence).
std::size_t utf8_code_point_count(std::string_view text);
// The first `max_chars` code points of UTF-8 text (all of it when it is shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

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
// Text that may not be UTF-8, made printable and unambiguous: every byte that breaks UTF-8 as
// "\xNN" (lower-case hexadecimal), a backslash doubled, everything else kept ("a\xffb.txt").
std::string escape_invalid_utf8(std::string_view text);

// Text as UTF-8 with each offending byte (see find_utf8_error) replaced by U+FFFD; valid text comes
// back unchanged. For output of other programs.
std::string utf8_with_replacement(std::string_view text);

}  // namespace corvane::core
