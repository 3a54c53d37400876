// libFuzzer target for the platform manifest: arbitrary bytes go through the lenient reader and
// the validation. The only acceptable failures are the reader's and the validation's own errors;
// anything else (another exception, a crash, a sanitizer report, a stack overflow) is a finding.
// A manifest that validates must also survive being written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_writer.h"
#include "model/platform_manifest.h"

namespace {

using corvane::core::Json;
using corvane::core::JsonStyle;
namespace model = corvane::model;

void check_round_trip(const model::PlatformConfig& config) {
  const Json written = model::to_json(config);
  if (model::validate_platform_config(written) != config) std::abort();
  const std::string text = corvane::core::dump_json(written, JsonStyle::kIndented);
  if (model::validate_platform_config(Json::parse(text)) != config) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const Json document = model::loads_relaxed_json(text);
    (void)corvane::core::dump_json(document);
    check_round_trip(model::validate_platform_config(document));
  } catch (const model::RelaxedJsonError&) {
  } catch (const model::ManifestValidationError& e) {
    if (e.violations().empty()) std::abort();
  }
  return 0;
}
