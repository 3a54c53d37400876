/*
 * Parses one JSON document from already validated UTF-8 text into a JsonValue tree by recursive
 * descent. It accepts the non-standard literals NaN, Infinity and -Infinity, and rejects a byte
 * order mark, trailing data and nesting past kMaxJsonDepth. Integers keep an exact 128-bit value
 * when they have at most 38 digits, alongside a double. Every error throws JsonParseError, with a
 * message from json_error_message that gives the line, the code-point column and the byte offset.
 */
#include "text/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace corvane::text {
namespace {

// Only these four bytes count as JSON whitespace; a form feed or vertical tab between tokens is a
// syntax error.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Appends code point `cp` as UTF-8; a lone surrogate becomes its 3-byte form.
void append_utf8(std::string& out, std::uint32_t cp) {
  // Picks the encoding length by code point range: U+00E9 takes the two-byte branch, 0xC0 | (0xE9
  // >> 6) = 0xC3 and 0x80 | (0xE9 & 0x3F) = 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A recursive-descent parser over UTF-8 text (the caller has checked the encoding).
class FallbackParser {
 public:
  // Holds only a view, so the text must outlive the parser.
  explicit FallbackParser(std::string_view text) : text_(text) {}

  JsonValue parse_document() {
    // A byte order mark is rejected, not skipped.
    if (text_.starts_with("\xEF\xBB\xBF")) fail(0, "unexpected byte order mark");
    skip_space();
    JsonValue value = parse_value(0);
    skip_space();
    if (pos_ != text_.size()) fail(pos_, "extra data after the JSON value");
    return value;
  }

 private:
  [[noreturn]] void fail(std::size_t offset, std::string_view what) const {
    throw JsonParseError(json_error_message(text_, offset, what));
  }

  void skip_space() {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
  }

  bool consume_literal(std::string_view word) {
    // substr clamps at the end of the text, so a word cut short near the end just compares
    // unequal.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // depth counts the containers already open, and the limit is checked before opening another one.
  JsonValue parse_value(std::size_t depth) {
    if (pos_ >= text_.size()) fail(pos_, "expecting a value");
    JsonValue value;
    const char c = text_[pos_];
    switch (c) {
      case '{':
        if (depth >= kMaxJsonDepth) fail(pos_, "nesting deeper than 1024 levels");
        parse_object(value, depth + 1);
        return value;
      case '[':
        if (depth >= kMaxJsonDepth) fail(pos_, "nesting deeper than 1024 levels");
        parse_array(value, depth + 1);
        return value;
      case '"':
        value.kind = ValueKind::kString;
        parse_string(value.text);
        return value;
      case 't':
      case 'f':
        // The first character decides the boolean, and a partial word such as "tru" falls through
        // to the generic error.
        if (consume_literal("true") || consume_literal("false")) {
          value.kind = ValueKind::kBool;
          value.boolean = c == 't';
          return value;
        }
        break;
      case 'n':
        // null returns the value as default-constructed, with no kind set here.
        if (consume_literal("null")) return value;
        break;
      case 'N':
        if (consume_literal("NaN")) return float_value(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (consume_literal("Infinity")) return float_value(std::numeric_limits<double>::infinity());
        break;
      case '-':
        // -Infinity is tried before the number path, which then fails on a '-' that is not
        // followed by a digit.
        if (consume_literal("-Infinity")) return float_value(-std::numeric_limits<double>::infinity());
        return parse_number();
      default:
        if (is_digit(c)) return parse_number();
        break;
    }
    fail(pos_, "expecting a value");
  }

  static JsonValue float_value(double number) {
    JsonValue value;
    value.kind = ValueKind::kFloat;
    value.number = number;
    return value;
  }

  void parse_object(JsonValue& value, std::size_t depth) {
    // Members keep source order, and a repeated name is stored again rather than merged.
    value.kind = ValueKind::kObject;
    ++pos_;  // '{'
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return;
    }
    while (true) {
      // Reached again after each comma, so a trailing comma as in {"a":1,} fails here.
      if (pos_ >= text_.size() || text_[pos_] != '"') fail(pos_, "expecting a property name in double quotes");
      std::string key;
      parse_string(key);
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') fail(pos_, "expecting ':' after a property name");
      ++pos_;
      skip_space();
      // The depth passes through unchanged because parse_value already added one when it saw '{'.
      JsonValue member = parse_value(depth);
      value.members.push_back(JsonMember{std::move(key), std::move(member)});
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        skip_space();
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return;
      }
      fail(pos_, "expecting ',' or '}' in an object");
    }
  }

  void parse_array(JsonValue& value, std::size_t depth) {
    value.kind = ValueKind::kArray;
    ++pos_;  // '['
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return;
    }
    while (true) {
      // A trailing comma in an array fails inside parse_value, which finds ']' where it expects a
      // value.
      value.elements.push_back(parse_value(depth));
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        skip_space();
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return;
      }
      fail(pos_, "expecting ',' or ']' in an array");
    }
  }

  std::uint32_t read_hex4(std::size_t at) const {
    // The error offset at - 2 points back at the backslash of the escape.
    if (at + 4 > text_.size()) fail(at - 2, "invalid \\u escape");
    std::uint32_t cp = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char h = text_[i];
      std::uint32_t digit = 0;
      if (h >= '0' && h <= '9')
        digit = static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        digit = static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        digit = static_cast<std::uint32_t>(h - 'A' + 10);
      else
        fail(at - 2, "invalid \\u escape");
      // For example, "00e9" accumulates to 0xE9.
      cp = cp * 16 + digit;
    }
    return cp;
  }

  // Reads a string starting at the opening quote into `out`.
  void parse_string(std::string& out) {
    // The opening quote's offset is kept so that an unterminated string is reported where it
    // began.
    const std::size_t start = pos_;
    ++pos_;
    while (true) {
      // Copy the plain run up to the next quote, backslash or control character at once.
      std::size_t run = pos_;
      while (run < text_.size()) {
        const auto b = static_cast<unsigned char>(text_[run]);
        // Bytes of 0x80 and above are copied unchanged, because the caller has already checked the
        // encoding.
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++run;
      }
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size()) fail(start, "unterminated string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c != '\\') fail(pos_, "invalid control character in a string");
      // A backslash as the last byte of the text counts as an unterminated string.
      if (pos_ + 1 >= text_.size()) fail(start, "unterminated string");
      const char e = text_[pos_ + 1];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = read_hex4(pos_ + 2);
          pos_ += 6;
          // A high surrogate followed by an escaped low surrogate is one character.
          if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const std::uint32_t low = read_hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            }
          }
          append_utf8(out, cp);
          continue;
        }
        default:
          fail(pos_, "invalid escape sequence");
      }
      // Steps over the backslash and its one-letter escape.
      pos_ += 2;
    }
  }

  JsonValue parse_number() {
    const std::size_t start = pos_;
    bool is_float = false;
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail(start, "invalid number");
    // A leading zero ends the integer part, so "01" leaves the '1' for the caller to reject.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    // The fraction and exponent parts are taken only when a digit follows, so "1." or "1e" leaves
    // the '.' or 'e' unread and the caller then fails on it.
    if (pos_ < text_.size() && text_[pos_] == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])) {
      is_float = true;
      ++pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      std::size_t exp = pos_ + 1;
      if (exp < text_.size() && (text_[exp] == '+' || text_[exp] == '-')) ++exp;
      if (exp < text_.size() && is_digit(text_[exp])) {
        is_float = true;
        pos_ = exp;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      }
    }
    const std::string_view literal = text_.substr(start, pos_ - start);
    JsonValue value;
    value.kind = is_float ? ValueKind::kFloat : ValueKind::kInteger;
    // The double is always filled, and integer only for literals without a fraction or exponent.
    value.number = literal_to_double(literal);
    if (!is_float) value.integer = integer_literal(literal);
    return value;
  }

  // The exact value of an integer literal ("-12") of at most 38 digits, which 128 bits hold;
  // longer ones are left to the double.
  static std::optional<model::Int128> integer_literal(std::string_view literal) {
    const bool negative = literal.starts_with('-');
    const std::string_view digits = literal.substr(negative ? 1 : 0);
    // At most 38 digits fit, since 10^38 - 1 is below 2^127.
    if (digits.empty() || digits.size() > 38) return std::nullopt;
    model::Int128 magnitude = 0;
    for (const char c : digits) magnitude = magnitude * 10 + (c - '0');
    return negative ? -magnitude : magnitude;
  }

  // The nearest double; beyond the range of a double, ±infinity or ±0.0.
  static double literal_to_double(std::string_view literal) {
    double number = 0.0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), number);
    if (ec == std::errc::result_out_of_range) {
      const bool negative = literal.starts_with('-');
      const auto e = literal.find_first_of("eE");
      // The sign of the exponent picks the direction: "1e-400" becomes ±0.0 and "1e400" becomes
      // ±infinity.
      const bool tiny = e != std::string_view::npos && e + 1 < literal.size() && literal[e + 1] == '-';
      if (tiny) return negative ? -0.0 : 0.0;
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    return number;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string json_error_message(std::string_view text, std::size_t offset, std::string_view what) {
  // The offset is clamped, so an offset past the end is reported at the end of the text.
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    // \n, a lone \r and the pair \r\n each end one line; in \r\n only the \n counts.
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
      line_start = i + 1;
    }
  }
  // The column is 1-based and counted in code points: in "ab\ncd" at offset 4 the line is 2,
  // line_start is 3 and the column is 2.
  const std::size_t column = 1 + core::utf8_code_point_count(text.substr(line_start, offset - line_start));
  std::string message(what);
  message += " at line " + std::to_string(line) + " column " + std::to_string(column) + " (byte " +
             std::to_string(offset) + ")";
  return message;
}

// A fresh parser is made for each call, so calls share no state.
JsonValue parse_json_fallback(std::string_view text) { return FallbackParser(text).parse_document(); }

JsonReader::JsonReader() = default;

}  // namespace corvane::text
