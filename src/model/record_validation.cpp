/*
 * Compiles metadata field declarations into a tree of CompiledField rules and checks record values
 * against them, adding IssueDetailDTO entries. The CompiledSchema constructor walks the metadata
 * depth first. It builds dotted field paths and reads each string rule (text lengths, an enum list
 * or a pattern) and each numeric bound once. A PatternCache lives for one compile, so fields with
 * the same expression share one PatternRule or one syntax error. The record_validation_detail
 * functions check single values and append issues. schema_warnings compiles the same metadata and
 * reports repeated names, unknown data types and patterns that do not compile. Values in messages
 * are printed the way the scripting language prints them.
 */
#include "model/record_validation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/text_util.h"

namespace corvane::model {

namespace {

using core::Json;

// A text in quotes as an interactive shell of a common scripting language echoes it: single
// quotes unless the text holds a single quote and no double quote; backslash, the quote and
// control characters escaped.
std::string repr_quoted(std::string_view text) {
  // Double quotes are chosen only to avoid escaping. it's becomes "it's", while a'b"c stays
  // single-quoted as 'a\'b"c'.
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    // len receives the byte length of the decoded code point. A multi-byte character is then
    // copied whole by the final branch and skipped whole by i += len.
    const char32_t c = core::decode_utf8_at(text, i, len);
    char buf[16];
    if (c == '\\' || c == static_cast<char32_t>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += quote;
  return out;
}

std::string float_text(double v) {
  // NaN and the infinities are spelled nan, inf and -inf. Every other double goes through
  // format_float.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return core::format_float(v);
}

// A JSON value as the scripting language behind the manifests prints it ("True", "None", 2.5,
// {'a': [1, 'x']}); texts inside containers are quoted.
std::string value_text(const Json& v, bool nested) {
  switch (v.type()) {
    case Json::value_t::string:
      // A top-level text prints bare, for example when it is an enum value or a pattern. Inside
      // containers it is quoted: ['a', 1].
      return nested ? repr_quoted(v.get_ref<const std::string&>()) : v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return v.dump();
    case Json::value_t::number_float:
      return float_text(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      for (const Json& e : v) {
        if (out.size() > 1) out += ", ";
        out += value_text(e, true);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      for (const auto& [k, e] : v.items()) {
        if (out.size() > 1) out += ", ";
        out += repr_quoted(k) + ": " + value_text(e, true);
      }
      return out + "}";
    }
    // null and any other kind print None.
    default:
      return "None";
  }
}

// Keeps the exact Int128 for exact comparison, plus a double and the text used in messages. Only
// JSON integers count, so a minLength of 2.0 gives no bound at all.
std::optional<RuleBound> integer_bound(const Json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  RuleBound b;
  b.exact = RecordValueTraits<Json>::as_integer(*v);
  b.value = v->get<double>();
  b.text = v->dump();
  return b;
}

// Floats are accepted here. They carry no exact value, so comparisons against them go through
// compare_exact or plain doubles.
std::optional<RuleBound> number_bound(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->is_number_integer()) return integer_bound(v);
  RuleBound b;
  b.value = v->get<double>();
  b.text = float_text(b.value);
  return b;
}

const Json* member(const Json& object, std::string_view key) {
  return RecordValueTraits<Json>::find_member(object, key);
}

// Each array item becomes one allowed value, even one containing commas. Any other non-null value
// is printed and split at commas: "a, b,,c" gives a, b, c. Pieces are trimmed of Unicode space,
// and empty ones are dropped.
void read_enum(const Json& range, CompiledField& field) {
  const Json* value = member(range, "value");
  std::vector<std::string> allowed;
  auto add = [&allowed](std::string_view piece) {
    const std::string_view t = core::trim_unicode(piece);
    if (!t.empty()) allowed.emplace_back(t);
  };
  if (value != nullptr && value->is_array()) {
    for (const Json& e : *value) add(value_text(e, false));
  } else if (value != nullptr && !value->is_null()) {
    const std::string text = value_text(*value, false);
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = text.find(',', start);
      add(std::string_view(text).substr(start,
                                        comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // allowed_text is the list as the issue message shows it, for example ['a', 'b'].
  std::string listed = "[";
  for (const std::string& a : allowed) {
    if (listed.size() > 1) listed += ", ";
    listed += repr_quoted(a);
  }
  field.allowed = std::move(allowed);
  field.allowed_text = listed + "]";
}

using PatternCache =
    std::map<std::string, std::pair<std::shared_ptr<const PatternRule>, std::string>, std::less<>>;

// The cache is keyed by the expression text and stores either the compiled rule or the syntax
// error message. A bad expression is therefore compiled once per schema, and its message is
// reused. A null or empty value leaves the field without a pattern.
void read_pattern(const Json& range, CompiledField& field, PatternCache& cache) {
  const Json* value = member(range, "value");
  if (value == nullptr || value->is_null()) return;
  const std::string expression = value_text(*value, false);
  if (expression.empty()) return;
  auto it = cache.find(expression);
  if (it == cache.end()) {
    std::pair<std::shared_ptr<const PatternRule>, std::string> entry;
    try {
      entry.first = std::make_shared<const PatternRule>(expression);
    } catch (const PatternSyntaxError& e) {
      entry.second = e.what();
    }
    it = cache.emplace(expression, std::move(entry)).first;
  }
  field.pattern = it->second.first;
  field.pattern_error = it->second.second;
}

CompiledField compile_field(const MetadataField& source, const std::string& parent_path,
                            PatternCache& cache) {
  CompiledField field;
  field.ename = source.ename;
  // Paths join with dots. Parent a and child b give a.b, and a top-level field's path is its
  // ename.
  field.path = parent_path.empty() ? source.ename : parent_path + "." + source.ename;
  field.data_type = source.data_type;
  // Only an is_require of exactly 1 makes the field required.
  field.required = source.is_require == 1;
  if (source.valueRange && source.valueRange->is_object() && !source.valueRange->empty()) {
    const Json& range = *source.valueRange;
    if (source.data_type == static_cast<int>(DataTypeEnum::STRING)) {
      const Json* type = member(range, "type");
      // The rule type is compared in lower case, so "Enum" and "enum" both select the enum rule. A
      // missing type selects no rule.
      const std::string rule = type == nullptr ? std::string() : core::ascii_lower(value_text(*type, false));
      if (rule == "text") {
        field.string_rule = StringRule::kText;
        field.min_length = integer_bound(member(range, "minLength"));
        field.max_length = integer_bound(member(range, "maxLength"));
      } else if (rule == "enum") {
        field.string_rule = StringRule::kEnum;
        read_enum(range, field);
      } else if (rule == "pattern") {
        read_pattern(range, field, cache);
        // kPattern is set only when there was an expression. A null or empty value leaves kNone,
        // so the field gets no pattern check and no warning.
        if (field.pattern || !field.pattern_error.empty()) field.string_rule = StringRule::kPattern;
      }
    } else if (source.data_type == static_cast<int>(DataTypeEnum::INTEGER) ||
               source.data_type == static_cast<int>(DataTypeEnum::NUMBER)) {
      field.minimum = number_bound(member(range, "minimum"));
      field.maximum = number_bound(member(range, "maximum"));
    }
  }
  // Children are compiled with this field's path as parent and share the same cache.
  field.children.reserve(source.children.size());
  for (const MetadataField& child : source.children)
    field.children.push_back(compile_field(child, field.path, cache));
  return field;
}

// -1, 0 or 1 as an integer compares with a double, exactly; nullopt for NaN.
std::optional<int> compare_exact(Int128 integer, double d) {
  if (std::isnan(d)) return std::nullopt;
  constexpr double kTwoTo127 = 170141183460469231731687303715884105728.0;
  if (d >= kTwoTo127) return -1;
  if (d < -kTwoTo127) return 1;
  const double floor = std::floor(d);
  const auto whole = static_cast<Int128>(floor);
  if (integer < whole) return -1;
  if (integer > whole) return 1;  // integer >= floor + 1 > d when d has a fraction
  return floor == d ? 0 : -1;
}

// -1, 0 or 1 as a record value compares with a bound; nullopt when they are unordered (NaN).
std::optional<int> compare(const record_validation_detail::NumberValue& value, const RuleBound& bound) {
  // Both exact means a pure integer comparison. With one side exact, compare_exact is used, and
  // its sign is flipped when the bound is the exact side. Only two inexact values fall back to
  // doubles.
  if (value.exact && bound.exact)
    return *value.exact < *bound.exact ? -1 : (*value.exact > *bound.exact ? 1 : 0);
  if (value.exact) return compare_exact(*value.exact, bound.value);
  if (bound.exact) {
    const std::optional<int> reversed = compare_exact(*bound.exact, value.value);
    if (!reversed) return std::nullopt;
    return -*reversed;
  }
  if (std::isnan(value.value) || std::isnan(bound.value)) return std::nullopt;
  return value.value < bound.value ? -1 : (value.value > bound.value ? 1 : 0);
}

// An unordered comparison is never a violation, so a NaN value passes both minimum and maximum.
bool less_than(const record_validation_detail::NumberValue& value, const RuleBound& bound) {
  const std::optional<int> c = compare(value, bound);
  return c && *c < 0;
}

bool greater_than(const record_validation_detail::NumberValue& value, const RuleBound& bound) {
  const std::optional<int> c = compare(value, bound);
  return c && *c > 0;
}

}  // namespace

CompiledSchema::CompiledSchema(const std::vector<MetadataField>& metadata) {
  // The pattern cache lives only for this constructor, so sharing happens within one schema, never
  // across schemas.
  PatternCache cache;
  fields_.reserve(metadata.size());
  for (const MetadataField& field : metadata) fields_.push_back(compile_field(field, std::string(), cache));
}

namespace record_validation_detail {

void add_issue(std::vector<IssueDetailDTO>& out, IssueSeverity severity, std::string_view code,
               std::string detail, std::string_view file_path, const std::string& field_path) {
  IssueDetailDTO issue;
  issue.severity = severity;
  issue.issue_code = std::string(code);
  issue.detail = std::move(detail);
  issue.file_path = std::string(file_path);
  issue.field_path = field_path;
  out.push_back(std::move(issue));
}

// NUMBER accepts integers as well as floats. An unrecognised data_type accepts every kind, which
// schema_warnings reports.
bool kind_matches(std::int64_t data_type, ValueKind kind) {
  switch (data_type) {
    case static_cast<int>(DataTypeEnum::STRING):
      return kind == ValueKind::kString;
    case static_cast<int>(DataTypeEnum::INTEGER):
      return kind == ValueKind::kInteger;
    case static_cast<int>(DataTypeEnum::NUMBER):
      return kind == ValueKind::kInteger || kind == ValueKind::kFloat;
    case static_cast<int>(DataTypeEnum::BOOLEAN):
      return kind == ValueKind::kBool;
    case static_cast<int>(DataTypeEnum::OBJECT):
      return kind == ValueKind::kObject;
    case static_cast<int>(DataTypeEnum::ARRAY):
      return kind == ValueKind::kArray;
    default:
      return true;
  }
}

void check_string_rules(const CompiledField& field, std::string_view value, std::size_t code_points,
                        std::string_view file_path, std::vector<IssueDetailDTO>& out) {
  switch (field.string_rule) {
    case StringRule::kText: {
      // The length is the code-point count the caller passes, not the byte size. It is turned into
      // an exact NumberValue so the same comparison used for number bounds applies.
      const NumberValue length{static_cast<Int128>(code_points), static_cast<double>(code_points)};
      if (field.min_length && less_than(length, *field.min_length)) {
        add_issue(out, IssueSeverity::ERROR, "min_length_violation",
                  "value length < minLength(" + field.min_length->text + ")", file_path, field.path);
      }
      if (field.max_length && greater_than(length, *field.max_length)) {
        add_issue(out, IssueSeverity::ERROR, "max_length_violation",
                  "value length > maxLength(" + field.max_length->text + ")", file_path, field.path);
      }
      break;
    }
    case StringRule::kEnum:
      // An empty allowed list imposes nothing. Otherwise the value must equal one allowed entry
      // exactly and case-sensitively. The allowed entries were trimmed, but the value is compared
      // as given.
      if (!field.allowed.empty() &&
          std::find(field.allowed.begin(), field.allowed.end(), value) == field.allowed.end()) {
        add_issue(out, IssueSeverity::ERROR, "enum_violation", "value not in enum: " + field.allowed_text,
                  file_path, field.path);
      }
      break;
    case StringRule::kPattern: {
      // A pattern that failed to compile produces a WARN on every value, not an ERROR. A match
      // that reports no result also warns with its own error. Only a clean non-match is an ERROR.
      if (!field.pattern) {
        add_issue(out, IssueSeverity::WARN, "invalid_pattern_rule",
                  "invalid pattern rule: " + field.pattern_error, file_path, field.path);
        break;
      }
      std::string error;
      const std::optional<bool> matched = field.pattern->matches(value, error);
      if (!matched) {
        add_issue(out, IssueSeverity::WARN, "invalid_pattern_rule", "invalid pattern rule: " + error,
                  file_path, field.path);
      } else if (!*matched) {
        add_issue(out, IssueSeverity::ERROR, "pattern_violation", "value does not match regex pattern",
                  file_path, field.path);
      }
      break;
    }
    case StringRule::kNone:
      break;
  }
}

void check_number_rules(const CompiledField& field, NumberValue value, std::string_view file_path,
                        std::vector<IssueDetailDTO>& out) {
  // The two bounds are checked independently. With minimum 10 and maximum 5, the value 7 gets both
  // issues.
  if (field.minimum && less_than(value, *field.minimum)) {
    add_issue(out, IssueSeverity::ERROR, "minimum_violation", "value < minimum(" + field.minimum->text + ")",
              file_path, field.path);
  }
  if (field.maximum && greater_than(value, *field.maximum)) {
    add_issue(out, IssueSeverity::ERROR, "maximum_violation", "value > maximum(" + field.maximum->text + ")",
              file_path, field.path);
  }
}

}  // namespace record_validation_detail

namespace {

void collect_schema_warnings(const std::vector<MetadataField>& fields,
                             const std::vector<CompiledField>& compiled, std::vector<std::string>& out) {
  // compiled was built from fields, so index i refers to the same declaration in both. seen covers
  // one sibling list only, because the recursion below starts a fresh map.
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const MetadataField& source = fields[i];
    const CompiledField& field = compiled[i];
    const std::string head = "metadata field " + repr_quoted(field.path) + ": ";
    // Fires at the second occurrence only, so three fields with the same ename give one warning.
    if (++seen[source.ename] == 2)
      out.push_back(head +
                    "ename repeated among its siblings; every declaration is checked against the same value");
    if (source.data_type < static_cast<int>(DataTypeEnum::STRING) ||
        source.data_type > static_cast<int>(DataTypeEnum::ARRAY))
      out.push_back(head + "unknown data_type " + std::to_string(source.data_type) +
                    "; any value will be accepted");
    if (field.string_rule == StringRule::kPattern && !field.pattern)
      out.push_back(head + "pattern rule does not compile (" + field.pattern_error +
                    "); every record with this field will get \"invalid_pattern_rule\"");
    collect_schema_warnings(source.children, field.children, out);
  }
}

}  // namespace

std::vector<std::string> schema_warnings(const std::vector<MetadataField>& metadata) {
  // The schema is compiled only to read its pattern results, then discarded.
  const CompiledSchema schema(metadata);
  std::vector<std::string> out;
  collect_schema_warnings(metadata, schema.fields(), out);
  return out;
}

std::vector<IssueDetailDTO> validate_record(const core::Json& record, const PlatformConfig& config,
                                            std::string_view file_path) {
  // A schema is compiled on every call, including its patterns. Records sharing one config can use
  // a single CompiledSchema with the overload called here.
  return validate_record(record, CompiledSchema(config), file_path);
}

}  // namespace corvane::model
