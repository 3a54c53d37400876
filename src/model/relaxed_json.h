// The lenient JSON reader for hand-edited manifests: it accepts a byte-order mark, prose around
// the document, `//` line comments and trailing commas, then parses the first bracketed block
// strictly. Its stages are exposed for the tests that pin down each one.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "model/manifest_error.h"

namespace corvane::model {

// The lenient reader found no usable JSON: bad brackets, no complete block, nesting beyond
// `MAX_JSON_NESTING`, or the strict parse failed (the parser's text names line and column).
class RelaxedJsonError : public ManifestError {
 public:
  using ManifestError::ManifestError;
};

// Brackets nested deeper than this are refused by the lenient reader, so that no later stage
// (parser, copy, writer, validation) can exhaust the stack.
inline constexpr std::size_t MAX_JSON_NESTING = 512;

// Drops `//` comments outside strings (both quote kinds open a string that only the same quote
// closes; a backslash inside a string makes the next character literal). The line break that ends
// a comment is kept; a string left open runs to the end of the text.
std::string _strip_line_comments(std::string_view text);

// The first complete bracketed block of `text` (a view into it): from the first '{' or '[' through
// its matching closer, tracking strings as `_strip_line_comments` does. Throws RelaxedJsonError
// with "invalid json-like content" on a mismatched closer, "no complete json object/array found"
// when there is no opener or the text ends first, or a nesting error beyond MAX_JSON_NESTING.
std::string_view _extract_first_json_block(std::string_view text);

// Deletes every comma followed by optional (Unicode) whitespace and then '}' or ']', together with
// that whitespace, wherever it stands (string contents included).
std::string _remove_trailing_commas(std::string_view text);

// The lenient reader: leading U+FEFF removed, line comments removed, first block cut out,
// trailing commas removed, then a strict parse (the last of duplicate keys wins). Throws
// RelaxedJsonError.
core::Json loads_relaxed_json(std::string_view text);

}  // namespace corvane::model
