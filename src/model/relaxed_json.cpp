/*
 * Reads hand-edited JSON by running its stages in a fixed order inside loads_relaxed_json:
 * byte-order marks are skipped, line comments stripped, the first bracketed block cut out,
 * trailing commas removed, and the result parsed strictly by nlohmann. Comments go first so that
 * brackets inside them never count towards the block. The block is a view into the uncommented
 * string, so that string must outlive the comma pass. Parser exceptions come back as
 * RelaxedJsonError with the library's bracketed prefix cut off.
 */
#include "model/relaxed_json.h"

#include <vector>

#include "model/unicode_space.h"

namespace corvane::model {
namespace {

using core::Json;

constexpr std::string_view kInvalidContent = "invalid json-like content";
constexpr std::string_view kNoCompleteBlock = "no complete json object/array found";

// Keeps what follows the first "] "; a prefixed text without that separator is returned whole.
std::string _parser_message(std::string_view what) {
  // nlohmann prefixes its texts with "[json.exception.<kind>.<id>] ".
  if (what.starts_with("[json.exception.")) {
    if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

std::string _strip_line_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Holds the quote character that opened the current string, or 0 outside strings.
  char quote = 0;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      out.push_back(c);
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const auto end = text.find_first_of("\r\n", i);
      // A comment with no line break after it runs to the end of the text, so nothing more is
      // copied.
      if (end == std::string_view::npos) break;
      i = end - 1;  // the line break itself is copied next round
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view _extract_first_json_block(std::string_view text) {
  const auto start = text.find_first_of("{[");
  if (start == std::string_view::npos) throw RelaxedJsonError(std::string(kNoCompleteBlock));
  // Stack of the closers still owed, innermost last; after "[1, {" it holds ']' then '}'.
  std::vector<char> expected{text[start] == '{' ? '}' : ']'};
  char quote = 0;
  bool escaped = false;
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{' || c == '[') {
      // Checked before the push and counting the first opener: with a cap of 512 the 512th opener
      // is accepted and the 513th throws, even if the text would never close.
      if (expected.size() >= MAX_JSON_NESTING) {
        throw RelaxedJsonError("json nesting deeper than " + std::to_string(MAX_JSON_NESTING) +
                               " levels is not supported");
      }
      expected.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      // A closer other than the one on top, such as '}' in "[1, 2}", is a mismatch.
      if (expected.empty() || expected.back() != c) throw RelaxedJsonError(std::string(kInvalidContent));
      expected.pop_back();
      // The view includes the matching closer; anything after it is ignored.
      if (expected.empty()) return text.substr(start, i - start + 1);
    }
  }
  // Reached when openers remain unclosed, including when an unclosed string swallows the last
  // closer.
  throw RelaxedJsonError(std::string(kNoCompleteBlock));
}

std::string _remove_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ',') {
      std::size_t j = i + 1;
      while (j < text.size()) {
        // Walks the run of blanks after the comma one whole character at a time; the loop
        // condition keeps j below the size, as this call requires.
        const auto n = unicode_space_length_at(text, j);
        if (n == 0) break;
        j += n;
      }
      // Strings are not tracked here. Only the comma directly before a closer goes: "[1,,]"
      // becomes "[1,]".
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) {
        i = j - 1;  // drop the comma and the blanks; the closer is copied next round
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

core::Json loads_relaxed_json(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  const std::string uncommented = _strip_line_comments(text);
  // The view returned by extraction points into uncommented, which lives to the end of this
  // function.
  const std::string block = _remove_trailing_commas(_extract_first_json_block(uncommented));
  try {
    return Json::parse(block);
  } catch (const nlohmann::json::exception& e) {
    throw RelaxedJsonError(_parser_message(e.what()));
  }
}

}  // namespace corvane::model
