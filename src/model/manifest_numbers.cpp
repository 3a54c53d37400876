/*
 * Coerces manifest JSON values to finite doubles or to signed 64-bit integers, accepting JSON
 * numbers and also strings that spell a number once Unicode whitespace is trimmed. coerce_number
 * and coerce_integer dispatch on the JSON kind, and strings go to the two text parsers.
 * _number_from_text checks the grammar by hand before handing the text to std::from_chars;
 * _integer_from_text also allows a trailing point followed by zeros. Every outcome is a Coerced
 * with exactly one of number, integer or error set, built through the three small helpers.
 */
#include "model/manifest_numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "model/unicode_space.h"

namespace corvane::model {
namespace {

using core::Json;

// These messages are returned verbatim as the refusal text; they view string literals and so
// outlive the call.
constexpr std::string_view kNeedNumber = "Input should be a valid number";
constexpr std::string_view kNeedNumberParse =
    "Input should be a valid number, unable to parse string as a number";
constexpr std::string_view kNeedFinite = "Input should be a finite number";
constexpr std::string_view kNeedInteger = "Input should be a valid integer";
constexpr std::string_view kNeedIntegerParse =
    "Input should be a valid integer, unable to parse string as an integer";
constexpr std::string_view kNeedIntegerFraction =
    "Input should be a valid integer, got a number with a fractional part";
constexpr std::string_view kNeedIntegerRange = "Input should be a valid integer, got a number out of range";

// An empty view is not all digits, so "", "+" and ".0" as integers are refused as unparseable.
bool _all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Coerced _refused(std::string_view error) { return Coerced{std::nullopt, std::nullopt, error}; }
Coerced _number(double value) { return Coerced{value, std::nullopt, {}}; }
Coerced _integer(std::int64_t value) { return Coerced{std::nullopt, value, {}}; }

// A decimal number written as text: [+-] (digits [. digits] | . digits) [(e|E) [+-] digits],
// surrounding whitespace allowed. Out-of-range magnitudes are refused; underflow gives zero.
Coerced _number_from_text(std::string_view raw) {
  std::string_view s = strip_unicode_space(raw);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // `body` is the text after the sign, so std::from_chars, which rejects a leading '+', parses
  // only the magnitude; the sign is applied again at the end.
  const std::string_view body = s;
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return s.substr(from, i - from);
  };
  const std::string_view int_part = digits();
  std::string_view frac_part;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac_part = digits();
  }
  // At least one digit is needed on one side of the point, so "." and "e5" are refused.
  if (int_part.empty() && frac_part.empty()) return _refused(kNeedNumberParse);
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    const std::string_view exp_digits = digits();
    if (exp_digits.empty()) return _refused(kNeedNumberParse);
    // The exponent saturates at 1e9 so a long run of digits cannot overflow long long; only its
    // size relative to the mantissa's magnitude matters below.
    for (char c : exp_digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (exp_negative) exponent = -exponent;
  }
  // Any leftover text, as in "1.5x" or "1 2", is refused.
  if (i != s.size()) return _refused(kNeedNumberParse);

  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars reports result_out_of_range for both overflow and underflow. For example, "1e400"
  // has magnitude 0 plus exponent 400, so it is refused as not finite. "0.001e-400" has magnitude
  // -3 plus exponent -400, which is negative, so it becomes zero.
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude of the first significant digit.
    long long magnitude = 0;
    const auto first = int_part.find_first_not_of('0');
    if (first != std::string_view::npos) {
      magnitude = static_cast<long long>(int_part.size() - first) - 1;
    } else {
      const auto frac_first = frac_part.find_first_not_of('0');
      magnitude = frac_first == std::string_view::npos ? 0 : -static_cast<long long>(frac_first) - 1;
    }
    if (magnitude + exponent > 0) return _refused(kNeedFinite);
    value = 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return _refused(kNeedNumberParse);
  }
  if (!std::isfinite(value)) return _refused(kNeedFinite);
  return _number(negative ? -value : value);
}

// 2^63 is exact as a double; the int64 range is [-2^63, 2^63).
constexpr double kTwoPow63 = 9223372036854775808.0;

// A whole number written as text: [+-] digits, optionally followed by a point and zeros only.
Coerced _integer_from_text(std::string_view raw) {
  std::string_view s = strip_unicode_space(raw);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // "12.000" and "12." give 12. "12.5" is refused with the fraction message, but "12.5x" gets the
  // parse message because its fraction is not all digits.
  if (const auto dot = s.find('.'); dot != std::string_view::npos) {
    const std::string_view fraction = s.substr(dot + 1);
    if (fraction.find_first_not_of('0') != std::string_view::npos) {
      return _refused(_all_digits(fraction) ? kNeedIntegerFraction : kNeedIntegerParse);
    }
    s = s.substr(0, dot);
  }
  if (!_all_digits(s)) return _refused(kNeedIntegerParse);
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative value may be one larger, so "-9223372036854775808" is accepted and
  // "9223372036854775808" is out of range. Text too large for uint64 also fails from_chars and
  // lands here.
  if (ec != std::errc() || magnitude > kMax + (negative ? 1U : 0U)) return _refused(kNeedIntegerRange);
  if (!negative) return _integer(static_cast<std::int64_t>(magnitude));
  // 2^63 cannot be negated as an int64, so the minimum is returned directly.
  if (magnitude == kMax + 1U) return _integer(std::numeric_limits<std::int64_t>::min());
  return _integer(-static_cast<std::int64_t>(magnitude));
}

}  // namespace

Coerced coerce_number(const Json& v) {
  if (v.is_number_integer()) {
    // Integers are converted to double, so values beyond 2^53 are rounded.
    return _number(v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                                          : static_cast<double>(v.get<std::int64_t>()));
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return _refused(kNeedFinite);
    return _number(d);
  }
  if (v.is_string()) return _number_from_text(v.get_ref<const std::string&>());
  return _refused(kNeedNumber);
}

Coerced coerce_integer(const Json& v) {
  // Unsigned is tested first because is_number_integer is true for unsigned values too; values
  // above INT64_MAX are refused.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return _refused(kNeedIntegerRange);
    }
    return _integer(static_cast<std::int64_t>(u));
  }
  if (v.is_number_integer()) return _integer(v.get<std::int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN and infinity are refused before trunc, which would leave infinity unchanged and let it
    // pass.
    if (!std::isfinite(d)) return _refused(kNeedFinite);
    if (std::trunc(d) != d) return _refused(kNeedIntegerFraction);
    // 2^63 itself is refused, because casting it to int64 would overflow; -2^63 is accepted.
    if (d < -kTwoPow63 || d >= kTwoPow63) return _refused(kNeedIntegerRange);
    return _integer(static_cast<std::int64_t>(d));
  }
  if (v.is_string()) return _integer_from_text(v.get_ref<const std::string&>());
  // Booleans, null, arrays and objects all get this generic message.
  return _refused(kNeedInteger);
}

}  // namespace corvane::model
