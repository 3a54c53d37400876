/*
 * Runs the quality check in two phases: the text inspection first, then the media context's
 * integrity pass, each reusing the task's context when one is passed and otherwise building one
 * that lives only for this call. Both phases feed one report lambda that turns completed files and
 * completed work into a single progress stream, its percent weighted by work. Media verdicts and
 * scan failures are then appended to the text issues, each becoming a finding, and the corruption
 * rate over files with a known verdict decides the status.
 */
#include "checks/quality_check.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "checks/modality_check.h"
#include "inventory/file_inventory.h"
#include "media/media_context.h"
#include "model/platform_manifest.h"
#include "text/text_inspection.h"

namespace corvane::checks::quality {
namespace {

using core::Json;
using model::IssueDetailDTO;
using model::IssueSeverity;

// Reads a numeric field as a double and truncates it, so 3.9 gives 3; a missing or non-numeric
// field gives the fallback.
std::int64_t whole(const Json& detail, const char* key, std::int64_t fallback) {
  const auto it = detail.find(key);
  return it != detail.end() && it->is_number() ? static_cast<std::int64_t>(it->get<double>()) : fallback;
}

}  // namespace

model::ModuleResultDTO run(const model::PlatformConfig& config, const inventory::FileInventory& files,
                           media::MediaInspectionContext* media_context, const ProgressCallback& progress,
                           text::TextInspectionContext* text_context, model::FindingSink& findings) {
  // Fallback contexts sit in optionals in this frame, so the pointers below stay valid until run
  // returns.
  std::optional<media::MediaInspectionContext> own_media;
  if (media_context == nullptr)
    media_context = &own_media.emplace(files, config.dataset.base_info.modal_type, modality::known_extensions());
  std::optional<text::TextInspectionContext> own_text;
  if (text_context == nullptr) text_context = &own_text.emplace(files, nullptr);
  // Only a text context built here has its findings passed through the QUALITY filter; a task's
  // context gets the raw sink.
  OnlyCheckFindings quality_only(model::CheckCode::QUALITY, findings);
  model::FindingSink& text_findings = own_text ? static_cast<model::FindingSink&>(quality_only) : findings;
  media::MediaInspectionContext& media = *media_context;
  text::TextInspectionContext& text = *text_context;

  const auto& scan_issues = files.scan_issues();
  const auto scan_unknown = static_cast<std::int64_t>(scan_issues.size());
  // Files the scan could not read are counted on top of the inventory and, in progress, as already
  // done.
  const std::int64_t total_files = static_cast<std::int64_t>(files.size()) + scan_unknown;
  const auto text_files = static_cast<std::int64_t>(text.files().size());
  const auto progress_files = text_files + static_cast<std::int64_t>(media.files().size()) + scan_unknown;
  // Files and work differ: work counts one per text file and scan failure plus the media context's
  // own integrity work, which need not be one per media file.
  const double total_work = static_cast<double>(text_files + scan_unknown) + media.integrity_work_total();
  const std::int64_t total_videos = media.video_file_count();

  const auto report = [&](std::int64_t completed_files, double completed_work, const std::string& phase,
                          const Json* media_detail) {
    if (!progress) return;
    Json detail = media_detail != nullptr ? *media_detail : Json::object();
    detail["phase"] = phase;
    // Clamped to 0..100 and rounded half-even to two places; with no work at all it is 100 from
    // the first call.
    detail["percent"] =
        total_work > 0 ? round_half_even(std::clamp(completed_work / total_work * 100.0, 0.0, 100.0), 2) : 100.0;
    const Json empty = Json::object();
    const Json& from = media_detail != nullptr ? *media_detail : empty;
    // Before any media detail arrives, remaining is the full video count and the other counters
    // are 0.
    detail["completed_video_files"] = whole(from, "completed_video_files", 0);
    detail["remaining_video_files"] = whole(from, "remaining_video_files", total_videos);
    detail["total_video_files"] = total_videos;
    detail["active_video_files"] = whole(from, "active_video_files", 0);
    progress(completed_files, progress_files, &detail);
  };

  // The first report counts scan failures as done and names the phase that runs first.
  report(scan_unknown, static_cast<double>(scan_unknown), text_files > 0 ? "text" : "media", nullptr);
  const auto& summary = text.inspect(
      config,
      [&](std::int64_t completed, std::int64_t) {
        report(scan_unknown + completed, static_cast<double>(scan_unknown + completed), "text", nullptr);
      },
      &text_findings);
  const std::int64_t checked_text = summary.checked_text_files;
  std::vector<IssueDetailDTO> issues = summary.quality_issues;

  if (progress) {
    // Media progress is offset by checked_text for files but by text_files for work, and falls
    // back to phase media when the detail names none.
    media.set_integrity_progress_callback([&](std::int64_t completed, std::int64_t, const Json& detail) {
      const auto phase_it = detail.find("phase");
      std::string phase = phase_it != detail.end() && phase_it->is_string() ? phase_it->get<std::string>() : "";
      const auto work_it = detail.find("completed_work");
      const double work = work_it != detail.end() && work_it->is_number() ? work_it->get<double>() : 0.0;
      report(scan_unknown + checked_text + completed, static_cast<double>(scan_unknown + text_files) + work,
             phase.empty() ? "media" : phase, &detail);
    });
  }
  // The callback captures this frame's locals by reference and a task's context outlives the call,
  // so the guard clears it on every exit, including an exception from check_integrity.
  struct RemoveCallback {
    media::MediaInspectionContext& context;
    ~RemoveCallback() { context.set_integrity_progress_callback(nullptr); }
  } remove_callback{media};
  const auto& results = media.check_integrity();

  std::vector<const media::MediaCheckResult*> corrupted, unknown;
  std::int64_t images = 0, audio = 0, videos = 0;
  for (const auto& result : results) {
    if (result.integrity_status == media::IntegrityStatus::CORRUPTED) corrupted.push_back(&result);
    // A result with no integrity status at all counts as unknown, like UNKNOWN.
    if (!result.integrity_status || result.integrity_status == media::IntegrityStatus::UNKNOWN)
      unknown.push_back(&result);
    const std::string& modality = result.modality();
    images += modality == "image";
    audio += modality == "audio";
    videos += modality == "video";
  }
  // Text issues are cut to the cap first; keep then sends every media and scan verdict to findings
  // but to issues only while room remains, in the order corrupted, unknown, scan failures.
  if (issues.size() > kMaxQualityIssues) issues.resize(kMaxQualityIssues);
  const auto keep = [&](IssueDetailDTO&& found) {
    findings.add(model::finding_of(model::CheckCode::QUALITY, found));
    if (issues.size() < kMaxQualityIssues) issues.push_back(std::move(found));
  };
  for (const auto* result : corrupted)
    keep({IssueSeverity::ERROR, result->integrity_issue_code.value_or("media_corrupted"),
          result->integrity_detail.value_or("media content could not be fully decoded"), result->path.string(),
          std::nullopt});
  for (const auto* result : unknown)
    keep({IssueSeverity::WARN, result->integrity_issue_code.value_or("media_integrity_unknown"),
          result->integrity_detail.value_or("media integrity check did not complete"), result->path.string(),
          std::nullopt});
  for (const auto& scan : scan_issues)
    keep({IssueSeverity::WARN, "dataset_scan_failed", scan.operation + " failed: " + scan.detail, scan.path,
          std::nullopt});

  const auto checked_media = static_cast<std::int64_t>(results.size());
  // Scan failures sit in both checked and unknown_count, so they drop out of completed. Example: 3
  // text files, one corrupted, none unknown give 1 / 3; all unknown gives completed 0 and rate 0.
  const std::int64_t checked = checked_text + checked_media + scan_unknown;
  const std::int64_t corrupted_count =
      static_cast<std::int64_t>(summary.corrupted_text_paths.size() + corrupted.size());
  const std::int64_t unknown_count = static_cast<std::int64_t>(unknown.size()) + scan_unknown;
  const std::int64_t completed = std::max<std::int64_t>(checked - unknown_count, 0);
  const double rate = completed > 0 ? static_cast<double>(corrupted_count) / static_cast<double>(completed) : 0.0;
  const double tolerance = config.dataset.base_info.file_corruption_tolerance;

  model::ModuleResultDTO out;
  out.check_code = model::CheckCode::QUALITY;
  // A rate strictly above tolerance is ABNORMAL even with unknown files; the unrounded rate is
  // compared, and only the metric is rounded to six places.
  out.status = rate > tolerance       ? model::ModuleStatus::ABNORMAL
               : unknown_count > 0 ? model::ModuleStatus::UNKNOWN
                                   : model::ModuleStatus::NORMAL;
  out.message = kCompletedMessage;
  out.issues = std::move(issues);
  Json metrics = Json::object();
  metrics["checked"] = checked;
  metrics["checked_text_files"] = checked_text;
  metrics["issues"] = corrupted_count;
  metrics["corrupted_text_files"] = static_cast<std::int64_t>(summary.corrupted_text_paths.size());
  metrics["total_files"] = total_files;
  metrics["skipped_non_text_files"] = std::max<std::int64_t>(total_files - checked_text, 0);
  metrics["checked_image_files"] = images;
  metrics["checked_audio_files"] = audio;
  metrics["checked_video_files"] = videos;
  metrics["checked_media_files"] = checked_media;
  metrics["completed_files"] = completed;
  metrics["corrupted_files"] = corrupted_count;
  metrics["unknown_files"] = unknown_count;
  metrics["scan_unknown_count"] = scan_unknown;
  metrics["skipped_unsupported_files"] = std::max<std::int64_t>(total_files - checked, 0);
  metrics["corruption_rate"] = round_half_even(rate, 6);
  out.metrics = std::move(metrics);
  return out;
}

}  // namespace corvane::checks::quality
