// Field readers shared by the model's *_from_json functions. Each reads one member of a JSON object
// into a typed field and answers false when the member's value is unusable (a missing optional
// member leaves the field as it was). Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/check_vocabulary.h"

namespace corvane::model::json_fields {

// Text; a missing member is unusable only when `required`.
bool read_text(const Json& obj, const char* key, std::string& out, bool required);
// Text or null.
bool read_optional_text(const Json& obj, const char* key, std::optional<std::string>& out);
// A whole number: an integer, or a float without fraction within the 64-bit range.
bool integer_of(const Json& value, std::int64_t& out);
bool read_integer(const Json& obj, const char* key, std::int64_t& out);
// A whole number or null.
bool read_optional_integer(const Json& obj, const char* key, std::optional<std::int64_t>& out);

// A member's exact value text; a missing member is unusable only when `required`.
template <typename E>
bool read_enum(const Json& obj, const char* key, E& out, bool required) {
  const auto it = obj.find(key);
  if (it == obj.end()) return !required;
  if (!it->is_string()) return false;
  const auto member = try_enum_from_text<E>(it->get_ref<const std::string&>());
  if (!member) return false;
  out = *member;
  return true;
}

}  // namespace corvane::model::json_fields
