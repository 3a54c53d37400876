// The program's one JSON writer. Two styles: compact with ", " and ": " separators (stored
// documents, progress, metrics) and indented by 2 (report files, previews). Non-ASCII text is
// written as itself; invalid UTF-8 in a string is replaced by U+FFFD rather than failing.
// Stateless and thread-safe.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace corvane::core {

using Json = nlohmann::ordered_json;

enum class JsonStyle { kCompact, kIndented };

std::string dump_json(const Json& value, JsonStyle style = JsonStyle::kCompact);

}  // namespace corvane::core
