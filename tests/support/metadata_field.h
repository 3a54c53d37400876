// Builds a metadata schema field for tests: name, type code, required flag, valueRange, children.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "model/platform_manifest.h"

namespace corvane::testing {

inline model::MetadataField metadata_field(std::string ename, std::int64_t data_type, std::int64_t is_require = 0,
                                           std::optional<core::Json> range = std::nullopt,
                                           std::vector<model::MetadataField> children = {}) {
  model::MetadataField f;
  f.ename = std::move(ename);
  f.data_type = data_type;
  f.is_require = is_require;
  f.valueRange = std::move(range);
  f.children = std::move(children);
  return f;
}

}  // namespace corvane::testing
