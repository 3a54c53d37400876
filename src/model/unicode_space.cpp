/*
 * Matches UTF-8 byte patterns directly, without decoding code points; strip_unicode_space applies
 * that test from both ends of a view.
 */
#include "model/unicode_space.h"

namespace corvane::model {

std::size_t unicode_space_length_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // One-byte blanks: space, 0x09-0x0D and 0x1C-0x1F.
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D) || (b0 >= 0x1C && b0 <= 0x1F)) return 1;
  // Lead bytes outside this range start none of the accepted characters; a lead byte with no byte
  // after it is not whitespace either.
  if (b0 < 0xC2 || b0 > 0xE3 || i + 1 >= text.size()) return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  if (b0 == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  // A three-byte pattern cut off by the end of the text is not whitespace.
  if (i + 2 >= text.size()) return 0;
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  const bool space =
      (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) ||
      (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
      (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) || (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);
  return space ? 3 : 0;
}

std::string_view strip_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const auto n = unicode_space_length_at(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  // Repeats until a pass removes nothing, so runs of mixed-length blanks at the end are all
  // removed.
  for (bool stripped = true; stripped && !text.empty();) {
    stripped = false;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      // The match must end exactly at the last byte: a lone continuation byte never counts as a
      // one-byte blank, so "x" followed by a three-byte non-blank stays whole.
      if (unicode_space_length_at(text, text.size() - n) == n) {
        text.remove_suffix(n);
        stripped = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace corvane::model
