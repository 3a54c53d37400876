/*
 * Byte-level helpers for text that should be UTF-8 but may not be: whitespace cleanup and
 * trimming, ASCII case mapping, code-point counting and cutting, file-name extensions, and
 * validation. find_utf8_error is the one strict validator. utf8_with_replacement and
 * escape_invalid_utf8 call it in a loop: each time they emit the valid prefix, handle the single
 * offending byte and resume right after it. The other UTF-8 helpers only classify bytes by their
 * top bits and reject nothing.
 */
#include "core/text_util.h"

namespace corvane::core {
namespace {

// Covers tab through carriage return, the blank and the separators 0x1C–0x1F; no byte of 0x80 or
// above counts, so multi-byte spaces such as U+00A0 are kept.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

}  // namespace

std::string clean_detail(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(text.size() < 4 * max_chars ? text.size() : 4 * max_chars);
  std::size_t chars = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_space(c)) {
      // Whitespace only marks a blank as owed. Leading whitespace owes none because nothing has
      // been written yet, and a trailing run is dropped because no later character pays it.
      pending_space = !out.empty();
      ++i;
      continue;
    }
    if (pending_space) {
      // The owed blank counts as a character: with max_chars 3, "ab   cd" keeps "ab" and the
      // blank, then stops before "c".
      if (chars == max_chars) break;
      out.push_back(' ');
      ++chars;
      pending_space = false;
    }
    if (chars == max_chars) break;
    // The length comes from the lead byte alone and the continuation bytes are not checked; a
    // stray continuation byte counts as one character.
    std::size_t len = 1;
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    if (i + len > text.size()) len = text.size() - i;
    out.append(text.substr(i, len));
    ++chars;
    i += len;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Precondition: i < text.size(). The length comes from the lead byte's high bits. An invalid lead
// byte, a sequence running past the end, or a non-continuation byte inside the sequence yields the
// lead byte itself with len 1.
char32_t decode_utf8_at(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
  if (i + n > text.size()) n = 1;
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1FU) : n == 3 ? (b0 & 0x0FU) : (b0 & 0x07U);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0U) != 0x80U) {
      len = 1;
      return b0;
    }
    c = (c << 6) | (b & 0x3FU);
  }
  len = n;
  return c;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!is_unicode_space(decode_utf8_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;  // back up to the first byte of the last code point
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0U) == 0x80U) --start;
    std::size_t len = 1;
    const char32_t c = decode_utf8_at(text, start, len);
    // Stops when the last sequence is not whitespace or does not decode to exactly the bytes up to
    // end; text ending in E3 80 80 (U+3000) backs up to E3, decodes three bytes and drops them.
    if (start + len != end || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t utf8_code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) {
      // Returns at the lead byte of code point max_chars + 1, so the continuation bytes of the
      // last kept code point stay attached; max_chars 0 gives an empty view.
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::string_view name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::optional<Utf8Error> find_utf8_error(std::string_view text) {
  const auto error = [&](std::size_t offset, const char* reason) {
    return Utf8Error{offset, static_cast<unsigned char>(text[offset]), reason};
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t follow = 0;
    // lo and hi bound only the first continuation byte. E0 and F0 raise the floor against overlong
    // forms, ED lowers the ceiling to exclude surrogates, and F4 lowers it to stay within
    // U+10FFFF. C0, C1 and F5–FF reach the invalid-start branch.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return error(i, "invalid start byte");
    }
    for (std::size_t k = 1; k <= follow; ++k) {
      if (i + k >= text.size()) return error(i, "unexpected end of data");
      const auto b = static_cast<unsigned char>(text[i + k]);
      const unsigned char low = k == 1 ? lo : 0x80;
      const unsigned char high = k == 1 ? hi : 0xBF;
      if (b < low || b > high) return error(i, "invalid continuation byte");
    }
    i += follow + 1;
  }
  return std::nullopt;
}

std::string utf8_with_replacement(std::string_view text) {
  std::string out;
  for (;;) {
    const auto error = find_utf8_error(text);
    if (!error) break;
    // Only the reported lead byte is consumed, so its continuation bytes are scanned again as
    // fresh input: E2 82 at the end gives E2 as cut off and 82 as an invalid start, which makes
    // two U+FFFD.
    out.append(text.substr(0, error->offset));
    out.append("\xEF\xBF\xBD");
    text.remove_prefix(error->offset + 1);
  }
  if (out.empty()) return std::string(text);
  out.append(text);
  return out;
}

std::string escape_invalid_utf8(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto append_valid = [&out](std::string_view valid) {
    for (const char c : valid) {
      // Doubling backslashes keeps a literal "\x" in the input distinct from an escaped byte.
      if (c == '\\') out += '\\';
      out += c;
    }
  };
  while (!text.empty()) {
    const std::optional<Utf8Error> error = find_utf8_error(text);
    if (!error) {
      append_valid(text);
      break;
    }
    append_valid(text.substr(0, error->offset));
    out += "\\x";
    out += kHex[error->byte >> 4];
    out += kHex[error->byte & 0x0F];
    text.remove_prefix(error->offset + 1);
  }
  return out;
}

std::string describe(const Utf8Error& error) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string hex = {'0', 'x', kHex[error.byte >> 4], kHex[error.byte & 0x0F]};
  return "cannot decode byte " + hex + " at offset " + std::to_string(error.offset) + " (" + error.reason + ")";
}

}  // namespace corvane::core
