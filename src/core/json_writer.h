// The program's one JSON writer. Two styles: compact with ", " and ": " separators (stored
// documents, progress, metrics) and indented by 2 (report files, previews). Non-ASCII text is
// written as itself; invalid UTF-8 in a string is replaced by U+FFFD rather than failing.
// Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::core {

using Json = nlohmann::ordered_json;

// A present value as itself, an absent one as null.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

enum class JsonStyle { kCompact, kIndented };

std::string dump_json(const Json& value, JsonStyle style = JsonStyle::kCompact);

// The shortest decimal text that reads back as the same double: a whole value ends in ".0"
// (5.0); a value below 0.0001 (other than 0) or of 10^16 or more uses exponent notation with a
// sign and at least two digits (1e-05, 1e+16). Non-finite values give NaN / Infinity / -Infinity
// (dump_json writes those as null).
std::string format_float(double value);

}  // namespace corvane::core
