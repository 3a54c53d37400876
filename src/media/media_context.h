// MediaInspectionContext: the media side of one task. It picks the media files of the inventory
// (media suffixes, and files of unknown suffix when the declared modality is a media one), probes
// their formats on "media-check" worker pools, and keeps one result record per file. The modality
// check asks for the formats, the quality check for integrity; each phase runs at most once per
// context and both hand out the same records.
//
// The context's methods are called from one thread (the pipeline's); progress callbacks and
// notifications run on that thread only, never on a worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cancellation.h"
#include "core/json_writer.h"
#include "media/media_config.h"
#include "media/media_types.h"

namespace corvane::inventory {
class FileInventory;
}

namespace corvane::media {

// (completed files, total files)
using MediaProgress = std::function<void(std::int64_t completed, std::int64_t total)>;
// (completed files, total files, detail document with the phase, work units and video counters)
using MediaDetailedProgress = std::function<void(std::int64_t completed, std::int64_t total, const core::Json& detail)>;

class MediaInspectionContext {
 public:
  // `known_extensions`: suffixes that are not taken in as possible media (the media suffixes are
  // always known). `cancel` may be empty.
  MediaInspectionContext(const inventory::FileInventory& inventory, const std::string& declared_modal_type,
                         const std::set<std::string>& known_extensions, core::CancellationCallback cancel = {});
  MediaInspectionContext(const std::vector<std::filesystem::path>& files, const std::string& declared_modal_type,
                         const std::set<std::string>& known_extensions, core::CancellationCallback cancel = {});

  // Media-suffix files, then unknown-suffix candidates, each in inventory order.
  const std::vector<std::filesystem::path>& files() const { return files_; }
  bool is_candidate(const std::filesystem::path& path) const { return candidates_.contains(path.native()); }

  void set_progress_callback(MediaProgress callback) { progress_ = std::move(callback); }
  void set_integrity_progress_callback(MediaDetailedProgress callback) { integrity_progress_ = std::move(callback); }
  // The tools, time limits and pools the phases use (MediaConfig's defaults, which find no FFmpeg
  // program, until set); set it before the first phase.
  void set_config(MediaConfig config) { config_ = std::move(config); }

  // The declared modality, trimmed and lower-cased.
  const std::string& declared_modality() const { return declared_; }

  // A settled record learnt earlier about one of files(), handed in before probe_formats: that file
  // is neither probed nor checked again, and its record is this one.
  void seed_result(MediaCheckResult result);
  bool is_seeded(const std::filesystem::path& path) const { return seeded_.contains(path.native()); }
  bool integrity_complete() const { return integrity_complete_; }

  // The suffix stored by the inventory, else the one of the name.
  std::string suffix_for(const std::filesystem::path& path) const;

  // Runs the probe phase on first call; the records in a fixed order: images, then candidates,
  // then the other media files, each group in file order.
  std::vector<MediaCheckResult>& probe_formats();
  // Runs the probe phase if needed, then (on first call) the integrity phase: the same records,
  // with their integrity verdicts. A later call only replays one final progress notification.
  std::vector<MediaCheckResult>& check_integrity();
  // The record of `path`, or nullptr (after probe_formats).
  const MediaCheckResult* result_for(const std::filesystem::path& path) const;

  // Sum of the integrity work units of all records; videos among them (detected, else expected
  // modality).
  double integrity_work_total();
  std::int64_t video_file_count();
  // Work units of one file: max(1, size in MiB × 100).
  double integrity_work_for(const std::filesystem::path& path) const;

 private:
  // From (path, lower-cased suffix) pairs.
  void select(const std::vector<std::pair<std::string_view, std::string_view>>& files_with_suffix,
              const std::set<std::string>& known_extensions);
  void notify_progress(std::int64_t completed, std::int64_t total);
  void notify_integrity(std::int64_t completed, std::int64_t total, const core::Json& detail);
  void check_cancelled() const;

  const inventory::FileInventory* inventory_ = nullptr;
  core::CancellationCallback cancel_;
  std::string declared_;  // trimmed, lower-cased
  std::vector<std::filesystem::path> files_;
  std::set<std::string> candidates_;
  std::optional<std::vector<MediaCheckResult>> results_;
  std::unordered_map<std::string, std::size_t> index_;
  std::unordered_map<std::string, MediaCheckResult> seeded_;  // read-only once probing starts
  bool integrity_complete_ = false;
  MediaProgress progress_;
  MediaDetailedProgress integrity_progress_;
  MediaConfig config_;
};

}  // namespace corvane::media
