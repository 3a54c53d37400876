/*
 * Condenses the five check results, the manifest and the dataset hash into the final report JSON,
 * and writes it out. build_final_report looks up each check by code and turns its metrics into
 * whole numbers or text, falling back to the manifest's base info or to zero. It picks each
 * verdict text from the status and joins the five pass flags into the overall verdict. report_text
 * serialises the report. The two exports write it, plain or encrypted to a public key, through a
 * temporary file that is renamed over the target, so a failed write leaves any earlier report in
 * place.
 */
#include "engine/final_report.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "core/crypto_bridge.h"

namespace corvane::engine {
namespace {

using core::Json;
using model::CheckCode;
using model::ModuleResultDTO;
using model::ModuleStatus;

// A missing time gives the empty string. Otherwise the first 19 characters of the ISO text are
// kept, which is the date and whole seconds with any fraction dropped, and the 'T' at index 10
// becomes a space, so 08:30:05.000123 ends as 08:30:05.
std::string report_time(const std::optional<core::Timestamp>& ts) {
  if (!ts) return "";
  const auto iso = core::iso_timestamp(*ts);  // 2024-05-01T08:30:00[.ffffff]
  std::string out = iso.substr(0, 19);
  out[10] = ' ';
  return out;
}

// Searches the list linearly. A check absent from the list yields null, which the helpers below
// treat as not passing and as default figures.
const ModuleResultDTO* find_module(const std::vector<ModuleResultDTO>& modules, CheckCode code) {
  for (const auto& m : modules)
    if (m.check_code == code) return &m;  // the first result of a code counts
  return nullptr;
}

// A missing result never passes. Which statuses count as passing is decided by is_passing_status
// alone.
bool passes(const ModuleResultDTO* m) { return m != nullptr && model::is_passing_status(m->status); }
bool has_status(const ModuleResultDTO* m, ModuleStatus status) { return m != nullptr && m->status == status; }

// The metric `key` when the result has it (and it is not null).
const Json* metric(const ModuleResultDTO* m, const char* key) {
  // Also null when metrics is not an object, so a result whose metrics are an array or a scalar
  // behaves as if it had none.
  if (m == nullptr || !m->metrics.is_object()) return nullptr;
  const auto it = m->metrics.find(key);
  if (it == m->metrics.end() || it->is_null()) return nullptr;
  return &*it;
}

// Integers pass through unchanged, and finite floats are cut toward zero, so 2.9 gives 2. Anything
// else, including text or a non-finite float, throws with the key and the dumped value.
std::int64_t whole_number(const Json& value, const char* key) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d)) return static_cast<std::int64_t>(std::trunc(d));
  }
  throw std::runtime_error(std::string("metric ") + key + " is not a number: " + core::dump_json(value));
}

// The first metric present among `keys`, as a whole number; 0 when none is.
std::int64_t whole_metric(const ModuleResultDTO* m, std::initializer_list<const char*> keys) {
  // Keys are tried in order and the first present one wins. If its value cannot be converted, that
  // throws rather than falling through to the next key.
  for (const char* key : keys)
    if (const Json* v = metric(m, key)) return whole_number(*v, key);
  return 0;
}

std::string metric_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return core::format_float(value.get<double>());
  return core::dump_json(value);
}

// Keys of the first distinct findings: the file path when there is one, else the detail.
Json findings(const ModuleResultDTO* m) {
  Json out = Json::array();
  if (m == nullptr) return out;
  std::unordered_set<std::string> seen;
  for (const auto& issue : m->issues) {
    // A file path that is present but empty falls back to the detail.
    const std::string key = issue.file_path && !issue.file_path->empty() ? *issue.file_path : issue.detail;
    // Keys that are still empty are skipped, and a repeated key is kept once, at its first
    // position.
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(key);
    // Stops at kMaxErrorDetails entries, so 30 distinct paths give 10.
    if (out.size() == kMaxErrorDetails) break;
  }
  return out;
}

// Builds one metric_details entry. The output keeps this insertion order of the four keys, as the
// exact-text test shows.
Json section(bool pass, const char* desc, Json detail, Json errors) {
  Json out = Json::object();
  out["verify_pass"] = pass;
  out["verify_desc"] = desc;
  out["verify_detail"] = std::move(detail);
  out["error_details"] = std::move(errors);
  return out;
}

// Writes to the path plus ".tmp" first. Any open, write or flush failure throws with errno and the
// temporary path before the rename, so the target is not touched.
void write_file_replacing(const std::filesystem::path& path, const std::string& bytes) {
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno, std::generic_category(), tmp.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw std::system_error(errno, std::generic_category(), tmp.string());
  }
  // The inner scope has already closed the stream, so every byte has been written under the
  // temporary name before it replaces `path`.
  std::filesystem::rename(tmp, path);
}

}  // namespace

Json build_final_report(const model::PlatformConfig& config, const std::vector<ModuleResultDTO>& modules,
                        const std::string& dataset_hash, std::optional<core::Timestamp> verify_start_time,
                        std::optional<core::Timestamp> verify_end_time) {
  // The base info supplies the fallback unit and modal type when a result lacks them.
  const auto& base = config.dataset.base_info;

  const auto* scale = find_module(modules, CheckCode::SCALE);
  Json scale_detail = Json::object();
  scale_detail["total_file_count"] = whole_metric(scale, {"file_count"});
  const Json* total_size = metric(scale, "total_size");
  // With no total_size metric the size is the text "0", while a present 0.0 gives "0.0".
  scale_detail["total_file_size"] = total_size ? metric_text(*total_size) : "0";
  const Json* unit = metric(scale, "unit");
  scale_detail["total_file_unit"] = unit ? metric_text(*unit) : base.data_scale_unit;
  const bool scale_pass = passes(scale);

  const auto* modality = find_module(modules, CheckCode::MODALITY);
  Json modal_detail = Json::object();
  const Json* detected = metric(modality, "detected_modal_types");
  // Detected types replace the declared modal type. With no such metric, the declared type is
  // wrapped in a one-element array.
  modal_detail["modal_type"] = detected ? *detected : Json::array({base.modal_type});
  const bool modal_pass = passes(modality);
  // UNKNOWN is checked first, then the pass flag. A missing result is neither UNKNOWN nor passing,
  // so it gets the failure text.
  const char* modal_desc = has_status(modality, ModuleStatus::UNKNOWN)
                               ? "部分文件格式无法确认，检测结果未知。"
                           : !modal_pass ? "检测到模态或文件真实格式异常。"
                                         : "模态与申报信息、文件真实格式一致。";

  const auto* quality = find_module(modules, CheckCode::QUALITY);
  Json quality_detail = Json::object();
  // The two counts try the same pair of keys in opposite order, so a result carrying only
  // checked_text_files fills both.
  quality_detail["total_file_count"] = whole_metric(quality, {"checked", "checked_text_files"});
  quality_detail["total_text_file_count"] = whole_metric(quality, {"checked_text_files", "checked"});
  quality_detail["skipped_non_text_file_count"] = whole_metric(quality, {"skipped_non_text_files"});
  // Falls back to an "issues" metric when corrupted_files is absent.
  quality_detail["corrupted_count"] = whole_metric(quality, {"corrupted_files", "issues"});
  quality_detail["unknown_count"] = whole_metric(quality, {"unknown_files"});
  const bool quality_pass = passes(quality);
  const char* quality_desc = has_status(quality, ModuleStatus::UNKNOWN)
                                 ? "部分文件未完成完整内容检测，检测结果未知。"
                             : !quality_pass ? "损坏率超过阈值，检测结果不通过。"
                                             : "损坏率在允许范围内。";

  const auto* duplicate = find_module(modules, CheckCode::DUPLICATE);
  Json duplicate_detail = Json::object();
  duplicate_detail["total_data_count"] = whole_metric(duplicate, {"total_files"});
  duplicate_detail["duplicated_count"] = whole_metric(duplicate, {"duplicated_files"});
  const bool duplicate_pass = passes(duplicate);

  const auto* schema = find_module(modules, CheckCode::SCHEMA);
  Json schema_detail = Json::object();
  schema_detail["total_data_count"] = whole_metric(schema, {"checked_records"});
  schema_detail["mismatch_count"] = whole_metric(schema, {"mismatch_file_count"});
  const bool schema_pass = passes(schema);
  // SKIPPED only picks the not-applicable text. verify_pass still comes from is_passing_status,
  // which the tests show is true for SKIPPED.
  const char* schema_desc = has_status(schema, ModuleStatus::SKIPPED)
                                ? "本次不适用（未检测到JSON/JSONL数据）。"
                            : !schema_pass ? "数据集格式与元数据定义存在不一致。"
                                           : "数据集格式与元数据定义一致。";

  Json details = Json::object();
  // The scale section never lists findings: its error_details is always an empty array.
  details["data_scale"] =
      section(scale_pass, scale_pass ? "规模在申报范围内,检测结果:通过." : "误差超过阈值,检测结果:不通过.",
              std::move(scale_detail), Json::array());
  details["data_modal"] = section(modal_pass, modal_desc, std::move(modal_detail), findings(modality));
  details["file_corruption"] =
      section(quality_pass, quality_desc, std::move(quality_detail), findings(quality));
  details["data_duplication"] = section(
      duplicate_pass, duplicate_pass ? "重复率在允许范围内。" : "检测到重复数据超过阈值,检测结果:不通过。",
      std::move(duplicate_detail), findings(duplicate));
  details["metadata_verify"] = section(schema_pass, schema_desc, std::move(schema_detail), findings(schema));

  Json report = Json::object();
  report["dataset_id"] = base.dataset_id;
  report["dataset_hash"] = dataset_hash;
  // One failing or missing check fails the whole report.
  report["overall_verify_pass"] = scale_pass && modal_pass && quality_pass && duplicate_pass && schema_pass;
  // A missing start or end time becomes an empty string.
  report["verify_start_time"] = report_time(verify_start_time);
  report["verify_end_time"] = report_time(verify_end_time);
  report["metric_details"] = std::move(details);
  report["client"] = Json{{"name", config.client.name}, {"version", config.client.version}};
  return report;
}

// Both exports use this text, so the encrypted file holds the LF form.
std::string report_text(const Json& report) { return core::dump_json(report, core::JsonStyle::kIndented); }

std::filesystem::path export_result(const std::filesystem::path& dir, const Json& report, const std::string& task_id) {
  // Creates the directory and any parents. Directories that already exist are not an error.
  std::filesystem::create_directories(dir);
  std::string text = report_text(report);
#ifdef _WIN32
  // On Windows each LF becomes CRLF. The reservation allows about one extra byte per 16 bytes of
  // text.
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  text = std::move(crlf);
#endif
  // A second export for the same task id replaces the earlier file.
  const auto path = dir / (task_id + ".result.json");
  write_file_replacing(path, text);
  return path;
}

std::filesystem::path export_encrypted_result(const std::filesystem::path& dir, const Json& report,
                                              const std::string& task_id, const std::string& public_key_pem) {
  std::filesystem::create_directories(dir);
  // The LF text is encrypted, never the CRLF form, so the encrypted content does not depend on the
  // platform.
  const std::string encrypted = core::encrypt_report_bytes(report_text(report), public_key_pem);
  const auto path = dir / (task_id + ".result.enc");
  write_file_replacing(path, encrypted);
  return path;
}

}  // namespace corvane::engine
