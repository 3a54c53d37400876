// A canonical text of a parsed dataset JSON value, the same for the fast path's simdjson values
// and the fallback parser's values: floats as their shortest text, integers exact or marked "big",
// strings with their character count, objects with every member in document order. Tests and the
// fuzz target compare the two parsers through it.
#pragma once

#include <string>
#include <type_traits>

#include "core/json_writer.h"
#include "text/json_reader.h"

namespace corvane::testing {

template <typename V>
std::string canonical_json(const V& v) {
  using T = model::RecordValueTraits<V>;
  switch (T::kind(v)) {
    case model::ValueKind::kNull:
      return "null";
    case model::ValueKind::kBool:
      if constexpr (std::is_same_v<V, text::JsonValue>)
        return v.boolean ? "true" : "false";
      else
        return v.get_bool().value_unsafe() ? "true" : "false";
    case model::ValueKind::kInteger: {
      const auto exact = T::as_integer(v);
      if (!exact) return "big:" + core::format_float(T::as_double(v));
      model::Int128 rest = *exact < 0 ? -*exact : *exact;
      std::string digits;
      do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
        rest /= 10;
      } while (rest != 0);
      return (*exact < 0 ? "i-" : "i") + digits;
    }
    case model::ValueKind::kFloat:
      return std::string("f").append(core::format_float(T::as_double(v)));
    case model::ValueKind::kString:
      return std::string("s").append(std::to_string(T::code_point_length(v))).append(":").append(T::string_view(v));
    case model::ValueKind::kArray: {
      std::string out = "[";
      text::for_each_element(v, [&](const V& e) { out += canonical_json(e) + ","; });
      return out + "]";
    }
    case model::ValueKind::kObject: {
      std::string out = "{";
      if constexpr (std::is_same_v<V, text::JsonValue>) {
        for (const auto& [key, member] : v.members) out += key + "=" + canonical_json(member) + ",";
      } else {
        const simdjson::dom::object members = v.get_object().value_unsafe();
        for (const auto field : members) out += std::string(field.key) + "=" + canonical_json(field.value) + ",";
      }
      return out + "}";
    }
  }
  return "?";
}

}  // namespace corvane::testing
