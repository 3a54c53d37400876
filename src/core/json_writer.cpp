/*
 * Serialises ordered_json by walking the tree itself: write_value recurses through objects and
 * arrays, and nlohmann's dump handles strings and non-float scalars with invalid UTF-8 replaced.
 * Floats go through format_float, which rewrites std::to_chars' shortest scientific text into
 * plain or exponent notation.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace corvane::core {
namespace {

constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;

void write_string(const std::string& text, std::string& out) {
  // ensure_ascii is false, so non-ASCII text passes through unchanged; only quoting and escaping
  // come from nlohmann.
  out.append(Json(text).dump(-1, ' ', false, kReplace));
}

void write_scalar(const Json& value, std::string& out) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN and infinities become null, since format_float's NaN/Infinity text is not valid JSON.
    out.append(std::isfinite(d) ? format_float(d) : "null");
  } else if (value.is_string()) {
    write_string(value.get_ref<const std::string&>(), out);
  } else {
    out.append(value.dump(-1, ' ', false, kReplace));
  }
}

void newline(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// indent < 0: compact with ", " and ": "; otherwise one member or element per line.
void write_value(const Json& value, std::string& out, int indent, int depth) {
  // In compact mode the separator carries the space; in indented mode newline() follows a bare
  // comma.
  const char* separator = indent < 0 ? ", " : ",";
  if (value.is_object()) {
    // Empty containers stay inline as {} or [] even when indented, as in "y": {}.
    if (value.empty()) {
      out.append("{}");
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out.append(separator);
      first = false;
      newline(out, indent, depth + 1);
      write_string(key, out);
      out.append(": ");
      write_value(item, out, indent, depth + 1);
    }
    newline(out, indent, depth);
    out.push_back('}');
  } else if (value.is_array()) {
    if (value.empty()) {
      out.append("[]");
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.append(separator);
      first = false;
      newline(out, indent, depth + 1);
      write_value(item, out, indent, depth + 1);
    }
    newline(out, indent, depth);
    out.push_back(']');
  } else {
    write_scalar(value, out);
  }
}

}  // namespace

std::string format_float(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    // Example: 123.45 is 1.2345e+02, so the digits are 12345, the exponent 2 and the point 3,
    // giving 123.45. 0.00012 is 1.2e-04, so the point is -3, giving 0.00012.
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      // Whole values are padded with zeros: 1e15 has digits "1" and point 16, giving a 1, fifteen
      // zeros and ".0".
      out.append(digits).append(static_cast<std::size_t>(point) - digits.size(), '0').append(".0");
    } else {
      out.append(digits.substr(0, static_cast<std::size_t>(point)))
          .append(".")
          .append(digits.substr(static_cast<std::size_t>(point)));
    }
    return out;
  }
  out.push_back(digits.front());
  if (digits.size() > 1) out.append(".").append(digits.substr(1));
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int abs_exp = std::abs(exponent);
  // The exponent gets at least two digits: 1e-05 rather than 1e-5, while 1.5e+300 keeps three.
  if (abs_exp < 10) out.push_back('0');
  out.append(std::to_string(abs_exp));
  return out;
}

std::string dump_json(const Json& value, JsonStyle style) {
  std::string out;
  // Indented style uses two spaces per depth; -1 selects compact output, where newline() writes
  // nothing.
  write_value(value, out, style == JsonStyle::kIndented ? 2 : -1, 0);
  return out;
}

}  // namespace corvane::core
