// How long a run has taken and how long its current phase will still take, from what the task row
// and its events hold: the start time, the stored progress document (counts and percent) and the
// time of the newest event that opened a phase. Pure functions, shared by the API's status answer
// and the command line's progress line; thread-safe.
//
// A phase is a check (its code), a stage of the task that is not a check ("scan", a shared
// inspection such as "text_inspection", "dataset_hash", "report"), or none. The rate counts the
// phase's items per second; the time left follows the phase's percent, which for the quality
// check is weighted by file size, so a large video still to decode keeps it honest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/time_util.h"
#include "model/check_vocabulary.h"
#include "model/progress_detail.h"

namespace corvane::engine {

// Whether an event of this type opens a phase of a run ("task_started", "scanned",
// "module_started", "module_finished", "report_building"): the newest such event's time is when
// the current phase began.
bool opens_phase(model::TaskEventType event_type);
// The phase-opening event types, for a store query.
const std::vector<model::TaskEventType>& phase_opening_events();

// What a running task is doing, read from its stored progress document (or the message of a
// progress event; none when there is none or it does not read) and the type of the newest
// phase-opening event.
struct PhaseState {
  std::optional<std::string> phase;
  std::optional<std::int64_t> completed;
  std::optional<std::int64_t> total;
  std::optional<double> percent;
};
PhaseState phase_of(const std::optional<model::ProgressDetail>& progress_document,
                    std::optional<model::TaskEventType> opening_event);

struct TimingInput {
  core::Timestamp now{};
  std::optional<core::Timestamp> started_at;
  std::optional<core::Timestamp> finished_at;  // a finished run's elapsed time stops here
  PhaseState phase;                            // empty for a task that is not running
  std::optional<core::Timestamp> phase_started_at;
};

struct ProgressTiming {
  std::optional<double> elapsed_seconds;  // since started_at; null before the run began
  std::optional<std::string> phase;
  std::optional<double> phase_elapsed_seconds;
  std::optional<std::int64_t> completed;
  std::optional<std::int64_t> total;
  std::optional<double> rate_per_second;  // items of the phase per second, once settled
  std::optional<std::int64_t> eta_seconds;  // time left in the phase, once settled
};

// A phase's rate and time left are given once it has run kSettleSeconds, or kSettleItems items
// have been done in at least kSettleMinSeconds: earlier figures jump about too much to plan by.
inline constexpr double kSettleSeconds = 3.0;
inline constexpr std::int64_t kSettleItems = 10;
inline constexpr double kSettleMinSeconds = 1.0;

ProgressTiming progress_timing(const TimingInput& in);

// {elapsed_seconds, phase, phase_elapsed_seconds, completed, total, rate_per_second, eta_seconds},
// absent values as null.
core::Json to_json(const ProgressTiming& timing);

// "1:05", "12:00:07"; "--" for none.
std::string format_duration(std::optional<double> seconds);

}  // namespace corvane::engine
