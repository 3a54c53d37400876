// Number coercion for manifest fields: reads a JSON value as a floating-point number or as a
// 64-bit integer the lenient way hand-edited manifests need (numbers written as text with
// surrounding Unicode whitespace, integral floats as integers), or says why it is refused with the
// validation message the manifest's errors show ("Input should be a valid integer, got a number
// with a fractional part").
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json_writer.h"

namespace corvane::model {

// The outcome of reading one value as a number or an integer: the value, or why it was refused
// (`error` then views a text of static storage).
struct Coerced {
  std::optional<double> number;
  std::optional<std::int64_t> integer;
  std::string_view error;
};

// A finite number: a JSON number, or text of the form [+-] (digits [. digits] | . digits)
// [(e|E) [+-] digits]. Out-of-range magnitudes are refused; underflow gives zero. Sets `number`.
Coerced coerce_number(const core::Json& value);

// A whole number within 64 bits: a JSON integer, an integral float, or text of the form
// [+-] digits optionally followed by a point and zeros only. Sets `integer`.
Coerced coerce_integer(const core::Json& value);

}  // namespace corvane::model
