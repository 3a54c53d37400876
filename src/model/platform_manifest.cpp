#include "model/platform_manifest.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "core/crypto_bridge.h"
#include "core/platform/file_system.h"
#include "core/text_util.h"

namespace corvane::model {
namespace {

using core::Json;

constexpr std::string_view kInvalidContent = "invalid json-like content";
constexpr std::string_view kNoCompleteBlock = "no complete json object/array found";

constexpr std::string_view kFieldRequired = "Field required";
constexpr std::string_view kNeedString = "Input should be a valid string";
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
constexpr std::string_view kNeedObject = "Input should be an object";
constexpr std::string_view kNeedList = "Input should be a valid list";

constexpr std::string_view kRootLocation = "<root>";

constexpr std::array<std::string_view, 9> kModalTypes = {"text",       "image",   "audio", "video",     "3d",
                                                         "timeseries", "science", "other", "multimodal"};
constexpr std::array<std::string_view, 3> kScaleUnits = {"MB", "GB", "TB"};

// ---------------------------------------------------------------------------------------------
// Unicode whitespace over UTF-8 text: the characters a general-purpose `isspace` on code points
// accepts (ASCII blanks and controls 0x09-0x0D, 0x1C-0x1F, plus U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Invalid UTF-8 is never whitespace.

std::size_t _space_length_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D) || (b0 >= 0x1C && b0 <= 0x1F)) return 1;
  if (b0 < 0xC2 || b0 > 0xE3 || i + 1 >= text.size()) return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  if (b0 == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  if (i + 2 >= text.size()) return 0;
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  const bool space =
      (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) ||
      (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
      (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) || (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);
  return space ? 3 : 0;
}

std::string_view _strip_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const auto n = _space_length_at(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  for (bool stripped = true; stripped && !text.empty();) {
    stripped = false;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (_space_length_at(text, text.size() - n) == n) {
        text.remove_suffix(n);
        stripped = true;
        break;
      }
    }
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Value kinds.

bool _all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The outcome of reading one value as a number or an integer: the value, or why it was refused.
struct Coerced {
  std::optional<double> number;
  std::optional<std::int64_t> integer;
  std::string_view error;
};

Coerced _refused(std::string_view error) { return Coerced{std::nullopt, std::nullopt, error}; }
Coerced _number(double value) { return Coerced{value, std::nullopt, {}}; }
Coerced _integer(std::int64_t value) { return Coerced{std::nullopt, value, {}}; }

// A decimal number written as text: [+-] (digits [. digits] | . digits) [(e|E) [+-] digits],
// surrounding whitespace allowed. Out-of-range magnitudes are refused; underflow gives zero.
Coerced _number_from_text(std::string_view raw) {
  std::string_view s = _strip_unicode_space(raw);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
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
  if (int_part.empty() && frac_part.empty()) return _refused(kNeedNumberParse);
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    const std::string_view exp_digits = digits();
    if (exp_digits.empty()) return _refused(kNeedNumberParse);
    for (char c : exp_digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return _refused(kNeedNumberParse);

  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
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

Coerced _as_number(const Json& v) {
  if (v.is_number_integer()) {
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

constexpr double kTwoPow63 = 9223372036854775808.0;

// A whole number written as text: [+-] digits, optionally followed by a point and zeros only.
Coerced _integer_from_text(std::string_view raw) {
  std::string_view s = _strip_unicode_space(raw);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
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
  if (ec != std::errc() || magnitude > kMax + (negative ? 1U : 0U)) return _refused(kNeedIntegerRange);
  if (!negative) return _integer(static_cast<std::int64_t>(magnitude));
  if (magnitude == kMax + 1U) return _integer(std::numeric_limits<std::int64_t>::min());
  return _integer(-static_cast<std::int64_t>(magnitude));
}

Coerced _as_integer(const Json& v) {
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
    if (!std::isfinite(d)) return _refused(kNeedFinite);
    if (std::trunc(d) != d) return _refused(kNeedIntegerFraction);
    if (d < -kTwoPow63 || d >= kTwoPow63) return _refused(kNeedIntegerRange);
    return _integer(static_cast<std::int64_t>(d));
  }
  if (v.is_string()) return _integer_from_text(v.get_ref<const std::string&>());
  return _refused(kNeedInteger);
}

// ---------------------------------------------------------------------------------------------
// Validation. Fields are visited in declaration order; each violation is recorded with the dotted
// path of the field being visited.

class _Validator {
 public:
  std::vector<ManifestViolation> violations;

  PlatformConfig document(const Json& doc) {
    PlatformConfig config;
    if (!doc.is_object()) {
      fail(kNeedObject);
      return config;
    }
    with_object(doc, "dataset", [&](const Json& v) { dataset(v, config.dataset); });
    with_object(doc, "security", [&](const Json& v) {
      config.security.public_key = string_field(v, "public_key", true).value_or("");
    });
    with_object(doc, "client", [&](const Json& v) {
      config.client.name = string_field(v, "name", true).value_or("");
      config.client.version = string_field(v, "version", true).value_or("");
    });
    return config;
  }

 private:
  std::vector<std::string> path_;

  // Enters one path segment for the lifetime of the scope.
  class Scope {
   public:
    Scope(_Validator& validator, std::string segment) : validator_(validator) {
      validator_.path_.push_back(std::move(segment));
    }
    ~Scope() { validator_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    _Validator& validator_;
  };

  std::string location() const {
    if (path_.empty()) return std::string(kRootLocation);
    std::string out;
    for (const auto& segment : path_) {
      if (!out.empty()) out.push_back('.');
      out.append(segment);
    }
    return out;
  }

  void fail(std::string_view message) { violations.push_back({location(), std::string(message)}); }

  static const Json* find(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }

  template <typename Visit>
  void with_object(const Json& parent, const char* key, Visit&& visit) {
    Scope scope(*this, key);
    const Json* value = find(parent, key);
    if (value == nullptr) return fail(kFieldRequired);
    if (!value->is_object()) return fail(kNeedObject);
    visit(*value);
  }

  std::optional<std::string> string_field(const Json& parent, const char* key, bool required) {
    Scope scope(*this, key);
    const Json* value = find(parent, key);
    if (value == nullptr) {
      if (required) fail(kFieldRequired);
      return std::nullopt;
    }
    if (!value->is_string()) {
      fail(kNeedString);
      return std::nullopt;
    }
    return value->get<std::string>();
  }

  // Present and valid: the value. Absent, or refused (recorded): nothing.
  std::optional<double> number_field(const Json& parent, const char* key, bool required) {
    Scope scope(*this, key);
    const Json* value = find(parent, key);
    if (value == nullptr) {
      if (required) fail(kFieldRequired);
      return std::nullopt;
    }
    const Coerced c = _as_number(*value);
    if (!c.number) fail(c.error);
    return c.number;
  }

  std::optional<std::int64_t> integer_field(const Json& parent, const char* key, bool required) {
    Scope scope(*this, key);
    const Json* value = find(parent, key);
    if (value == nullptr) {
      if (required) fail(kFieldRequired);
      return std::nullopt;
    }
    const Coerced c = _as_integer(*value);
    if (!c.integer) fail(c.error);
    return c.integer;
  }

  double tolerance_field(const Json& parent, const char* key) {
    const auto value = number_field(parent, key, false);
    if (value && (*value < 0.0 || *value > 1.0)) {
      Scope scope(*this, key);
      fail(TOLERANCE_MESSAGE);
    }
    return value.value_or(0.0);
  }

  void dataset(const Json& v, DatasetConfig& out) {
    with_object(v, "base_info", [&](const Json& b) { base_info(b, out.base_info); });
    Scope scope(*this, "metadata");
    const Json* metadata = find(v, "metadata");
    if (metadata == nullptr || metadata->is_null() || metadata->is_object()) return;
    field_list(*metadata, out.metadata);
  }

  void base_info(const Json& v, BaseInfo& out) {
    out.dataset_id = string_field(v, "dataset_id", true).value_or("");
    out.dataset_name = string_field(v, "dataset_name", true).value_or("");
    out.description = string_field(v, "description", false).value_or("");
    if (const auto modal = string_field(v, "modal_type", true)) {
      out.modal_type = core::ascii_lower(_strip_unicode_space(*modal));
      if (std::find(kModalTypes.begin(), kModalTypes.end(), out.modal_type) == kModalTypes.end()) {
        Scope scope(*this, "modal_type");
        fail(MODAL_TYPE_MESSAGE);
      }
    }
    with_object(v, "data_scale", [&](const Json& scale) {
      const auto min = number_field(scale, "min", true);
      const auto max = number_field(scale, "max", true);
      out.data_scale.min = min.value_or(0.0);
      out.data_scale.max = max.value_or(0.0);
      if (min && max && *min > *max) fail(DATA_SCALE_RANGE_MESSAGE);
    });
    if (const auto unit = string_field(v, "data_scale_unit", true)) {
      out.data_scale_unit = core::ascii_upper(_strip_unicode_space(*unit));
      if (std::find(kScaleUnits.begin(), kScaleUnits.end(), out.data_scale_unit) == kScaleUnits.end()) {
        Scope scope(*this, "data_scale_unit");
        fail(DATA_SCALE_UNIT_MESSAGE);
      }
    }
    out.file_corruption_tolerance = tolerance_field(v, "file_corruption_tolerance");
    out.data_duplication_tolerance = tolerance_field(v, "data_duplication_tolerance");
  }

  // `list` is the value at the current path; it must be an array of field objects.
  void field_list(const Json& list, std::vector<MetadataField>& out) {
    if (!list.is_array()) return fail(kNeedList);
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      Scope scope(*this, std::to_string(i));
      const Json& item = list[i];
      if (!item.is_object()) {
        fail(kNeedObject);
        continue;
      }
      metadata_field(item, out.emplace_back());
    }
  }

  // Recursion depth is bounded by the document's nesting, which the reader caps.
  void metadata_field(const Json& v, MetadataField& out) {
    out.ename = string_field(v, "ename", true).value_or("");
    out.cname = string_field(v, "cname", false).value_or("");
    out.data_type = integer_field(v, "data_type", true).value_or(0);
    out.is_require = integer_field(v, "is_require", false).value_or(0);
    out.desc = string_field(v, "desc", false).value_or("");
    out.remark = string_field(v, "remark", false).value_or("");
    if (const Json* range = find(v, "valueRange"); range != nullptr && !range->is_null()) {
      if (range->is_object()) {
        out.valueRange = *range;
      } else {
        Scope scope(*this, "valueRange");
        fail(kNeedObject);
      }
    }
    if (const Json* children = find(v, "children"); children != nullptr) {
      Scope scope(*this, "children");
      field_list(*children, out.children);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Writing back.

Json _field_json(const MetadataField& field) {
  Json children = Json::array();
  for (const auto& child : field.children) children.push_back(_field_json(child));
  return Json{
      {"ename", field.ename},
      {"cname", field.cname},
      {"data_type", field.data_type},
      {"is_require", field.is_require},
      {"desc", field.desc},
      {"remark", field.remark},
      {"valueRange", field.valueRange ? *field.valueRange : Json(nullptr)},
      {"children", std::move(children)},
  };
}

// ---------------------------------------------------------------------------------------------
// Files.

std::string _final_component(const std::filesystem::path& path) {
  // "dir/name.enc/" names the same file as "dir/name.enc".
  if (!path.has_filename() && path.has_parent_path()) return path.parent_path().filename().string();
  return path.filename().string();
}

// The manifest file's bytes, read only when that is safe and bounded (see load_platform_config).
std::string _read_manifest_file(const std::filesystem::path& path) {
  try {
    return core::platform::read_regular_file(path, MAX_MANIFEST_BYTES);
  } catch (const std::system_error& e) {
    throw ManifestReadError(e.what());
  } catch (const core::platform::FileReadRefused& e) {
    throw ManifestReadError(e.what());
  }
}

// Throws when `text` is not well-formed UTF-8, naming the offending byte and its offset.
void _check_utf8(std::string_view text) {
  if (const auto error = core::find_utf8_error(text))
    throw ManifestReadError("manifest file is not valid UTF-8: " + core::describe(*error));
}

std::string _parser_message(std::string_view what) {
  // nlohmann prefixes its texts with "[json.exception.<kind>.<id>] ".
  if (what.starts_with("[json.exception.")) {
    if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

ManifestValidationError::ManifestValidationError(std::vector<ManifestViolation> violations)
    : ManifestError([&] {
        std::string text = std::to_string(violations.size()) +
                           (violations.size() == 1 ? " validation error" : " validation errors") +
                           " for PlatformConfig";
        for (const auto& v : violations) text += "\n" + v.location + "\n  " + v.message;
        return text;
      }()),
      violations_(std::move(violations)) {}

std::string _strip_line_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char quote = 0;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      out.push_back(c);
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const auto end = text.find_first_of("\r\n", i);
      if (end == std::string_view::npos) break;
      i = end - 1;  // the line break itself is copied next round
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view _extract_first_json_block(std::string_view text) {
  const auto start = text.find_first_of("{[");
  if (start == std::string_view::npos) throw RelaxedJsonError(std::string(kNoCompleteBlock));
  std::vector<char> expected{text[start] == '{' ? '}' : ']'};
  char quote = 0;
  bool escaped = false;
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{' || c == '[') {
      if (expected.size() >= MAX_JSON_NESTING) {
        throw RelaxedJsonError("json nesting deeper than " + std::to_string(MAX_JSON_NESTING) +
                               " levels is not supported");
      }
      expected.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (expected.empty() || expected.back() != c) throw RelaxedJsonError(std::string(kInvalidContent));
      expected.pop_back();
      if (expected.empty()) return text.substr(start, i - start + 1);
    }
  }
  throw RelaxedJsonError(std::string(kNoCompleteBlock));
}

std::string _remove_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ',') {
      std::size_t j = i + 1;
      while (j < text.size()) {
        const auto n = _space_length_at(text, j);
        if (n == 0) break;
        j += n;
      }
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) {
        i = j - 1;  // drop the comma and the blanks; the closer is copied next round
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

core::Json loads_relaxed_json(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  const std::string uncommented = _strip_line_comments(text);
  const std::string block = _remove_trailing_commas(_extract_first_json_block(uncommented));
  try {
    return Json::parse(block);
  } catch (const nlohmann::json::exception& e) {
    throw RelaxedJsonError(_parser_message(e.what()));
  }
}

PlatformConfig validate_platform_config(const core::Json& document) {
  _Validator validator;
  PlatformConfig config = validator.document(document);
  if (!validator.violations.empty()) throw ManifestValidationError(std::move(validator.violations));
  return config;
}

core::Json to_json(const PlatformConfig& config) {
  const BaseInfo& b = config.dataset.base_info;
  Json metadata = Json::array();
  for (const auto& field : config.dataset.metadata) metadata.push_back(_field_json(field));
  return Json{
      {"dataset",
       {
           {"base_info",
            {
                {"dataset_id", b.dataset_id},
                {"dataset_name", b.dataset_name},
                {"description", b.description},
                {"modal_type", b.modal_type},
                {"data_scale", {{"min", b.data_scale.min}, {"max", b.data_scale.max}}},
                {"data_scale_unit", b.data_scale_unit},
                {"file_corruption_tolerance", b.file_corruption_tolerance},
                {"data_duplication_tolerance", b.data_duplication_tolerance},
            }},
           {"metadata", std::move(metadata)},
       }},
      {"security", {{"public_key", config.security.public_key}}},
      {"client", {{"name", config.client.name}, {"version", config.client.version}}},
  };
}

PlatformConfig load_platform_config(const std::filesystem::path& path) { return load_platform_config(path, false, {}); }

PlatformConfig load_platform_config(const std::filesystem::path& path, bool use_crypto, const core::Sm4Key& sm4) {
  const std::string name = _final_component(path);
  const bool encrypted_name = core::ascii_lower(core::name_extension(name)) == ".enc";
  if (use_crypto) {
    if (!encrypted_name) throw ManifestFlowError("加密流程要求配置文件后缀为 .enc");
    return load_encrypted_platform_config(path, sm4);
  }
  if (encrypted_name) throw ManifestFlowError("非加密流程请使用 .json 配置文件");
  const std::string text = _read_manifest_file(path);
  _check_utf8(text);
  return validate_platform_config(loads_relaxed_json(text));
}

PlatformConfig load_encrypted_platform_config(const std::filesystem::path& path, const core::Sm4Key& sm4) {
  const std::string text = core::decrypt_manifest_bytes(_read_manifest_file(path), sm4);
  return validate_platform_config(loads_relaxed_json(text));
}

}  // namespace corvane::model
