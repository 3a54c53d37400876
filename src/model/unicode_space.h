// Unicode whitespace over UTF-8 bytes, as the manifest's lenient reader, its number coercion and
// its value normalisation see it: the characters a general-purpose `isspace` on code points
// accepts (ASCII blanks and controls 0x09-0x0D, 0x1C-0x1F, plus U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Only the shortest encoding counts:
// invalid UTF-8 is never whitespace.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::model {

// The byte length (1-3) of the whitespace character starting at `text[i]`, or 0 when none starts
// there. `i` must be below `text.size()`.
std::size_t unicode_space_length_at(std::string_view text, std::size_t i);

// `text` without such whitespace at either end (a view into it).
std::string_view strip_unicode_space(std::string_view text);

}  // namespace corvane::model
