#include "core/json_writer.h"

namespace corvane::core {
namespace {

constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;

void write_compact(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.append(", ");
        first = false;
        out.append(Json(key).dump(-1, ' ', false, kReplace));
        out.append(": ");
        write_compact(item, out);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.append(", ");
        first = false;
        write_compact(item, out);
      }
      out.push_back(']');
      break;
    }
    default:
      out.append(value.dump(-1, ' ', false, kReplace));
  }
}

}  // namespace

std::string dump_json(const Json& value, JsonStyle style) {
  if (style == JsonStyle::kIndented) return value.dump(2, ' ', false, kReplace);
  std::string out;
  write_compact(value, out);
  return out;
}

}  // namespace corvane::core
