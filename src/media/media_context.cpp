/*
 * Chooses a task's media files, probes their formats, then checks their integrity on bounded
 * worker pools, keeping one record per file in a fixed order. probe_formats splits the files into
 * images, unknown-suffix candidates and the rest, fills one pre-sized result vector slice by
 * slice, and caches it. check_integrity reuses those records and weighs each one by file size in
 * work units; it runs the images first, then audio groups and single videos. Records handed in
 * through seed_result take the place of probing and count as already checked. Worker errors other
 * than cancellation become UNKNOWN verdicts, while cancellation propagates and leaves the phase
 * unfinished, so a later call runs it again.
 */
#include "media/media_context.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include "core/bounded_executor.h"
#include "core/logging.h"
#include "core/stopwatch.h"
#include "core/text_util.h"
#include "inventory/file_inventory.h"
#include "media/format_probe.h"
#include "media/integrity.h"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;

// There are 100 work units per MiB, so a 5 MiB file (5242880 bytes) weighs 500 units;
// integrity_work_for raises anything below one unit to 1.
constexpr double kWorkUnitsPerMiB = 100.0;
// This is compared in work units, not bytes: 16777216 × 100 / 1048576 gives 1600 units, the
// cut-off used when grouping images.
constexpr double kLargeImageBytes = 16777216;  // images of this size and more are checked alone
constexpr const char* kPoolName = "media-check";

std::shared_ptr<spdlog::logger> log() { return core::get_logger("corvane.media.media_context"); }

// Only these exact declared values, already trimmed and lower-cased, let files with an
// unrecognised suffix through select as candidates.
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
    // Cancellation was rethrown above so the pool run stops; any other std::exception still yields
    // a full record, with the expected modality taken from the path, so one bad file cannot abort
    // the probe phase.
    MediaCheckResult result;
    result.path = path;
    result.expected_modality = expected_modality_for_path(path);
    result.format_status = FormatStatus::UNKNOWN;
    result.format_issue_code = "media_probe_unexpected_error";
    result.format_detail = unexpected_detail(e, path);
    return result;
  }
}

// Runs the single-file dispatch; every error but cancellation becomes an "unknown" verdict.
void safe_integrity(MediaCheckResult& result, const MediaConfig& config, const core::CancellationCallback& cancel) {
  try {
    check_media_integrity(result, config, cancel);
  } catch (const core::TaskCancellationRequested&) {
    throw;
  } catch (const std::exception& e) {
    store(result, {IntegrityStatus::UNKNOWN, "media_decode_unexpected_error", unexpected_detail(e, result.path)});
  }
}

// A throw from the batch call cannot be traced to one file, so every record of the group gets the
// same unexpected-error verdict, each with its own path in the detail.
void safe_integrity_batch(const std::vector<MediaCheckResult*>& results, const MediaConfig& config,
                          const DecodeProgress& progress, const core::CancellationCallback& cancel) {
  try {
    check_av_integrity_batch(results, config, progress, cancel);
  } catch (const core::TaskCancellationRequested&) {
    throw;
  } catch (const std::exception& e) {
    for (auto* result : results)
      store(*result, {IntegrityStatus::UNKNOWN, "media_decode_unexpected_error", unexpected_detail(e, result->path)});
  }
}

// Largest first; ties keep their order.
void sort_by_size(std::vector<MediaCheckResult*>& results, const std::map<const MediaCheckResult*, double>& work) {
  // Sorts descending by work units with a stable sort, so works 500, 1600, 500 come out as 1600,
  // 500, 500, with the two 500s in their input order. Every pointer must be a key of work, or at()
  // throws.
  std::stable_sort(results.begin(), results.end(),
                   [&](const MediaCheckResult* a, const MediaCheckResult* b) { return work.at(a) > work.at(b); });
}

// Zero or negative settings become 1, so the ceiling divisions below never divide by zero and
// every pool gets at least one worker.
std::size_t setting_at_least_one(std::int64_t value) { return static_cast<std::size_t>(std::max<std::int64_t>(value, 1)); }

}  // namespace

// Keeps a pointer to the inventory, so the inventory must outlive the context; suffix_for and
// integrity_work_for consult it first. The string views only need to live through select, which
// copies each path.
MediaInspectionContext::MediaInspectionContext(const inventory::FileInventory& inventory,
                                               const std::string& declared_modal_type,
                                               const std::set<std::string>& known_extensions,
                                               core::CancellationCallback cancel)
    : inventory_(&inventory),
      cancel_(std::move(cancel)),
      declared_(core::ascii_lower(core::trim_unicode(declared_modal_type))) {
  std::vector<std::pair<std::string_view, std::string_view>> files;
  files.reserve(inventory.size());
  for (const auto& entry : inventory.entries()) files.emplace_back(entry.path(), entry.suffix());
  select(files, known_extensions);
}

// With no inventory, inventory_ stays null, so suffixes come from the names and sizes from the
// file system.
MediaInspectionContext::MediaInspectionContext(const std::vector<fs::path>& files,
                                               const std::string& declared_modal_type,
                                               const std::set<std::string>& known_extensions,
                                               core::CancellationCallback cancel)
    : cancel_(std::move(cancel)), declared_(core::ascii_lower(core::trim_unicode(declared_modal_type))) {
  std::vector<std::string> suffixes;
  suffixes.reserve(files.size());
  for (const auto& path : files) suffixes.push_back(suffix_of(path));
  std::vector<std::pair<std::string_view, std::string_view>> with_suffix;
  with_suffix.reserve(files.size());
  // The views are taken only after suffixes is fully built, so no later growth of that vector can
  // leave them dangling.
  for (std::size_t i = 0; i < files.size(); ++i) with_suffix.emplace_back(files[i].native(), suffixes[i]);
  select(with_suffix, known_extensions);
}

void MediaInspectionContext::select(const std::vector<std::pair<std::string_view, std::string_view>>& files_with_suffix,
                                    const std::set<std::string>& known_extensions) {
  const bool take_unknown = probes_unknown_suffixes(declared_);
  std::vector<fs::path> candidates;
  std::string suffix;  // short: no allocation
  for (const auto& [path, suffix_view] : files_with_suffix) {
    suffix.assign(suffix_view);
    // The media-suffix test comes first, so a suffix in both MEDIA_EXTS and known_extensions is
    // still taken. A known non-media suffix is dropped, and so is an unknown one when the declared
    // modality is not a media one.
    if (MEDIA_EXTS().contains(suffix)) {
      files_.emplace_back(path);
    } else if (take_unknown && !known_extensions.contains(suffix)) {
      candidates.emplace_back(path);
      candidates_.emplace(path);
    }
  }
  // Candidates go after all media-suffix files, in their own input order; candidates_ remembers
  // them for is_candidate.
  files_.insert(files_.end(), candidates.begin(), candidates.end());
}

std::string MediaInspectionContext::suffix_for(const fs::path& path) const {
  if (inventory_ != nullptr) {
    if (const auto* entry = inventory_->entry_for(path.native())) return std::string(entry->suffix());
  }
  return suffix_of(path);
}

void MediaInspectionContext::check_cancelled() const {
  // The callback's result is ignored, so it can stop work only by throwing; that is why every
  // wrapper here rethrows TaskCancellationRequested.
  if (cancel_) cancel_();
}

void MediaInspectionContext::notify_progress(std::int64_t completed, std::int64_t total) {
  // Cancellation is checked before the callback test, so each progress step is a cancellation
  // point even when no callback is set.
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
  // The result is cached after the first complete run, so later calls return the same vector and
  // pointers into it stay valid.
  if (results_) return *results_;
  std::vector<fs::path> images;
  std::vector<fs::path> candidates;
  std::vector<fs::path> others;
  for (const auto& path : files_) {
    // The candidate test comes first; the image test uses suffix_for, so an inventory suffix wins
    // over the one in the name.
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
  const MediaConfig& config = config_;
  const std::size_t batch_size = setting_at_least_one(config.image_probe_batch_size);
  const std::size_t image_workers = setting_at_least_one(config.image_probe_workers);
  const std::size_t av_workers = setting_at_least_one(config.av_probe_workers);
  const core::CancellationCallback& cancel = cancel_;
  const std::function<void()> tick = [this] { check_cancelled(); };

  // The vector is pre-sized so each group writes its own slice [placed, placed + group size)
  // without reallocating, whatever order the work items finish in.
  std::vector<MediaCheckResult> results(files_.size());
  std::size_t placed = 0;  // results of the groups already probed
  // Probes `paths` in batches of `batch` paths per work item; results keep the order of `paths`.
  const auto probe_group = [&](const std::vector<fs::path>& paths, std::size_t batch, std::size_t workers,
                               bool as_candidates) {
    // Ceiling division: 130 images in batches of 64 make 3 items covering indices 0–63, 64–127 and
    // 128–129; an empty group makes 0 items.
    const std::size_t items = (paths.size() + batch - 1) / batch;
    // placed is copied here because it only moves on once the whole group is done.
    const std::size_t base = placed;
    core::map_bounded<std::vector<MediaCheckResult>>(
        kPoolName, workers, items,
        [&](std::size_t item) {
          std::vector<MediaCheckResult> out;
          const std::size_t end = std::min(paths.size(), (item + 1) * batch);
          for (std::size_t i = item * batch; i < end; ++i) {
            const fs::path& path = paths[i];
            // A seeded record is copied in place of a probe; workers only read seeded_ here.
            if (const auto known = seeded_.find(path.native()); known != seeded_.end()) {
              out.push_back(known->second);
            } else if (as_candidates) {
              MediaCheckResult result =
                  safe_probe(path, [&] { return probe_unknown_media_candidate(path, config, cancel); });
              // A candidate the probe calls "other" takes the declared modality when that is
              // video, audio or image; under "multimodal" it stays "other".
              if (result.expected_modality == "other" &&
                  (declared_ == "video" || declared_ == "audio" || declared_ == "image"))
                result.expected_modality = declared_;
              out.push_back(std::move(result));
            } else {
              out.push_back(safe_probe(path, [&] { return probe_media_format(path, config, cancel); }));
            }
          }
          return out;
        },
        [&](std::size_t item, std::vector<MediaCheckResult>&& out) {
          // completed is bumped without a lock, so this callback must run on one thread at a time.
          // With base 0 and a batch of 64, item 2 fills slots 128 and 129 however the items
          // complete.
          for (std::size_t k = 0; k < out.size(); ++k) {
            results[base + item * batch + k] = std::move(out[k]);
            notify_progress(++completed, total);
          }
        },
        tick);
    placed += paths.size();
  };
  // The group order matches the slices: candidates share the image batch size and image probe
  // workers, while the other files go one per item on the audio/video probe workers.
  probe_group(images, batch_size, image_workers, false);
  probe_group(candidates, batch_size, image_workers, true);
  probe_group(others, 1, av_workers, false);

  // Maps each path string to its slot for result_for; emplace keeps the first slot if a path
  // appears twice.
  index_.clear();
  for (std::size_t i = 0; i < results.size(); ++i) index_.emplace(results[i].path.native(), i);
  // Results are stored only after all three groups finish; if cancellation throws midway, nothing
  // is cached and the next call probes everything again.
  results_ = std::move(results);
  const double elapsed = stopwatch.seconds();
  log()->info(
      "media_format files={} image_files={} unknown_files={} image_batches={} image_workers={} av_workers={} "
      "elapsed_seconds={:.3f} files_per_second={:.1f}",
      total, images.size(), candidates.size(), (images.size() + batch_size - 1) / batch_size, image_workers,
      av_workers, elapsed, core::Stopwatch::rate(total, elapsed));
  return *results_;
}

void MediaInspectionContext::notify_integrity(std::int64_t completed, std::int64_t total, const core::Json& detail) {
  check_cancelled();
  if (!integrity_progress_) return;
  try {
    integrity_progress_(completed, total, detail);
  } catch (const core::TaskCancellationRequested&) {
    throw;
  } catch (const std::exception& e) {
    log()->debug("media integrity progress callback failed: {}", e.what());
  }
}

std::vector<MediaCheckResult>& MediaInspectionContext::check_integrity() {
  // This may run the whole probe phase first. work is keyed by record address, which stays valid
  // because the vector is not resized after probing.
  auto& results = probe_formats();
  const auto total = static_cast<std::int64_t>(results.size());
  std::map<const MediaCheckResult*, double> work;
  double total_work = 0;
  std::int64_t total_videos = 0;
  for (const auto& result : results) {
    // Assigns the file's units to its record, then adds them to the total in the same expression.
    total_work += work[&result] = integrity_work_for(result.path);
    if (result.modality() == "video") ++total_videos;
  }
  const auto detail_doc = [&](const std::string& phase, double completed_work, std::int64_t completed_videos,
                              std::int64_t active) {
    core::Json doc = core::Json::object();
    doc["phase"] = phase;
    // Capped at total_work so the reported share never passes 100%.
    doc["completed_work"] = std::min(completed_work, total_work);
    doc["total_work"] = total_work;
    doc["completed_video_files"] = completed_videos;
    // Done, decoding and waiting videos add up to the total: the ones decoding are not "remaining".
    doc["remaining_video_files"] = std::max<std::int64_t>(total_videos - completed_videos - active, 0);
    doc["total_video_files"] = total_videos;
    doc["active_video_files"] = active;
    return doc;
  };
  if (integrity_complete_) {
    // A repeat call replays one final notification with all work and videos done, phased "video"
    // if any record is a video and "media" otherwise; nothing is checked again.
    if (integrity_progress_)
      notify_integrity(total, total, detail_doc(total_videos > 0 ? "video" : "media", total_work, total_videos, 0));
    return results;
  }

  const core::Stopwatch stopwatch;
  std::int64_t completed = 0;
  double completed_work = 0;
  std::int64_t completed_videos = 0;
  std::mutex active_mutex;  // guards active
  std::map<const MediaCheckResult*, double> active;  // running videos → fraction decoded
  // This reports 0 before seeded records are counted; the first detailed notification below
  // already includes them.
  notify_progress(0, total);

  std::vector<MediaCheckResult*> images, audio, videos;
  for (auto& result : results) {
    const std::string& modality = result.modality();
    if (seeded_.contains(result.path.native())) {  // judged before: counted as done
      ++completed;
      completed_work += work.at(&result);
      if (modality == "video") ++completed_videos;
      continue;
    }
    (modality == "image" ? images : modality == "video" ? videos : audio).push_back(&result);
  }
  const auto notify_detailed = [&](const std::string& phase) {
    if (!integrity_progress_) return;
    // The map is copied under the lock and summed outside it, so decoders reporting progress wait
    // only for the copy; a 1000-unit video at fraction 0.4 adds 400 units.
    std::map<const MediaCheckResult*, double> running;
    {
      std::lock_guard lock(active_mutex);
      running = active;
    }
    double active_work = 0;
    for (const auto& [result, fraction] : running) active_work += work.at(result) * fraction;
    notify_integrity(completed, total,
                     detail_doc(phase, completed_work + active_work, completed_videos,
                                static_cast<std::int64_t>(running.size())));
  };
  const auto advance = [&](const std::vector<MediaCheckResult*>& batch, const std::string& phase) {
    completed += static_cast<std::int64_t>(batch.size());
    for (const auto* result : batch) {
      completed_work += work.at(result);
      if (result->modality() == "video") ++completed_videos;
    }
    {
      // Finished records leave active before the notification, so a done video is not counted both
      // in completed_work and as a running fraction.
      std::lock_guard lock(active_mutex);
      for (const auto* result : batch) active.erase(result);
    }
    notify_progress(completed, total);
    notify_detailed(phase);
  };
  // The first phase name follows the order images, audio, video; with nothing left to check it
  // says "video".
  notify_detailed(!images.empty() ? "image" : !audio.empty() ? "audio" : "video");

  const MediaConfig& config = config_;
  const core::CancellationCallback& cancel = cancel_;
  const std::function<void()> tick = [this] { check_cancelled(); };

  // Images: the largest first; each of 16 MiB or more alone, the rest in batches.
  sort_by_size(images, work);
  std::vector<std::vector<MediaCheckResult*>> image_items;
  const std::size_t image_batch = setting_at_least_one(config.image_batch_size);
  for (auto* result : images) {
    const bool large = work.at(result) >= kLargeImageBytes * kWorkUnitsPerMiB / 1048576.0;
    // A new item starts for a large image (1600 units or more), when the last item is full, or
    // when the last item holds a large image. With a batch of 8 and sorted images of 20, 17 and
    // ten of 4 MiB, the items are [20], [17], eight of 4 MiB, then two of 4 MiB.
    if (large || image_items.empty() || image_items.back().size() >= image_batch ||
        work.at(image_items.back().front()) >= kLargeImageBytes * kWorkUnitsPerMiB / 1048576.0)
      image_items.emplace_back();
    image_items.back().push_back(result);
  }
  const std::size_t image_workers = setting_at_least_one(config.image_workers);
  // The workers return a dummy 0; the consumer marks the whole item done through advance.
  core::map_bounded<int>(
      kPoolName, image_workers, image_items.size(),
      [&](std::size_t item) {
        for (auto* result : image_items[item]) safe_integrity(*result, config, cancel);
        return 0;
      },
      [&](std::size_t item, int&&) { advance(image_items[item], "image"); }, tick);

  // Audio in groups (largest first), then every video alone with its decoded fraction.
  sort_by_size(audio, work);
  sort_by_size(videos, work);
  std::vector<std::vector<MediaCheckResult*>> av_items;
  const std::size_t audio_batch = setting_at_least_one(config.audio_batch_size);
  // Sorted audio is cut into slices of audio_batch: 130 records with a batch of 64 give groups of
  // 64, 64 and 2. Audio items come before the single-video items in the shared audio/video pool.
  for (std::size_t i = 0; i < audio.size(); i += audio_batch)
    av_items.emplace_back(audio.begin() + static_cast<std::ptrdiff_t>(i),
                          audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), i + audio_batch)));
  for (auto* video : videos) av_items.push_back({video});
  // Per-video fractions are tracked only when a detailed listener is set; otherwise videos take
  // the plain batch path with no progress function.
  const bool with_video_progress = static_cast<bool>(integrity_progress_);
  const std::size_t av_workers = setting_at_least_one(config.av_workers);
  core::map_bounded<int>(
      kPoolName, av_workers, av_items.size(),
      [&](std::size_t item) {
        const auto& group = av_items[item];
        const bool lone_video = group.size() == 1 && group.front()->modality() == "video";
        if (!lone_video || !with_video_progress) {
          safe_integrity_batch(group, config, {}, cancel);
          return 0;
        }
        const MediaCheckResult* video = group.front();
        {
          std::lock_guard lock(active_mutex);
          // The video is registered before decoding starts, so notify_detailed counts it as active
          // before its first fraction arrives.
          active[video] = 0.0;
        }
        safe_integrity_batch(
            group, config,
            [&, video](double fraction) {
              std::lock_guard lock(active_mutex);
              auto& stored = active[video];
              // The fraction is clamped to [0, 1] and never lowered: after 0.3, a report of 0.25
              // keeps 0.3, and 1.2 becomes 1.0.
              stored = std::max(stored, std::clamp(fraction, 0.0, 1.0));
            },
            cancel);
        return 0;
      },
      [&](std::size_t item, int&&) {
        const auto& group = av_items[item];
        const bool any_video = std::any_of(group.begin(), group.end(),
                                           [](const MediaCheckResult* r) { return r->modality() == "video"; });
        // A group is labelled video only if it holds one; audio groups, including other
        // modalities, report as audio.
        advance(group, any_video ? "video" : "audio");
      },
      tick,
      [&] {
        // This extra callback of the run only reports the current state, phased video while any
        // video is still registered as active.
        bool running;
        {
          std::lock_guard lock(active_mutex);
          running = !active.empty();
        }
        notify_detailed(running ? "video" : "audio");
      });

  // Set only after both pools finish; a cancellation leaves it false, so a later call checks every
  // non-seeded record again.
  integrity_complete_ = true;
  const double elapsed = stopwatch.seconds();
  log()->info(
      "media_integrity files={} image_batches={} av_batches={} image_workers={} av_workers={} elapsed_seconds={:.3f} "
      "files_per_second={:.1f}",
      total, image_items.size(), av_items.size(), image_workers, av_workers, elapsed,
      core::Stopwatch::rate(total, elapsed));
  return results;
}

void MediaInspectionContext::seed_result(MediaCheckResult result) {
  // Seeds that arrive after probing are ignored; for a repeated path the later seed replaces the
  // earlier one.
  if (results_) return;  // probed already: the records stand
  std::string key = result.path.native();
  seeded_.insert_or_assign(std::move(key), std::move(result));
}

const MediaCheckResult* MediaInspectionContext::result_for(const fs::path& path) const {
  // Returns nullptr before the probe phase or for a path not among files(); the pointer stays
  // valid because results_ is never replaced once set.
  if (!results_) return nullptr;
  const auto it = index_.find(path.native());
  return it == index_.end() ? nullptr : &(*results_)[it->second];
}

double MediaInspectionContext::integrity_work_for(const fs::path& path) const {
  std::optional<std::int64_t> size;
  if (inventory_ != nullptr) size = inventory_->size_for(path.native());
  // Without an inventory entry the size comes from the file system; a missing or unreadable file
  // counts as 0 bytes and so weighs the minimum 1 unit.
  if (!size) {
    std::error_code ec;
    const auto bytes = fs::file_size(path, ec);
    size = ec ? 0 : static_cast<std::int64_t>(bytes);
  }
  return std::max(1.0, static_cast<double>(*size) * kWorkUnitsPerMiB / 1048576.0);
}

double MediaInspectionContext::integrity_work_total() {
  double total = 0;
  // Runs the probe phase if needed and recomputes sizes rather than reusing the map built in
  // check_integrity.
  for (const auto& result : probe_formats()) total += integrity_work_for(result.path);
  return total;
}

std::int64_t MediaInspectionContext::video_file_count() {
  const auto& results = probe_formats();
  // Also runs the probe phase if needed, then counts records whose modality() is video.
  return std::count_if(results.begin(), results.end(), [](const MediaCheckResult& r) { return r.modality() == "video"; });
}

}  // namespace corvane::media
