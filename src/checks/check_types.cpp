#include "checks/check_types.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace corvane::checks {

double round_half_even(double value, int decimals) {
  if (!std::isfinite(value) || decimals < 0) return value;
  // printf formats the exact binary value and rounds it in the current rounding mode (to nearest,
  // ties to even); strtod maps the decimal text back onto the nearest double.
  const int size = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  if (size < 0) return value;
  std::vector<char> text(static_cast<std::size_t>(size) + 1);
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  return std::strtod(text.data(), nullptr);
}

}  // namespace corvane::checks
