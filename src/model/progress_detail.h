// ProgressDetail: the progress document of a running task. It is stored on the task row
// (`progress_detail_json`) and is the message of the task's "module_started", "module_progress"
// and "task_progress" events; the API reads it to show the current check, the command line to
// show its progress line. Two shapes, told apart by the check code:
//   a check's: check_code, completed, total, percent, then only the members the check reported of
//              phase (its own, such as "video"), completed_, remaining_, total_ and active_video_files;
//   a stage's (the dataset hash, a shared inspection): phase, completed, total, percent.
// The text is compact JSON with the members in exactly that order. Value type; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/check_vocabulary.h"

namespace corvane::model {

struct ProgressDetail {
  std::optional<CheckCode> check_code;  // a check's document; none for a stage's
  std::optional<std::string> phase;     // a stage's name, or the phase a check reported
  std::int64_t completed = 0;
  std::int64_t total = 0;
  std::optional<double> percent;
  bool whole_percent = false;  // percent written as an integer (the document a check starts with)
  std::optional<std::int64_t> completed_video_files;
  std::optional<std::int64_t> remaining_video_files;
  std::optional<std::int64_t> total_video_files;
  std::optional<std::int64_t> active_video_files;
};

Json to_json(const ProgressDetail& value);
// The stored text: to_json written compactly.
std::string progress_document(const ProgressDetail& value);

// Reads a document back: undeclared members are ignored, missing ones take their defaults (a
// missing percent stays none). Null for anything but an object, a check code that is no CheckCode
// text, a phase that is no text, counts that are no whole numbers or a percent that is no number.
std::optional<ProgressDetail> progress_detail_from_json(const Json& value);
// As above from the stored text; null also for text that is no JSON.
std::optional<ProgressDetail> progress_detail_from_text(std::string_view text);

// The current check of a check's document (percent 0 when it has none); null for a stage's.
std::optional<ModuleProgressDTO> module_progress_of(const ProgressDetail& value);

}  // namespace corvane::model
