#include "checks/schema_check.h"

#include <optional>
#include <string>
#include <vector>

namespace corvane::checks::schema {

model::ModuleResultDTO run(const model::PlatformConfig& config, const inventory::FileInventory& files,
                           const ProgressCallback& progress, text::TextInspectionContext* text_context,
                           model::FindingSink& findings) {
  const auto report = [&progress](std::int64_t done, std::int64_t total) {
    if (progress) progress(done, total, nullptr);
  };
  model::ModuleResultDTO result;
  result.check_code = model::CheckCode::SCHEMA;

  // Stand-alone, the check inspects the JSON files itself, one after another, with a context of
  // its own that reads them without a hash context.
  std::optional<text::TextInspectionContext> own_context;
  if (!text_context) {
    std::vector<std::string> json_files;
    for (const auto& entry : files.entries())
      if (text::is_json_suffix(entry.suffix())) json_files.emplace_back(entry.path());
    own_context.emplace(json_files, nullptr);
  }
  text::TextInspectionContext& context = text_context ? *text_context : *own_context;

  const auto n = static_cast<std::int64_t>(context.json_files().size());
  if (n == 0) {
    report(0, 0);
    result.status = model::ModuleStatus::SKIPPED;
    result.message = kNotApplicableMessage;
    result.metrics = core::Json::object();
    return result;
  }
  report(0, n);
  // The inspection covers every text file; while it runs here (no earlier check ran it), its
  // share of the text files done is shown as a share of the JSON files.
  OnlyCheckFindings schema_only(model::CheckCode::SCHEMA, findings);
  const auto& summary = context.inspect(
      config, [&](std::int64_t done, std::int64_t total) { report(total > 0 ? done * n / total : n, n); },
      own_context ? static_cast<model::FindingSink*>(&schema_only) : &findings);
  report(n, n);

  result.status = summary.schema_issue_count == 0 ? model::ModuleStatus::NORMAL : model::ModuleStatus::ABNORMAL;
  result.message = kCompletedMessage;
  result.metrics = core::Json::object();
  result.metrics["checked_records"] = summary.checked_records;
  result.metrics["issue_count"] = summary.schema_issue_count;
  result.metrics["mismatch_file_count"] = static_cast<std::int64_t>(summary.schema_mismatched_files.size());
  result.metrics["parse_errors"] = summary.schema_parse_errors;
  result.issues = summary.schema_issues;
  return result;
}

}  // namespace corvane::checks::schema
