// TextInspectionContext reads every text file of a task's dataset exactly once and keeps bounded
// summaries of what it found: which files cannot be read, decoded or parsed (for the quality
// check), every JSON record validated against the manifest's metadata schema (for the schema
// check), and the SHA-256 digest of each file read to its end (handed to the dataset hash context
// so the duplicate check and the dataset hash need not read it again).
//
// One context per task; `inspect` runs once and caches its summary, later calls return the cached
// summary at once. `inspect` is called from one thread (the pipeline's); files are inspected on a
// "text-check" pool when more than one worker is configured. Merging and progress reports happen
// on the calling thread only, and so is the handing over of findings: every quality and schema
// finding of a file goes to the sink given to `inspect` when the file's verdict is merged, so the
// findings in memory are those of the files in flight.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.h"
#include "core/sha256.h"
#include "inventory/dataset_hash.h"
#include "inventory/file_inventory.h"
#include "model/check_vocabulary.h"
#include "model/finding.h"
#include "model/platform_manifest.h"

namespace corvane::text {

inline constexpr std::array<std::string_view, 7> TEXT_EXTS = {".xml", ".json", ".jsonl", ".txt",
                                                              ".csv", ".tsv",  ".md"};
inline constexpr std::size_t _QUALITY_ISSUE_LIMIT = model::kMaxModuleIssues;
inline constexpr std::size_t _SCHEMA_ISSUE_LIMIT = 300;
// Size of the pieces other text files are read and decoded in.
inline constexpr std::size_t kTextPieceBytes = 1048576;

bool is_text_suffix(std::string_view lower_suffix);
bool is_json_suffix(std::string_view lower_suffix);

struct TextInspectionSummary {
  std::int64_t checked_text_files = 0;
  std::set<std::string> corrupted_text_paths;
  std::vector<model::IssueDetailDTO> quality_issues;  // at most _QUALITY_ISSUE_LIMIT
  std::int64_t checked_records = 0;
  std::int64_t schema_issue_count = 0;  // every schema issue and parse error, uncapped
  std::vector<model::IssueDetailDTO> schema_issues;  // at most _SCHEMA_ISSUE_LIMIT
  std::set<std::string> schema_mismatched_files;
  std::int64_t schema_parse_errors = 0;
};

// What inspecting one text file found: its verdicts, every schema finding (record paths start with
// the file's path) and, when it was read to its end, its digest.
struct TextFileVerdict {
  bool corrupted = false;
  std::optional<model::IssueDetailDTO> quality_issue;  // a file is marked corrupted once
  std::int64_t checked_records = 0;
  std::int64_t schema_issue_count = 0;
  std::vector<model::IssueDetailDTO> schema_issues;  // every one, when the verdict is kept or handed on
  bool mismatched = false;
  std::int64_t schema_parse_errors = 0;
  std::optional<core::Sha256Digest> sha256;
  std::int64_t size = 0;  // bytes the digest covers
};

// Verdicts kept from earlier inspections (the check cache). `find` answers the verdict kept for
// the file at `path` (files()[index]) as it is now; it is called from the inspection's threads.
// `keep` is told each verdict reached by reading a file and `done` the end of the inspection, both
// on the calling thread. An implementation guards itself and never throws: without a verdict the
// file is read.
class TextVerdictStore {
 public:
  virtual ~TextVerdictStore() = default;
  virtual std::optional<TextFileVerdict> find(std::size_t index, const std::string& path) = 0;
  virtual void keep(std::size_t index, const std::string& path, const TextFileVerdict& verdict) = 0;
  virtual void done() {}
};

// (completed files, total files)
using InspectProgress = std::function<void(std::int64_t completed, std::int64_t total)>;

class TextInspectionContext {
 public:
  // Over an inventory (its entries' normalised suffixes decide) or a list of paths (the lower-cased
  // suffix of each path decides). `hash_context` and `cancel` may be empty.
  TextInspectionContext(const inventory::FileInventory& inventory, inventory::DatasetHashContext* hash_context,
                        core::CancellationCallback cancel = {});
  TextInspectionContext(const std::vector<std::string>& files, inventory::DatasetHashContext* hash_context,
                        core::CancellationCallback cancel = {});

  // The text files, in inventory order, and those of them that are JSON or JSONL.
  const std::vector<std::string>& files() const { return files_; }
  const std::vector<std::string>& json_files() const { return json_files_; }

  // Inspects every text file once; the first caller's `config`, `progress` and `findings` are used
  // (`findings` receives every quality finding with the check code "quality" and every schema
  // finding with "schema", uncapped). Throws TaskCancellationRequested, or whatever escaped a
  // file's inspection.
  const TextInspectionSummary& inspect(const model::PlatformConfig& config, const InspectProgress& progress = {},
                                       model::FindingSink* findings = nullptr);
  // Whether inspect has run to its end.
  bool inspected() const { return summary_.has_value(); }
  // Where inspect looks verdicts up before reading a file and keeps those it reached (may be null).
  void set_verdict_store(TextVerdictStore* store) { verdicts_ = store; }
  // Threads of the "text-check" pool (TEXT_INSPECTION_WORKERS, at least 1; 2 until set), never more
  // than there are files; set it before inspect.
  void set_workers(std::int64_t workers) { workers_ = workers; }

 private:
  void add_file(std::string path, std::string_view lower_suffix);
  void check_cancelled() const;

  std::vector<std::string> files_;
  std::vector<std::string> json_files_;
  std::vector<std::string> suffixes_;  // lower-cased, one per entry of files_
  inventory::DatasetHashContext* hash_context_ = nullptr;
  core::CancellationCallback cancel_;
  std::optional<TextInspectionSummary> summary_;
  TextVerdictStore* verdicts_ = nullptr;
  std::int64_t workers_ = 2;
};

}  // namespace corvane::text
