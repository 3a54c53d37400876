/*
 * Checks that a dataset's files fit its declared modality, by suffix and by probing media formats.
 * The declared type selects an allowed suffix set from a table built once, and each file whose
 * suffix is outside it is a mismatch unless the type is "other". The media context then probes
 * formats, its progress folded into this check's scale, and its mismatched, unsupported and
 * unknown results join the suffix mismatches as issues. Detected modalities come from the probe
 * where it named one and from the suffix table otherwise.
 */
#include "checks/modality_check.h"

#include <algorithm>
#include <map>
#include <optional>

#include "core/text_util.h"
#include "inventory/file_inventory.h"
#include "media/media_context.h"
#include "media/media_types.h"
#include "text/text_inspection.h"

namespace corvane::checks::modality {
namespace {

using model::IssueDetailDTO;
using model::IssueSeverity;
namespace fs = std::filesystem;

// Allowed suffixes for the "3d", "timeseries" and "science" declared types.
const std::set<std::string> kThreeDExts{".obj", ".stl", ".ply", ".fbx", ".glb", ".gltf", ".3ds"};
const std::set<std::string> kTimeSeriesExts{".parquet", ".feather", ".npy", ".npz", ".csv", ".tsv"};
const std::set<std::string> kScienceExts{".h5", ".hdf5", ".nc", ".mzml", ".fasta", ".fastq"};

std::set<std::string> text_exts() { return {text::TEXT_EXTS.begin(), text::TEXT_EXTS.end()}; }

const std::map<std::string, std::set<std::string>, std::less<>>& allowed_table() {
  // Built once on first use and never destroyed, so the table stays valid for any later caller.
  static const auto* table = [] {
    auto* out = new std::map<std::string, std::set<std::string>, std::less<>>{
        {"text", text_exts()},
        {"image", media::IMAGE_EXTS()},
        {"audio", media::AUDIO_EXTS()},
        {"video", media::VIDEO_EXTS()},
        {"3d", kThreeDExts},
        {"timeseries", kTimeSeriesExts},
        {"science", kScienceExts},
    };
    std::set<std::string> all;
    for (const auto& [modality, exts] : *out) all.insert(exts.begin(), exts.end());
    // "multimodal" allows the union of every other modality's suffixes.
    out->emplace("multimodal", std::move(all));
    return out;
  }();
  return *table;
}

std::string_view modal_by_ext(std::string_view suffix) {
  // Linear scan of the suffix table; a suffix not in it, including the "<no_ext>" placeholder,
  // counts as "other".
  for (const auto& [ext, modality] : MODAL_BY_EXT())
    if (ext == suffix) return modality;
  return "other";
}

IssueDetailDTO issue(IssueSeverity severity, std::string code, std::string detail, const fs::path& path) {
  return {severity, std::move(code), std::move(detail), path.string(), std::nullopt};
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& MODAL_BY_EXT() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table{
      {".txt", "text"},      {".csv", "text"},       {".tsv", "text"},     {".json", "text"},   {".jsonl", "text"},
      {".xml", "text"},      {".md", "text"},        {".jpg", "image"},    {".jpeg", "image"},  {".png", "image"},
      {".bmp", "image"},     {".webp", "image"},     {".tif", "image"},    {".tiff", "image"},  {".dcm", "image"},
      {".wav", "audio"},     {".mp3", "audio"},      {".flac", "audio"},   {".m4a", "audio"},   {".aac", "audio"},
      {".ogg", "audio"},     {".mp4", "video"},      {".avi", "video"},    {".mov", "video"},   {".mkv", "video"},
      {".wmv", "video"},     {".obj", "3d"},         {".stl", "3d"},       {".ply", "3d"},      {".fbx", "3d"},
      {".glb", "3d"},        {".gltf", "3d"},        {".3ds", "3d"},       {".parquet", "timeseries"},
      {".feather", "timeseries"}, {".npy", "timeseries"}, {".npz", "timeseries"}, {".h5", "science"},
      {".hdf5", "science"},  {".nc", "science"},     {".mzml", "science"}, {".fasta", "science"},
      {".fastq", "science"},
  };
  return table;
}

const std::set<std::string>& known_extensions() {
  static const auto set = [] {
    std::set<std::string> out;
    // The keys of MODAL_BY_EXT, which the check list gives as this check's known suffixes.
    for (const auto& [ext, modality] : MODAL_BY_EXT()) out.emplace(ext);
    return out;
  }();
  return set;
}

std::set<std::string> resolve_allowed_exts(std::string_view declared_modal_type) {
  const auto& table = allowed_table();
  // Trimmed and lower-cased first, so " Image " selects the image set; an unknown type gives an
  // empty set, which flags every file unless the type is "other".
  const auto it = table.find(core::ascii_lower(core::trim_unicode(declared_modal_type)));
  return it == table.end() ? std::set<std::string>{} : it->second;
}

model::ModuleResultDTO run(const inventory::FileInventory& files, const std::string& declared_modal_type,
                           media::MediaInspectionContext* media_context, const ProgressCallback& progress,
                           model::FindingSink& findings) {
  std::optional<media::MediaInspectionContext> own_context;
  // Without a shared context the check builds its own, which lives until this function returns.
  if (media_context == nullptr) media_context = &own_context.emplace(files, declared_modal_type, known_extensions());
  media::MediaInspectionContext& context = *media_context;

  const std::set<std::string> allowed = resolve_allowed_exts(declared_modal_type);
  // Declaring "other" skips the suffix comparison entirely.
  const bool declared_other = core::ascii_lower(core::trim_unicode(declared_modal_type)) == "other";
  std::vector<std::string> extension_mismatches;
  if (!declared_other) {
    for (const auto& entry : files.entries()) {
      const std::string suffix = entry.suffix().empty() ? "<no_ext>" : std::string(entry.suffix());
      if (!allowed.contains(suffix)) extension_mismatches.emplace_back(entry.path());
    }
    // Each path is kept once, and the suffix issues come out ordered by path.
    std::sort(extension_mismatches.begin(), extension_mismatches.end());
    extension_mismatches.erase(std::unique(extension_mismatches.begin(), extension_mismatches.end()),
                               extension_mismatches.end());
  }

  const auto total = static_cast<std::int64_t>(files.size());
  // Files the media context does not probe count as done at once: with 100 files of which 30 are
  // media, progress starts at 70/100 and each probed file adds one, capped at the total.
  const std::int64_t non_media = std::max<std::int64_t>(total - static_cast<std::int64_t>(context.files().size()), 0);
  if (progress) {
    progress(non_media, total, nullptr);
    context.set_progress_callback([&](std::int64_t completed, std::int64_t) {
      progress(std::min(non_media + completed, total), total, nullptr);
    });
  }
  // Clears the context's callback on every exit, exceptions included, since the callback refers to
  // this call's locals and a shared context outlives the call.
  struct RemoveCallback {
    media::MediaInspectionContext& context;
    ~RemoveCallback() { context.set_progress_callback(nullptr); }
  } remove_callback{context};
  const std::vector<media::MediaCheckResult>& results = context.probe_formats();
  if (progress) progress(total, total, nullptr);

  std::vector<const media::MediaCheckResult*> mismatched, unsupported, unknown;
  for (const auto& result : results) {
    if (result.format_status == media::FormatStatus::MISMATCH) mismatched.push_back(&result);
    if (result.format_status == media::FormatStatus::UNSUPPORTED) unsupported.push_back(&result);
    if (result.format_status == media::FormatStatus::UNKNOWN) unknown.push_back(&result);
  }
  // A set, so a file that is both a suffix mismatch and a format mismatch counts once in
  // inconsistent_count.
  std::set<std::string> anomalies(extension_mismatches.begin(), extension_mismatches.end());
  for (const auto* list : {&mismatched, &unsupported})
    for (const auto* result : *list) anomalies.insert(result->path.string());

  model::ModuleResultDTO out;
  out.check_code = model::CheckCode::MODALITY;
  // Anomalies take precedence: unknown formats set UNKNOWN only when there is no anomaly.
  out.status = !anomalies.empty() ? model::ModuleStatus::SUSPICIOUS
               : !unknown.empty() ? model::ModuleStatus::UNKNOWN
                                  : model::ModuleStatus::NORMAL;
  out.message = kCompletedMessage;

  // Most files share their suffix with the file before: its modality is looked up once per run.
  std::set<std::string> detected;
  bool by_suffix = false;  // the file before was judged by its suffix, last_suffix
  std::string_view last_suffix;
  for (const auto& entry : files.entries()) {
    // Without probe results no per-file lookup is made and every file is judged by its suffix.
    const auto* result = results.empty() ? nullptr : context.result_for(fs::path(entry.path()));
    if (result != nullptr && result->actual_modality) {
      detected.insert(*result->actual_modality);
      by_suffix = false;
    } else if (!by_suffix || last_suffix != entry.suffix()) {
      by_suffix = true;
      last_suffix = entry.suffix();
      detected.emplace(modal_by_ext(entry.suffix().empty() ? "<no_ext>" : entry.suffix()));
    }
  }

  std::vector<IssueDetailDTO> issues;
  // Every issue goes to the sink; the result keeps the first kMaxModalityIssues, so suffix
  // mismatches fill it before format issues.
  const auto keep = [&](IssueDetailDTO&& found) {
    findings.add(model::finding_of(model::CheckCode::MODALITY, found));
    if (issues.size() < kMaxModalityIssues) issues.push_back(std::move(found));
  };
  for (const auto& path : extension_mismatches)
    keep(issue(IssueSeverity::WARN, "extension_mismatch", "file extension is outside declared range", path));
  // Format mismatches and unsupported formats are warnings, using the probe's own code and detail
  // when it gave one.
  for (const auto* list : {&mismatched, &unsupported}) {
    for (const auto* result : *list) {
      keep(issue(IssueSeverity::WARN, result->format_issue_code.value_or("media_format_invalid"),
                 result->format_detail.value_or("media format is inconsistent or unsupported"), result->path));
    }
  }
  // A format that could not be determined is an error, unlike the warnings above.
  for (const auto* result : unknown) {
    keep(issue(IssueSeverity::ERROR, result->format_issue_code.value_or("media_format_unknown"),
               result->format_detail.value_or("media format could not be determined"), result->path));
  }
  out.issues = std::move(issues);

  core::Json metrics = core::Json::object();
  metrics["total_files"] = total;
  // Counts distinct anomalous paths; unknown formats are not included.
  metrics["inconsistent_count"] = static_cast<std::int64_t>(anomalies.size());
  metrics["allowed_exts"] = std::vector<std::string>(allowed.begin(), allowed.end());
  metrics["declared_modal_type"] = declared_modal_type;
  metrics["detected_modal_types"] = std::vector<std::string>(detected.begin(), detected.end());
  metrics["format_checked_files"] = static_cast<std::int64_t>(results.size());
  metrics["format_mismatch_count"] = static_cast<std::int64_t>(mismatched.size());
  metrics["unsupported_count"] = static_cast<std::int64_t>(unsupported.size());
  metrics["probe_unknown_count"] = static_cast<std::int64_t>(unknown.size());
  out.metrics = std::move(metrics);
  return out;
}

}  // namespace corvane::checks::modality
