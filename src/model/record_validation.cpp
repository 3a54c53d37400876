#include "model/record_validation.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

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

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// The JIT stack of the calling thread, shared by every pattern: PCRE2's default of 32 KiB on
// the machine stack gives up on a group repeated over a few thousand characters.
pcre2_jit_stack* thread_jit_stack(void*) {
  struct JitStackDeleter {
    void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
  };
  thread_local std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack(
      pcre2_jit_stack_create(32 * 1024, kPatternJitStackBytes, nullptr));
  return stack.get();  // null (out of memory): PCRE2 falls back to its default
}

}  // namespace

// One compiled expression with its match context (the match limit). Both are only read after
// construction, which PCRE2 allows from several threads at once.
class CompiledPattern {
 public:
  // Throws std::runtime_error with PCRE2's message and the offset when the expression does not
  // compile.
  explicit CompiledPattern(std::string_view expression) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_ANCHORED | PCRE2_ENDANCHORED,
                      &error, &offset, nullptr);
    if (code_ == nullptr) {
      throw std::runtime_error(pcre2_message(error) + " at offset " + std::to_string(offset));
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // without JIT support the interpreter runs
    context_ = pcre2_match_context_create(nullptr);
    if (context_ == nullptr) {
      pcre2_code_free(code_);
      throw std::bad_alloc();
    }
    pcre2_set_match_limit(context_, kPatternMatchLimit);
    pcre2_jit_stack_assign(context_, thread_jit_stack, nullptr);
  }
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;
  ~CompiledPattern() {
    pcre2_match_context_free(context_);
    pcre2_code_free(code_);
  }

  // True for a whole-value match, false for none; nullopt with `error` set when the match could
  // not decide (match limit hit, out of memory, JIT stack exhausted).
  std::optional<bool> matches(std::string_view value, std::string& error) const {
    // One match data block per thread, shared by every pattern: only the verdict is read, and
    // a block with one pair reports a match (as 0) whatever the pattern's groups.
    struct MatchDataDeleter {
      void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
    };
    thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create(1, nullptr));
    if (!data) throw std::bad_alloc();
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(), 0, 0,
                               data.get(), context_);
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    error = pcre2_message(rc);
    return std::nullopt;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

namespace {

using core::Json;

// A text in quotes as an interactive shell of a common scripting language echoes it: single
// quotes unless the text holds a single quote and no double quote; backslash, the quote and
// control characters escaped.
std::string repr_quoted(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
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
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return core::format_float(v);
}

// A JSON value as the scripting language behind the manifests prints it ("True", "None", 2.5,
// {'a': [1, 'x']}); texts inside containers are quoted.
std::string value_text(const Json& v, bool nested) {
  switch (v.type()) {
    case Json::value_t::string:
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
    default:
      return "None";
  }
}

std::optional<RuleBound> integer_bound(const Json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  RuleBound b;
  b.exact = RecordValueTraits<Json>::as_int64(*v);
  b.value = v->get<double>();
  b.text = v->dump();
  return b;
}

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
  std::string listed = "[";
  for (const std::string& a : allowed) {
    if (listed.size() > 1) listed += ", ";
    listed += repr_quoted(a);
  }
  field.allowed = std::move(allowed);
  field.allowed_text = listed + "]";
}

using PatternCache =
    std::map<std::string, std::pair<std::shared_ptr<const CompiledPattern>, std::string>, std::less<>>;

void read_pattern(const Json& range, CompiledField& field, PatternCache& cache) {
  const Json* value = member(range, "value");
  if (value == nullptr || value->is_null()) return;
  const std::string expression = value_text(*value, false);
  if (expression.empty()) return;
  auto it = cache.find(expression);
  if (it == cache.end()) {
    std::pair<std::shared_ptr<const CompiledPattern>, std::string> entry;
    try {
      entry.first = std::make_shared<const CompiledPattern>(expression);
    } catch (const std::runtime_error& e) {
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
  field.path = parent_path.empty() ? source.ename : parent_path + "." + source.ename;
  field.data_type = source.data_type;
  field.required = source.is_require == 1;
  if (source.valueRange && source.valueRange->is_object() && !source.valueRange->empty()) {
    const Json& range = *source.valueRange;
    if (source.data_type == static_cast<int>(DataTypeEnum::STRING)) {
      const Json* type = member(range, "type");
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
        if (field.pattern || !field.pattern_error.empty()) field.string_rule = StringRule::kPattern;
      }
    } else if (source.data_type == static_cast<int>(DataTypeEnum::INTEGER) ||
               source.data_type == static_cast<int>(DataTypeEnum::NUMBER)) {
      field.minimum = number_bound(member(range, "minimum"));
      field.maximum = number_bound(member(range, "maximum"));
    }
  }
  field.children.reserve(source.children.size());
  for (const MetadataField& child : source.children)
    field.children.push_back(compile_field(child, field.path, cache));
  return field;
}

bool less_than(const record_validation_detail::NumberValue& value, const RuleBound& bound) {
  if (value.exact && bound.exact) return *value.exact < *bound.exact;
  return value.value < bound.value;
}

bool greater_than(const record_validation_detail::NumberValue& value, const RuleBound& bound) {
  if (value.exact && bound.exact) return *value.exact > *bound.exact;
  return value.value > bound.value;
}

}  // namespace

CompiledSchema::CompiledSchema(const std::vector<MetadataField>& metadata) {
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
      const NumberValue length{static_cast<std::int64_t>(code_points), static_cast<double>(code_points)};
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
      if (!field.allowed.empty() &&
          std::find(field.allowed.begin(), field.allowed.end(), value) == field.allowed.end()) {
        add_issue(out, IssueSeverity::ERROR, "enum_violation", "value not in enum: " + field.allowed_text,
                  file_path, field.path);
      }
      break;
    case StringRule::kPattern: {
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

std::vector<IssueDetailDTO> validate_record(const core::Json& record, const PlatformConfig& config,
                                            std::string_view file_path) {
  return validate_record(record, CompiledSchema(config), file_path);
}

}  // namespace corvane::model
