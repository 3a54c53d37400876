// Validation of one JSON record against the manifest's metadata schema (`dataset.metadata`):
// required fields present, values of the declared type, strings and numbers within their
// `valueRange`, nested objects checked against their `children`.
//
// The schema is compiled once per task (`CompiledSchema`): every `valueRange` is read into ready
// rules (allowed enum values, length bounds, numeric bounds with their detail texts) and every
// distinct pattern is compiled once (`PatternRule`, model/pattern_rule.h). A `CompiledSchema` is
// immutable after construction and may be used from several threads at once.
//
// The validation is a template over a record value adapter (`RecordValueTraits<V>`), so that the
// same rules run on any parsed representation; the adapter for `core::Json` is provided here.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/text_util.h"
#include "model/check_vocabulary.h"
#include "model/pattern_rule.h"
#include "model/platform_manifest.h"

namespace corvane::model {

// ---------------------------------------------------------------------------------------------
// Record value adapter
// ---------------------------------------------------------------------------------------------

// Integers of the records and bounds: 64 bits do not hold every integer a dataset writes, and a
// double does not hold every integer exactly (2^53 + 1), so integers are compared in 128 bits.
__extension__ using Int128 = __int128;

// The kind of a parsed JSON value. `kInteger` is a number written without fraction or exponent;
// every other number (NaN and the infinities included) is `kFloat`.
enum class ValueKind { kNull, kBool, kInteger, kFloat, kString, kArray, kObject };

// Specialise for each parsed representation. Required static members:
//   ValueKind kind(const V&);
//   std::string_view string_view(const V&);            // kString only
//   std::size_t code_point_length(const V&);           // kString only
//   double as_double(const V&);                        // kInteger and kFloat
//   std::optional<Int128> as_integer(const V&);        // kInteger that fits in 128 signed bits;
//                                                      // empty for every other value
//   find_member(const V&, std::string_view key);       // pointer-like (testable, dereferences to
//                                                      // a V); empty for a missing key or a value
//                                                      // that is not an object; the last of
//                                                      // duplicate keys wins
template <typename V>
struct RecordValueTraits;

template <typename V, typename Traits = RecordValueTraits<V>>
concept RecordValue = requires(const V& v, std::string_view key) {
  { Traits::kind(v) } -> std::same_as<ValueKind>;
  { Traits::string_view(v) } -> std::convertible_to<std::string_view>;
  { Traits::code_point_length(v) } -> std::convertible_to<std::size_t>;
  { Traits::as_double(v) } -> std::convertible_to<double>;
  { Traits::as_integer(v) } -> std::same_as<std::optional<Int128>>;
  {static_cast<bool>(Traits::find_member(v, key))};
  { *Traits::find_member(v, key) } -> std::convertible_to<const V&>;
};

template <>
struct RecordValueTraits<core::Json> {
  static ValueKind kind(const core::Json& v) {
    switch (v.type()) {
      case core::Json::value_t::boolean:
        return ValueKind::kBool;
      case core::Json::value_t::number_integer:
      case core::Json::value_t::number_unsigned:
        return ValueKind::kInteger;
      case core::Json::value_t::number_float:
        return ValueKind::kFloat;
      case core::Json::value_t::string:
        return ValueKind::kString;
      case core::Json::value_t::array:
        return ValueKind::kArray;
      case core::Json::value_t::object:
        return ValueKind::kObject;
      default:
        return ValueKind::kNull;
    }
  }
  static std::string_view string_view(const core::Json& v) { return v.get_ref<const std::string&>(); }
  static std::size_t code_point_length(const core::Json& v) { return core::utf8_code_point_count(string_view(v)); }
  static double as_double(const core::Json& v) { return v.get<double>(); }
  static std::optional<Int128> as_integer(const core::Json& v) {
    if (v.is_number_unsigned()) return static_cast<Int128>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<Int128>(v.get<std::int64_t>());
    return std::nullopt;
  }
  // nlohmann keeps the last of duplicate keys when parsing.
  static const core::Json* find_member(const core::Json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  }
};

// ---------------------------------------------------------------------------------------------
// Compiled schema
// ---------------------------------------------------------------------------------------------

// A numeric bound as read from `valueRange`, with the text the issue details use ("10", "10.0").
struct RuleBound {
  std::optional<Int128> exact;  // integer bounds
  double value = 0.0;
  std::string text;
};

enum class StringRule { kNone, kText, kEnum, kPattern };

// One `MetadataField` with its rules read once.
struct CompiledField {
  std::string ename;
  std::string path;  // "parent.child"
  std::int64_t data_type = 0;
  bool required = false;

  StringRule string_rule = StringRule::kNone;       // STRING fields only
  std::optional<RuleBound> min_length, max_length;  // kText
  std::vector<std::string> allowed;                 // kEnum; empty accepts everything
  std::string allowed_text;                         // "['a', 'b']"
  std::shared_ptr<const PatternRule> pattern;       // kPattern with a compiled expression
  std::string pattern_error;                        // kPattern whose expression did not compile
  std::optional<RuleBound> minimum, maximum;        // INTEGER and NUMBER fields

  std::vector<CompiledField> children;
};

// The metadata schema of one task, ready for validating records from any number of threads.
class CompiledSchema {
 public:
  CompiledSchema() = default;
  explicit CompiledSchema(const std::vector<MetadataField>& metadata);
  explicit CompiledSchema(const PlatformConfig& config) : CompiledSchema(config.dataset.metadata) {}

  const std::vector<CompiledField>& fields() const { return fields_; }

 private:
  std::vector<CompiledField> fields_;
};

// ---------------------------------------------------------------------------------------------
// Validation
// ---------------------------------------------------------------------------------------------

namespace record_validation_detail {

// The numeric form of a record value handed to the bound tests: integers exact, every other
// number as its double. Values and bounds compare exactly, an integer with a float included
// (9007199254740993 is above 9007199254740992.0); NaN is neither above nor below any bound.
struct NumberValue {
  std::optional<Int128> exact;
  double value = 0.0;
};

void add_issue(std::vector<IssueDetailDTO>& out, IssueSeverity severity, std::string_view code,
               std::string detail, std::string_view file_path, const std::string& field_path);
// The "text", "enum" or "pattern" rule of a STRING field. `code_points` is only read for "text".
void check_string_rules(const CompiledField& field, std::string_view value, std::size_t code_points,
                        std::string_view file_path, std::vector<IssueDetailDTO>& out);
void check_number_rules(const CompiledField& field, NumberValue value, std::string_view file_path,
                        std::vector<IssueDetailDTO>& out);
bool kind_matches(std::int64_t data_type, ValueKind kind);

}  // namespace record_validation_detail

// Validates one field of `container` (an object record or a nested object value), appending its
// issues and those of its children to `out`. The field path was fixed when the schema was
// compiled (the parent's path, ".", the field's `ename`).
template <typename V, typename Traits = RecordValueTraits<V>>
requires RecordValue<V, Traits>
void _validate_field(const CompiledField& field, const V& container, std::string_view file_path,
                     std::vector<IssueDetailDTO>& out) {
  namespace d = record_validation_detail;
  const auto found = Traits::find_member(container, field.ename);
  if (!found) {
    if (field.required) {
      d::add_issue(out, IssueSeverity::ERROR, "required_missing", "missing required field: " + field.ename,
                   file_path, field.path);
    }
    return;
  }
  const V& value = *found;
  const ValueKind kind = Traits::kind(value);
  if (!d::kind_matches(field.data_type, kind)) {
    d::add_issue(out, IssueSeverity::ERROR, "type_mismatch", "field type mismatch for " + field.ename,
                 file_path, field.path);
    return;
  }
  if (kind == ValueKind::kString && field.string_rule != StringRule::kNone) {
    const std::size_t code_points =
        field.string_rule == StringRule::kText ? Traits::code_point_length(value) : 0;
    d::check_string_rules(field, Traits::string_view(value), code_points, file_path, out);
  } else if ((kind == ValueKind::kInteger || kind == ValueKind::kFloat) && (field.minimum || field.maximum)) {
    d::check_number_rules(field, d::NumberValue{Traits::as_integer(value), Traits::as_double(value)}, file_path,
                          out);
  }
  if (kind == ValueKind::kObject) {
    for (const CompiledField& child : field.children)
      _validate_field<V, Traits>(child, value, file_path, out);
  }
}

// Validates one record against every top-level field, in declaration order, appending to `out`.
template <typename V, typename Traits = RecordValueTraits<V>>
requires RecordValue<V, Traits>
void validate_record_into(const V& record, const CompiledSchema& schema, std::string_view file_path,
                          std::vector<IssueDetailDTO>& out) {
  for (const CompiledField& field : schema.fields())
    _validate_field<V, Traits>(field, record, file_path, out);
}

// Validates one record; every issue carries `file_path` (the record path) and its field path.
template <typename V, typename Traits = RecordValueTraits<V>>
requires RecordValue<V, Traits> std::vector<IssueDetailDTO> validate_record(const V& record,
                                                                            const CompiledSchema& schema,
                                                                            std::string_view file_path) {
  std::vector<IssueDetailDTO> out;
  validate_record_into<V, Traits>(record, schema, file_path, out);
  return out;
}

// Faults of a metadata schema that would otherwise surface only as findings on every record: a
// pattern rule that does not compile in the manifests' dialect, a `data_type` outside 1-6 (its
// values are never tested), an `ename` repeated among siblings. One text per fault, in
// declaration order, each starting with the field path ("metadata field 'a.b': ...").
std::vector<std::string> schema_warnings(const std::vector<MetadataField>& metadata);

// One-off convenience: compiles the schema of `config` and validates one record. Per-task code
// compiles a CompiledSchema once instead.
std::vector<IssueDetailDTO> validate_record(const core::Json& record, const PlatformConfig& config,
                                            std::string_view file_path);

}  // namespace corvane::model
