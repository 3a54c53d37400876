/*
 * Turns a parsed JSON document into a PlatformConfig, writes one back as JSON, and loads manifest
 * files. _Validator visits fields in a fixed order and keeps going after each failure, so one pass
 * collects every violation. Scope objects push and pop path segments, so each violation carries
 * the dotted location of the field being visited. validate_platform_config runs that pass and
 * throws once if anything was recorded. The loaders choose the flow from the file name before
 * touching the file, then read bounded bytes, check UTF-8 or decrypt, parse leniently and
 * validate.
 */
#include "model/platform_manifest.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "core/crypto_bridge.h"
#include "core/platform/file_system.h"
#include "core/text_util.h"
#include "model/manifest_numbers.h"
#include "model/unicode_space.h"

namespace corvane::model {
namespace {

using core::Json;

// The tests compare these texts word for word, so changing one changes the reported violations.
constexpr std::string_view kFieldRequired = "Field required";
constexpr std::string_view kNeedString = "Input should be a valid string";
constexpr std::string_view kNeedObject = "Input should be an object";
constexpr std::string_view kNeedList = "Input should be a valid list";

// Reported when the path is empty, which happens only for a document that is not an object.
constexpr std::string_view kRootLocation = "<root>";

// Lower-case because modal_type is lower-cased before the lookup, so "3D" and "timeSeries" from
// the message match as "3d" and "timeseries".
constexpr std::array<std::string_view, 9> kModalTypes = {"text",       "image",   "audio", "video",     "3d",
                                                         "timeseries", "science", "other", "multimodal"};
// Upper-case because the unit is upper-cased before the lookup.
constexpr std::array<std::string_view, 3> kScaleUnits = {"MB", "GB", "TB"};

// ---------------------------------------------------------------------------------------------
// Validation. Fields are visited in declaration order; each violation is recorded with the dotted
// path of the field being visited.

class _Validator {
 public:
  // Appended in visit order; validate_platform_config throws when this is not empty after the
  // pass.
  std::vector<ManifestViolation> violations;

  // Always returns a config, with defaults wherever a field failed, so the caller must check
  // violations before trusting it. A non-object root records one violation at "<root>" and stops,
  // so the three top-level fields are not also reported. An empty object yields "Field required"
  // for dataset, security and client, in that order.
  PlatformConfig document(const Json& doc) {
    PlatformConfig config;
    if (!doc.is_object()) {
      fail(kNeedObject);
      return config;
    }
    with_object(doc, "dataset", [&](const Json& v) { dataset(v, config.dataset); });
    with_object(doc, "security", [&](const Json& v) {
      // value_or("") leaves an empty string when the field failed; the violation is already
      // recorded and the config will be discarded.
      config.security.public_key = string_field(v, "public_key", true).value_or("");
    });
    with_object(doc, "client", [&](const Json& v) {
      config.client.name = string_field(v, "name", true).value_or("");
      config.client.version = string_field(v, "version", true).value_or("");
    });
    return config;
  }

 private:
  // Stack of path segments; only Scope pushes and pops it, so it is empty again once document
  // returns.
  std::vector<std::string> path_;

  // Enters one path segment for the lifetime of the scope.
  class Scope {
   public:
    // Pushes on construction and pops in the destructor, so early returns such as `return
    // fail(...)` still restore the path.
    Scope(_Validator& validator, std::string segment) : validator_(validator) {
      validator_.path_.push_back(std::move(segment));
    }
    ~Scope() { validator_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    _Validator& validator_;
  };

  // Joins segments with dots: {"dataset", "metadata", "0", "ename"} gives
  // "dataset.metadata.0.ename".
  std::string location() const {
    if (path_.empty()) return std::string(kRootLocation);
    std::string out;
    for (const auto& segment : path_) {
      if (!out.empty()) out.push_back('.');
      out.append(segment);
    }
    return out;
  }

  // Records at the current path, so callers open a Scope for the field first.
  void fail(std::string_view message) { violations.push_back({location(), std::string(message)}); }

  // Every caller passes a value already checked to be an object; nullptr means the key is absent.
  static const Json* find(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }

  // The key's scope opens before the lookup, so a missing key and a non-object value are both
  // reported at the key, and visit runs inside it so nested fields get the key as prefix. A null
  // value counts as present and is refused as not an object.
  template <typename Visit>
  void with_object(const Json& parent, const char* key, Visit&& visit) {
    Scope scope(*this, key);
    const Json* value = find(parent, key);
    if (value == nullptr) return fail(kFieldRequired);
    if (!value->is_object()) return fail(kNeedObject);
    visit(*value);
  }

  // Null is not absence here: a null value is reported as not a string even for an optional field,
  // while an absent optional field yields nothing and records nothing.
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
    // The conversion and its error text come from coerce_number; a refused value is recorded at
    // this key and yields nothing.
    const Coerced c = coerce_number(*value);
    if (!c.number) fail(c.error);
    return c.number;
  }

  // Same contract as number_field, using coerce_integer; callers fall back to 0 when nothing is
  // returned.
  std::optional<std::int64_t> integer_field(const Json& parent, const char* key, bool required) {
    Scope scope(*this, key);
    const Json* value = find(parent, key);
    if (value == nullptr) {
      if (required) fail(kFieldRequired);
      return std::nullopt;
    }
    const Coerced c = coerce_integer(*value);
    if (!c.integer) fail(c.error);
    return c.integer;
  }

  // Optional: absent or refused gives 0.0. Both bounds are inclusive, so 0 and 1 pass and 1.01
  // fails. An out-of-range value is still returned after its violation is recorded.
  double tolerance_field(const Json& parent, const char* key) {
    const auto value = number_field(parent, key, false);
    if (value && (*value < 0.0 || *value > 1.0)) {
      // number_field's scope has closed, so the key is entered again to report at the same path.
      Scope scope(*this, key);
      fail(TOLERANCE_MESSAGE);
    }
    return value.value_or(0.0);
  }

  // metadata is optional: absent, null or an object value are all passed over without a violation,
  // leaving the list empty. Any other non-array value reaches field_list and is refused there.
  void dataset(const Json& v, DatasetConfig& out) {
    with_object(v, "base_info", [&](const Json& b) { base_info(b, out.base_info); });
    // Opened before the lookup so field_list's violations and item indices sit under
    // "dataset.metadata".
    Scope scope(*this, "metadata");
    const Json* metadata = find(v, "metadata");
    if (metadata == nullptr || metadata->is_null() || metadata->is_object()) return;
    field_list(*metadata, out.metadata);
  }

  // The order of these calls is the order in which violations are reported.
  void base_info(const Json& v, BaseInfo& out) {
    out.dataset_id = string_field(v, "dataset_id", true).value_or("");
    out.dataset_name = string_field(v, "dataset_name", true).value_or("");
    out.description = string_field(v, "description", false).value_or("");
    // Only a valid string is normalised and checked, since a refused or missing one is already
    // reported; " Image " is trimmed and lower-cased to "image" before the membership test.
    if (const auto modal = string_field(v, "modal_type", true)) {
      out.modal_type = core::ascii_lower(strip_unicode_space(*modal));
      if (std::find(kModalTypes.begin(), kModalTypes.end(), out.modal_type) == kModalTypes.end()) {
        Scope scope(*this, "modal_type");
        fail(MODAL_TYPE_MESSAGE);
      }
    }
    // Both bounds are read before the comparison so both can be reported. The range check needs
    // both to have parsed, so {"min": "x", "max": -1} reports only min, and equal bounds pass. The
    // range violation lands at "data_scale" because only with_object's scope is open here.
    with_object(v, "data_scale", [&](const Json& scale) {
      const auto min = number_field(scale, "min", true);
      const auto max = number_field(scale, "max", true);
      out.data_scale.min = min.value_or(0.0);
      out.data_scale.max = max.value_or(0.0);
      if (min && max && *min > *max) fail(DATA_SCALE_RANGE_MESSAGE);
    });
    // Trimmed and upper-cased before the lookup, so " gb " becomes "GB" while "KB" is refused.
    if (const auto unit = string_field(v, "data_scale_unit", true)) {
      out.data_scale_unit = core::ascii_upper(strip_unicode_space(*unit));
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
    // The refusal lands at the path the caller opened, such as "dataset.metadata.0.children".
    if (!list.is_array()) return fail(kNeedList);
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The segment is the index in the document, so a location names the input element even when
      // out skips refused items.
      Scope scope(*this, std::to_string(i));
      const Json& item = list[i];
      // A non-object item adds no entry, so after one of them the positions in out no longer match
      // the document's indices.
      if (!item.is_object()) {
        fail(kNeedObject);
        continue;
      }
      metadata_field(item, out.emplace_back());
    }
  }

  // Recursion depth is bounded by the document's nesting, which the reader caps.
  void metadata_field(const Json& v, MetadataField& out) {
    // ename and data_type are required; the others default to empty or 0.
    out.ename = string_field(v, "ename", true).value_or("");
    out.cname = string_field(v, "cname", false).value_or("");
    out.data_type = integer_field(v, "data_type", true).value_or(0);
    out.is_require = integer_field(v, "is_require", false).value_or(0);
    out.desc = string_field(v, "desc", false).value_or("");
    out.remark = string_field(v, "remark", false).value_or("");
    // Null counts as absent. An object is stored as it is, and its contents are not checked here.
    if (const Json* range = find(v, "valueRange"); range != nullptr && !range->is_null()) {
      if (range->is_object()) {
        out.valueRange = *range;
      } else {
        Scope scope(*this, "valueRange");
        fail(kNeedObject);
      }
    }
    // Unlike dataset.metadata, any present children value, null or object included, goes to
    // field_list and is refused unless it is an array.
    if (const Json* children = find(v, "children"); children != nullptr) {
      Scope scope(*this, "children");
      field_list(*children, out.children);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Writing back.

Json _field_json(const MetadataField& field) {
  // Writes every member, an absent valueRange as null and children always as an array, so the
  // result passes the validator and yields an equal field.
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
  // Turns the two failures of the platform reader into ManifestReadError with the same text; any
  // other exception passes through unchanged.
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
  // Runs before parsing, so bad bytes are reported by offset rather than as a parse error.
  if (const auto error = core::find_utf8_error(text))
    throw ManifestReadError("manifest file is not valid UTF-8: " + core::describe(*error));
}

}  // namespace

// The base is initialised before violations_, so the lambda still reads the full parameter before
// it is moved. One violation gives "1 validation error for PlatformConfig\n<location>\n
// <message>".
ManifestValidationError::ManifestValidationError(std::vector<ManifestViolation> violations)
    : ManifestError([&] {
        std::string text = std::to_string(violations.size()) +
                           (violations.size() == 1 ? " validation error" : " validation errors") +
                           " for PlatformConfig";
        for (const auto& v : violations) text += "\n" + v.location + "\n  " + v.message;
        return text;
      }()),
      violations_(std::move(violations)) {}

// The partly filled config is discarded whenever anything was recorded.
PlatformConfig validate_platform_config(const core::Json& document) {
  _Validator validator;
  PlatformConfig config = validator.document(document);
  if (!validator.violations.empty()) throw ManifestValidationError(std::move(validator.violations));
  return config;
}

// Defaults are written too, and the scale and tolerances are doubles, so a scale given as "10"
// comes out as 10.0.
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

// The key is default-constructed and never used, because the plain flow does not decrypt.
PlatformConfig load_platform_config(const std::filesystem::path& path) { return load_platform_config(path, false, {}); }

// Only the name decides the flow, before the file is opened, so a missing "x.ENC" still gets the
// flow error. The extension is compared case-insensitively and only the last one counts:
// "manifest.json.Enc" is encrypted, "manifest.enc.json" is plain.
PlatformConfig load_platform_config(const std::filesystem::path& path, bool use_crypto, const core::Sm4Key& sm4) {
  const std::string name = _final_component(path);
  const bool encrypted_name = core::ascii_lower(core::name_extension(name)) == ".enc";
  if (use_crypto) {
    if (!encrypted_name) throw ManifestFlowError("加密流程要求配置文件后缀为 .enc");
    // The encrypted flow skips the UTF-8 check; decrypted text goes straight to the reader.
    return load_encrypted_platform_config(path, sm4);
  }
  if (encrypted_name) throw ManifestFlowError("非加密流程请使用 .json 配置文件");
  const std::string text = _read_manifest_file(path);
  _check_utf8(text);
  return validate_platform_config(loads_relaxed_json(text));
}

// The name is not checked here. The ciphertext is read under the same size and file-type limits,
// and decryption errors propagate unchanged.
PlatformConfig load_encrypted_platform_config(const std::filesystem::path& path, const core::Sm4Key& sm4) {
  const std::string text = core::decrypt_manifest_bytes(_read_manifest_file(path), sm4);
  return validate_platform_config(loads_relaxed_json(text));
}

}  // namespace corvane::model
