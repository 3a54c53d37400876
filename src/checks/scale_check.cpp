/*
 * Sums the inventory's sizes, converts them to the manifest's unit and reports NORMAL when the
 * value lies in the inclusive range.
 */
#include "checks/scale_check.h"

#include <cstdint>
#include <string>

#include "checks/check_types.h"
#include "core/text_util.h"

namespace corvane::checks::scale {
namespace {

constexpr double kMegabyte = 1048576.0;

// Binary multiples: 1500000 bytes is 1.43051147... MB, and 3 bytes is about 2.7e-12 TB.
double unit_divisor(const std::string& unit) {
  if (unit == "GB") return 1073741824.0;
  if (unit == "TB") return 1099511627776.0;
  return kMegabyte;  // "MB" and any unit not known
}

}  // namespace

model::ModuleResultDTO run(const model::PlatformConfig& config, const inventory::FileInventory& files) {
  const model::BaseInfo& base = config.dataset.base_info;
  const std::int64_t total_bytes = inventory::compute_total_size_bytes(files);
  // Upper-casing lets tb match TB; other units such as KB are divided as MB but reported under
  // their own name.
  const std::string unit = core::ascii_upper(base.data_scale_unit);
  const double total_value = static_cast<double>(total_bytes) / unit_divisor(unit);
  // The comparison uses the unrounded value; only the metric is rounded to six places.
  const bool in_range = base.data_scale.min <= total_value && total_value <= base.data_scale.max;

  model::ModuleResultDTO result;
  result.check_code = model::CheckCode::SCALE;
  result.status = in_range ? model::ModuleStatus::NORMAL : model::ModuleStatus::ABNORMAL;
  result.message = "size range check completed";
  result.metrics = core::Json::object();
  result.metrics["total_size"] = round_half_even(total_value, 6);
  result.metrics["total_bytes"] = total_bytes;
  result.metrics["unit"] = unit;
  result.metrics["min"] = base.data_scale.min;
  result.metrics["max"] = base.data_scale.max;
  result.metrics["file_count"] = static_cast<std::int64_t>(files.size());
  return result;
}

}  // namespace corvane::checks::scale
