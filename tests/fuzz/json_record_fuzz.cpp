// Fuzz target over the dataset JSON reader and record validation. For every input that is UTF-8
// (the inspection decodes before it parses): both parsers run; where the fast path accepts, the
// fallback must accept too and read the same value, and validating either value against a schema
// with every kind of rule must give the same issues. Any disagreement aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/record_validation.h"
#include "support/json_canonical.h"
#include "support/metadata_field.h"
#include "text/json_reader.h"

namespace {

using corvane::core::Json;
using corvane::model::MetadataField;

MetadataField field(std::string ename, std::int64_t data_type, std::int64_t is_require, Json range,
                    std::vector<MetadataField> children = {}) {
  return corvane::testing::metadata_field(std::move(ename), data_type, is_require,
                                          range.is_null() ? std::nullopt : std::optional<Json>(std::move(range)),
                                          std::move(children));
}

const corvane::model::CompiledSchema& schema() {
  static const corvane::model::CompiledSchema compiled(std::vector<MetadataField>{
      field("id", 2, 1, Json{{"minimum", 0}, {"maximum", 9007199254740993.0}}),
      field("name", 1, 1, Json{{"type", "text"}, {"minLength", 1}, {"maxLength", 8}}),
      field("kind", 1, 0, Json{{"type", "enum"}, {"value", "a, b ,c"}}),
      field("code", 1, 0, Json{{"type", "pattern"}, {"value", "[A-Z]{2}-\\d+(\\.\\d+)*"}}),
      field("score", 3, 0, Json{{"minimum", -1.5}, {"maximum", 2.5}}),
      field("flag", 4, 0, Json()),
      field("tags", 6, 0, Json()),
      field("meta", 5, 0, Json(),
            {field("source", 1, 1, Json{{"type", "text"}, {"maxLength", 3}}),
             field("inner", 5, 0, Json(), {field("depth", 2, 1, Json{{"minimum", 1}})})}),
  });
  return compiled;
}

std::string issues_text(const std::vector<corvane::model::IssueDetailDTO>& issues) {
  std::string out;
  for (const auto& i : issues)
    out += i.issue_code + "|" + i.detail + "|" + i.file_path.value_or("") + "|" + i.field_path.value_or("") + "\n";
  return out;
}

// The records of a document as the inspection sees them, validated.
template <typename V>
std::string validate_document(const V& root) {
  std::vector<corvane::model::IssueDetailDTO> issues;
  std::string path_buffer;
  corvane::text::for_each_record(root, "f.json", true, path_buffer, [&](const V& record, std::string_view path) {
    corvane::model::validate_record_into(record, schema(), path, issues);
  });
  return issues_text(issues);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!simdjson::validate_utf8(text.data(), text.size())) return 0;

  std::optional<corvane::text::JsonValue> slow;
  try {
    slow = corvane::text::parse_json_fallback(text);
  } catch (const corvane::text::JsonParseError&) {
  }

  static simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) == simdjson::SUCCESS) {
    if (!slow) std::abort();  // the fast path accepted what the fallback refuses
    if (corvane::testing::canonical_json(root) != corvane::testing::canonical_json(*slow)) std::abort();
    if (validate_document(root) != validate_document(*slow)) std::abort();
  } else if (slow) {
    (void)validate_document(*slow);
  }

  // The reader as the inspection uses it: either path, then validation.
  static corvane::text::JsonReader reader;
  try {
    reader.read(text, [](const auto& value) { (void)validate_document(value); });
  } catch (const corvane::text::JsonParseError&) {
    if (slow) std::abort();  // the reader refused what the fallback accepts
  }
  return 0;
}
