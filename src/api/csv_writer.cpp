#include "api/csv_writer.h"

#include <cstdint>
#include <utility>

namespace corvane::api {
namespace {

// The code point starting at `at` and its length in bytes; an invalid or cut sequence reads as
// the single byte it starts with (which is no blank and no sign).
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  std::uint32_t value = byte;
  if (byte >= 0xF0 && byte < 0xF8) {
    length = 4;
    value = byte & 0x07;
  } else if (byte >= 0xE0) {
    length = 3;
    value = byte & 0x0F;
  } else if (byte >= 0xC0) {
    length = 2;
    value = byte & 0x1F;
  } else {
    return {byte, 1};
  }
  if (byte >= 0xF8 || at + length > text.size()) return {byte, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {byte, 1};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

// The blanks a leading-blank trim removes: JavaScript's \s (White_Space plus the byte order mark).
bool is_blank(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool is_formula_sign(std::uint32_t c) {
  return c == '=' || c == '+' || c == '-' || c == '@' || c == 0xFF1D || c == 0xFF0B || c == 0xFF0D || c == 0xFF20;
}

}  // namespace

bool starts_formula(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '\t' || text.front() == '\r') return true;
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, length] = code_point_at(text, at);
    if (is_formula_sign(c)) return true;
    if (!is_blank(c)) return false;
    at += length;
  }
  return false;
}

void append_csv_cell(std::string& out, std::string_view text) {
  const bool guard = starts_formula(text);
  const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (quote) out += '"';
  if (guard) out += '\'';
  if (!quote) {
    out += text;
    return;
  }
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_csv_row(std::string& out, const std::vector<std::string_view>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    append_csv_cell(out, cells[i]);
  }
  out += "\r\n";
}

}  // namespace corvane::api
