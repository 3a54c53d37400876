#include "media/media_context.h"

#include <algorithm>
#include <system_error>

#include "core/bounded_executor.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/stopwatch.h"
#include "core/text_util.h"
#include "inventory/file_inventory.h"
#include "media/format_probe.h"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;

constexpr double kWorkUnitsPerMiB = 100.0;
constexpr const char* kPoolName = "media-check";

std::shared_ptr<spdlog::logger> log() { return core::get_logger("corvane.media.media_context"); }

bool probes_unknown_suffixes(const std::string& declared) {
  return declared == "video" || declared == "audio" || declared == "image" || declared == "multimodal";
}

std::string unexpected_detail(const std::exception& e, const fs::path& path) {
  return clean_error_detail(e.what(), path);
}

// Runs a probe; every error but cancellation becomes an "unknown" verdict.
template <typename Probe>
MediaCheckResult safe_probe(const fs::path& path, Probe&& probe) {
  try {
    return probe();
  } catch (const core::TaskCancellationRequested&) {
    throw;
  } catch (const std::exception& e) {
    MediaCheckResult result;
    result.path = path;
    result.expected_modality = expected_modality_for_path(path);
    result.format_status = FormatStatus::UNKNOWN;
    result.format_issue_code = "media_probe_unexpected_error";
    result.format_detail = unexpected_detail(e, path);
    return result;
  }
}

std::size_t setting_at_least_one(std::int64_t value) { return static_cast<std::size_t>(std::max<std::int64_t>(value, 1)); }

}  // namespace

MediaInspectionContext::MediaInspectionContext(const inventory::FileInventory& inventory,
                                               const std::string& declared_modal_type,
                                               const std::set<std::string>& known_extensions,
                                               core::CancellationCallback cancel)
    : inventory_(&inventory),
      cancel_(std::move(cancel)),
      declared_(core::ascii_lower(core::trim_unicode(declared_modal_type))) {
  std::vector<std::pair<fs::path, std::string>> files;
  files.reserve(inventory.size());
  for (const auto& entry : inventory.entries()) files.emplace_back(fs::path(entry.path()), std::string(entry.suffix()));
  select(files, known_extensions);
}

MediaInspectionContext::MediaInspectionContext(const std::vector<fs::path>& files,
                                               const std::string& declared_modal_type,
                                               const std::set<std::string>& known_extensions,
                                               core::CancellationCallback cancel)
    : cancel_(std::move(cancel)), declared_(core::ascii_lower(core::trim_unicode(declared_modal_type))) {
  std::vector<std::pair<fs::path, std::string>> with_suffix;
  with_suffix.reserve(files.size());
  for (const auto& path : files) with_suffix.emplace_back(path, suffix_of(path));
  select(with_suffix, known_extensions);
}

void MediaInspectionContext::select(const std::vector<std::pair<fs::path, std::string>>& files_with_suffix,
                                    const std::set<std::string>& known_extensions) {
  const bool take_unknown = probes_unknown_suffixes(declared_);
  std::vector<fs::path> candidates;
  for (const auto& [path, suffix] : files_with_suffix) {
    if (MEDIA_EXTS().contains(suffix)) {
      files_.push_back(path);
    } else if (take_unknown && !known_extensions.contains(suffix)) {
      candidates.push_back(path);
      candidates_.insert(path.native());
    }
  }
  files_.insert(files_.end(), candidates.begin(), candidates.end());
}

std::string MediaInspectionContext::suffix_for(const fs::path& path) const {
  if (inventory_ != nullptr) {
    if (const auto* entry = inventory_->entry_for(path.native())) return std::string(entry->suffix());
  }
  return suffix_of(path);
}

void MediaInspectionContext::check_cancelled() const {
  if (cancel_) cancel_();
}

void MediaInspectionContext::notify_progress(std::int64_t completed, std::int64_t total) {
  check_cancelled();
  if (!progress_) return;
  try {
    progress_(completed, total);
  } catch (const core::TaskCancellationRequested&) {
    throw;
  } catch (const std::exception& e) {
    log()->debug("media progress callback failed: {}", e.what());
  }
}

std::vector<MediaCheckResult>& MediaInspectionContext::probe_formats() {
  if (results_) return *results_;
  std::vector<fs::path> images;
  std::vector<fs::path> candidates;
  std::vector<fs::path> others;
  for (const auto& path : files_) {
    if (is_candidate(path)) {
      candidates.push_back(path);
    } else if (IMAGE_EXTS().contains(suffix_for(path))) {
      images.push_back(path);
    } else {
      others.push_back(path);
    }
  }
  const auto total = static_cast<std::int64_t>(files_.size());
  std::int64_t completed = 0;
  notify_progress(0, total);
  const core::Stopwatch stopwatch;
  const auto& settings = core::settings();
  const std::size_t batch_size = setting_at_least_one(settings.MEDIA_IMAGE_PROBE_BATCH_SIZE);
  const std::size_t image_workers = setting_at_least_one(settings.MEDIA_IMAGE_PROBE_WORKERS);
  const std::size_t av_workers = setting_at_least_one(settings.MEDIA_AV_PROBE_WORKERS);
  const core::CancellationCallback& cancel = cancel_;
  const std::function<void()> tick = [this] { check_cancelled(); };

  std::vector<MediaCheckResult> results(files_.size());
  std::size_t placed = 0;  // results of the groups already probed
  // Probes `paths` in batches of `batch` paths per work item; results keep the order of `paths`.
  const auto probe_group = [&](const std::vector<fs::path>& paths, std::size_t batch, std::size_t workers,
                               bool as_candidates) {
    const std::size_t items = (paths.size() + batch - 1) / batch;
    const std::size_t base = placed;
    core::map_bounded<std::vector<MediaCheckResult>>(
        kPoolName, workers, items,
        [&](std::size_t item) {
          std::vector<MediaCheckResult> out;
          const std::size_t end = std::min(paths.size(), (item + 1) * batch);
          for (std::size_t i = item * batch; i < end; ++i) {
            const fs::path& path = paths[i];
            if (as_candidates) {
              MediaCheckResult result = safe_probe(path, [&] { return probe_unknown_media_candidate(path, cancel); });
              if (result.expected_modality == "other" &&
                  (declared_ == "video" || declared_ == "audio" || declared_ == "image"))
                result.expected_modality = declared_;
              out.push_back(std::move(result));
            } else {
              out.push_back(safe_probe(path, [&] { return probe_media_format(path, cancel); }));
            }
          }
          return out;
        },
        [&](std::size_t item, std::vector<MediaCheckResult>&& out) {
          for (std::size_t k = 0; k < out.size(); ++k) {
            results[base + item * batch + k] = std::move(out[k]);
            notify_progress(++completed, total);
          }
        },
        tick);
    placed += paths.size();
  };
  probe_group(images, batch_size, image_workers, false);
  probe_group(candidates, batch_size, image_workers, true);
  probe_group(others, 1, av_workers, false);

  index_.clear();
  for (std::size_t i = 0; i < results.size(); ++i) index_.emplace(results[i].path.native(), i);
  results_ = std::move(results);
  const double elapsed = stopwatch.seconds();
  log()->info(
      "media_format files={} image_files={} unknown_files={} image_batches={} image_workers={} av_workers={} "
      "elapsed_seconds={:.3f} files_per_second={:.1f}",
      total, images.size(), candidates.size(), (images.size() + batch_size - 1) / batch_size, image_workers,
      av_workers, elapsed, core::Stopwatch::rate(total, elapsed));
  return *results_;
}

const MediaCheckResult* MediaInspectionContext::result_for(const fs::path& path) const {
  if (!results_) return nullptr;
  const auto it = index_.find(path.native());
  return it == index_.end() ? nullptr : &(*results_)[it->second];
}

double MediaInspectionContext::integrity_work_for(const fs::path& path) const {
  std::optional<std::int64_t> size;
  if (inventory_ != nullptr) size = inventory_->size_for(path.native());
  if (!size) {
    std::error_code ec;
    const auto bytes = fs::file_size(path, ec);
    size = ec ? 0 : static_cast<std::int64_t>(bytes);
  }
  return std::max(1.0, static_cast<double>(*size) * kWorkUnitsPerMiB / 1048576.0);
}

double MediaInspectionContext::integrity_work_total() {
  double total = 0;
  for (const auto& result : probe_formats()) total += integrity_work_for(result.path);
  return total;
}

std::int64_t MediaInspectionContext::video_file_count() {
  const auto& results = probe_formats();
  return std::count_if(results.begin(), results.end(), [](const MediaCheckResult& r) { return r.modality() == "video"; });
}

}  // namespace corvane::media
