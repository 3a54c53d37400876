/*
 * Implements the field readers: each looks up one key, treats an absent key by its own rule and
 * checks the JSON kind before writing. A refused value therefore leaves `out` unchanged.
 * integer_of is the whole-number test both integer readers share.
 */
#include "model/json_fields.h"

#include <cmath>

namespace corvane::model::json_fields {

bool read_text(const Json& obj, const char* key, std::string& out, bool required) {
  const auto it = obj.find(key);
  if (it == obj.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_optional_text(const Json& obj, const char* key, std::optional<std::string>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool integer_of(const Json& value, std::int64_t& out) {
  if (value.is_number_integer()) {
    // An unsigned value above INT64_MAX, such as 2^63, is refused instead of wrapping to a
    // negative number.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return false;
    out = value.get<std::int64_t>();
    return true;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Example: 3.0 gives 3, while 2.5, NaN and 1e19 are refused. The 9.0e18 bound keeps the cast
    // below 2^63.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e18) return false;
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

bool read_integer(const Json& obj, const char* key, std::int64_t& out) {
  const auto it = obj.find(key);
  // A missing key succeeds and leaves `out` as it was, but null is refused here, unlike in
  // read_optional_integer.
  if (it == obj.end()) return true;
  return integer_of(*it, out);
}

bool read_optional_integer(const Json& obj, const char* key, std::optional<std::int64_t>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  std::int64_t v = 0;
  if (!integer_of(*it, v)) return false;
  out = v;
  return true;
}

}  // namespace corvane::model::json_fields
