// Reading JSON documents found in dataset files (a whole ".json" file or one ".jsonl" line).
//
// The accepted language is standard JSON plus the literals NaN, Infinity and -Infinity as numbers
// and integers of any size; a number with a fraction or exponent is a float, any other number an
// integer; of duplicate keys in one object the last wins; only whitespace may surround the value.
//
// Two parsers read it. The fast path is simdjson's DOM parser, which refuses the literals, integers
// beyond 64 bits and numbers beyond the range of a double; only a document simdjson refuses is
// read again by a small recursive parser of our own (`parse_json_fallback`), which accepts exactly
// the language above and words the errors (what and where: line, column and byte offset). Both
// parsers agree on every document both accept. The caller sees either kind of value through the
// record value adapters of model/record_validation.h, plus the array walk below.
//
// A JsonReader owns its simdjson parser and its buffers: one reader per thread.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text_util.h"
#include "model/record_validation.h"

namespace corvane::text {

using model::ValueKind;

// Readable bytes a JSON buffer must have after its last byte for the fast path to read it in place.
inline constexpr std::size_t kJsonPadding = simdjson::SIMDJSON_PADDING;
// Deepest nesting of arrays and objects either parser accepts.
inline constexpr std::size_t kMaxJsonDepth = 1024;

// A document neither parser accepts; the message says what and where, in plain English.
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct JsonMember;

// A value read by the fallback parser.
struct JsonValue {
  ValueKind kind = ValueKind::kNull;
  bool boolean = false;
  std::string text;                      // string content (UTF-8; a lone surrogate escape as 3 bytes)
  double number = 0.0;                   // kInteger and kFloat (an integer beyond a double: ±inf)
  std::optional<model::Int128> integer;  // kInteger within 128 signed bits
  std::vector<JsonMember> members;  // kObject, in document order
  std::vector<JsonValue> elements;  // kArray
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Parses one document with the fallback parser. Throws JsonParseError.
JsonValue parse_json_fallback(std::string_view text);

// The message of a parse error at byte `offset` of `text`: "{what} at line L column C (byte N)".
// Lines end at "\n", "\r\n" or "\r"; columns count characters from 1.
std::string json_error_message(std::string_view text, std::size_t offset, std::string_view what);

// Parses documents, fast path first. The visitor is called once with the document's root value,
// either a `simdjson::dom::element` or a `JsonValue`; values reached from it stay valid until the
// visitor returns. Throws JsonParseError when the document is not accepted.
class JsonReader {
 public:
  JsonReader();

  // `text` must be followed by kJsonPadding readable bytes (any content).
  template <typename Visitor>
  void read_padded(std::string_view text, Visitor&& visit) {
    simdjson::dom::element root;
    if (parser_.parse(text.data(), text.size(), false).get(root) == simdjson::SUCCESS) {
      visit(root);
      return;
    }
    const JsonValue value = parse_json_fallback(text);
    visit(value);
  }

  // Any text: copied into the reader's padded buffer first when needed.
  template <typename Visitor>
  void read(std::string_view text, Visitor&& visit) {
    copy_.assign(text.begin(), text.end());
    copy_.resize(text.size() + kJsonPadding);
    read_padded(std::string_view(copy_.data(), text.size()), std::forward<Visitor>(visit));
  }

 private:
  simdjson::dom::parser parser_;
  std::vector<char> copy_;
};

// Calls `f(element)` for each element of an array value, in order.
template <typename F>
void for_each_element(const simdjson::dom::element& array, F&& f) {
  const simdjson::dom::array elements = array.get_array().value_unsafe();
  for (const simdjson::dom::element element : elements) f(element);
}
template <typename F>
void for_each_element(const JsonValue& array, F&& f) {
  for (const JsonValue& element : array.elements) f(element);
}

}  // namespace corvane::text

namespace corvane::model {

template <>
struct RecordValueTraits<text::JsonValue> {
  static ValueKind kind(const text::JsonValue& v) { return v.kind; }
  static std::string_view string_view(const text::JsonValue& v) { return v.text; }
  static std::size_t code_point_length(const text::JsonValue& v) { return core::utf8_code_point_count(v.text); }
  static double as_double(const text::JsonValue& v) { return v.number; }
  static std::optional<Int128> as_integer(const text::JsonValue& v) { return v.integer; }
  static const text::JsonValue* find_member(const text::JsonValue& v, std::string_view key) {
    if (v.kind != ValueKind::kObject) return nullptr;
    for (auto it = v.members.rbegin(); it != v.members.rend(); ++it)
      if (it->key == key) return &it->value;
    return nullptr;
  }
};

template <>
struct RecordValueTraits<simdjson::dom::element> {
  static ValueKind kind(const simdjson::dom::element& v) {
    using T = simdjson::dom::element_type;
    switch (v.type()) {
      case T::OBJECT:
        return ValueKind::kObject;
      case T::ARRAY:
        return ValueKind::kArray;
      case T::STRING:
        return ValueKind::kString;
      case T::INT64:
      case T::UINT64:
        return ValueKind::kInteger;
      case T::DOUBLE:
        return ValueKind::kFloat;
      case T::BOOL:
        return ValueKind::kBool;
      case T::NULL_VALUE:
        break;
    }
    return ValueKind::kNull;
  }
  static std::string_view string_view(const simdjson::dom::element& v) {
    return std::string_view(v.get_string().value_unsafe());
  }
  static std::size_t code_point_length(const simdjson::dom::element& v) {
    return core::utf8_code_point_count(string_view(v));
  }
  static double as_double(const simdjson::dom::element& v) {
    switch (v.type()) {
      case simdjson::dom::element_type::INT64:
        return static_cast<double>(v.get_int64().value_unsafe());
      case simdjson::dom::element_type::UINT64:
        return static_cast<double>(v.get_uint64().value_unsafe());
      default:
        return v.get_double().value_unsafe();
    }
  }
  static std::optional<Int128> as_integer(const simdjson::dom::element& v) {
    if (v.type() == simdjson::dom::element_type::INT64) return static_cast<Int128>(v.get_int64().value_unsafe());
    if (v.type() == simdjson::dom::element_type::UINT64) return static_cast<Int128>(v.get_uint64().value_unsafe());
    return std::nullopt;
  }
  // The last of duplicate keys wins, so every member is looked at.
  static std::optional<simdjson::dom::element> find_member(const simdjson::dom::element& v, std::string_view key) {
    std::optional<simdjson::dom::element> found;
    if (v.type() != simdjson::dom::element_type::OBJECT) return found;
    const simdjson::dom::object members = v.get_object().value_unsafe();
    for (const auto field : members)
      if (field.key == key) found = field.value;
    return found;
  }
};

}  // namespace corvane::model

namespace corvane::text {

// The records of a document as the dataset rules see them: the document itself when it is an
// object; when `allow_array`, the objects among the elements of a top-level array, each with the
// record path `path` + "#" + its index (built in `path_buffer`, which must not hold `path`).
// Calls `record(value, record_path)` for each, in order.
template <typename V, typename OnRecord>
void for_each_record(const V& root, std::string_view path, bool allow_array, std::string& path_buffer,
                     OnRecord&& record) {
  using Traits = model::RecordValueTraits<V>;
  const model::ValueKind kind = Traits::kind(root);
  if (kind == model::ValueKind::kObject) {
    record(root, path);
  } else if (kind == model::ValueKind::kArray && allow_array) {
    std::size_t index = 0;
    for_each_element(root, [&](const V& element) {
      if (Traits::kind(element) == model::ValueKind::kObject) {
        path_buffer.assign(path).append("#").append(std::to_string(index));
        record(element, std::string_view(path_buffer));
      }
      ++index;
    });
  }
}

}  // namespace corvane::text
