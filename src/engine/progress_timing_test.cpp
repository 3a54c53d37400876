/*
 * Checks the progress timing functions against tables of cases. progress_timing gets a TimingInput
 * and its to_json answer is compared as compact text. phase_of gets a parsed progress document and
 * an opening event type read from text. opens_phase is tried on event types that open a phase and
 * on ones that do not, and format_duration on a few durations. Every timing case is an offset from
 * kT0, so each expected figure follows from seconds alone.
 */
#include "engine/progress_timing.h"

#include <gtest/gtest.h>

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;
using core::Timestamp;

const Timestamp kT0 = Timestamp{} + std::chrono::seconds(1796083200);  // 2026-12-01 00:00:00

// Builds a PhaseState in field order, so that each case can give a named phase with its counts in
// one call.
PhaseState phase(std::string name, std::optional<std::int64_t> completed, std::optional<std::int64_t> total,
                 std::optional<double> percent) {
  return PhaseState{std::move(name), completed, total, percent};
}

// In "settled by items", 20 items in 1.5 s passes kSettleItems and kSettleMinSeconds, so the rate
// is 20 / 1.5 = 13.33, and 80 % left at 20 % per 1.5 s is 6 s. "Too early" (5 items in 1 s) and
// "many items" (50 items in 0.5 s) are still unsettled. "Weighted percent" expects 88 / 12 × 10 =
// 73.3 s as 74.
TEST(ProgressTiming, RateAndTimeLeftOncePhaseHasSettled) {
  struct Case {
    const char* name;
    TimingInput in;
    const char* expected;  // to_json, compact
  };
  // With total 0 at 100 %, the time left is 0 even though the phase is unsettled. A settled phase
  // with nothing done has rate 0.0 and no time left. Counts alone give 30 left at 5 per second = 6
  // s. A phase start after now counts as 0 s elapsed.
  const std::vector<Case> cases = {
      {"pending: nothing yet", {kT0 + 5s, std::nullopt, std::nullopt, {}, std::nullopt},
       R"({"elapsed_seconds":null,"phase":null,"phase_elapsed_seconds":null,"completed":null,"total":null,"rate_per_second":null,"eta_seconds":null})"},
      {"finished: elapsed stops at the end", {kT0 + 500s, kT0, kT0 + 65s, {}, std::nullopt},
       R"({"elapsed_seconds":65.0,"phase":null,"phase_elapsed_seconds":null,"completed":null,"total":null,"rate_per_second":null,"eta_seconds":null})"},
      // Most files done but most bytes still to decode: the time left follows the percent (88 %
      // to go at 12 % per 10 s), not the 12 files left at 35.5 files per second.
      {"weighted percent", {kT0 + 20s, kT0, std::nullopt, phase("quality", 355, 367, 12.0), kT0 + 10s},
       R"({"elapsed_seconds":20.0,"phase":"quality","phase_elapsed_seconds":10.0,"completed":355,"total":367,"rate_per_second":35.5,"eta_seconds":74})"},
      {"too early: 1 s and 5 items", {kT0 + 11s, kT0, std::nullopt, phase("modality", 5, 100, 5.0), kT0 + 10s},
       R"({"elapsed_seconds":11.0,"phase":"modality","phase_elapsed_seconds":1.0,"completed":5,"total":100,"rate_per_second":null,"eta_seconds":null})"},
      {"settled by items", {kT0 + 11500ms, kT0, std::nullopt, phase("modality", 20, 100, 20.0), kT0 + 10s},
       R"({"elapsed_seconds":11.5,"phase":"modality","phase_elapsed_seconds":1.5,"completed":20,"total":100,"rate_per_second":13.33,"eta_seconds":6})"},
      {"many items in too short a time", {kT0 + 10500ms, kT0, std::nullopt, phase("duplicate", 50, 100, 50.0), kT0 + 10s},
       R"({"elapsed_seconds":10.5,"phase":"duplicate","phase_elapsed_seconds":0.5,"completed":50,"total":100,"rate_per_second":null,"eta_seconds":null})"},
      {"done at once (total 0)", {kT0 + 10s, kT0, std::nullopt, phase("schema", 0, 0, 100.0), kT0 + 10s},
       R"({"elapsed_seconds":10.0,"phase":"schema","phase_elapsed_seconds":0.0,"completed":0,"total":0,"rate_per_second":null,"eta_seconds":0})"},
      {"counts without a percent", {kT0 + 16s, kT0, std::nullopt, phase("dataset_hash", 30, 60, std::nullopt), kT0 + 10s},
       R"({"elapsed_seconds":16.0,"phase":"dataset_hash","phase_elapsed_seconds":6.0,"completed":30,"total":60,"rate_per_second":5.0,"eta_seconds":6})"},
      {"no progress yet: no time left to tell", {kT0 + 20s, kT0, std::nullopt, phase("quality", 0, 8, 0.0), kT0 + 10s},
       R"({"elapsed_seconds":20.0,"phase":"quality","phase_elapsed_seconds":10.0,"completed":0,"total":8,"rate_per_second":0.0,"eta_seconds":null})"},
      {"stage without counts", {kT0 + 4s, kT0, std::nullopt, PhaseState{"scan", {}, {}, {}}, kT0},
       R"({"elapsed_seconds":4.0,"phase":"scan","phase_elapsed_seconds":4.0,"completed":null,"total":null,"rate_per_second":null,"eta_seconds":null})"},
      {"phase start after now (clock step)", {kT0 + 4s, kT0, std::nullopt, phase("scale", 0, 1, 0.0), kT0 + 9s},
       R"({"elapsed_seconds":4.0,"phase":"scale","phase_elapsed_seconds":0.0,"completed":0,"total":1,"rate_per_second":null,"eta_seconds":null})"},
  };
  // The whole string is compared, so field order, number form (65.0, 13.33) and nulls all count;
  // the case name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(to_json(progress_timing(c.in)).dump(), c.expected) << c.name;
}

// The document's check_code wins over its phase field (quality, not video), and a document wins
// over the opening event. Without a readable document, task_started gives "scan" and
// report_building gives "report", while module_finished and an empty type give no phase.
TEST(ProgressTiming, PhaseComesFromTheDocumentOrTheOpeningEvent) {
  struct Case {
    std::optional<std::string> document;
    const char* opening;
    std::optional<std::string> phase;
    std::optional<std::int64_t> completed;
    std::optional<double> percent;
  };
  const std::vector<Case> cases = {
      {R"({"check_code": "quality", "completed": 12, "total": 40, "percent": 31.25, "phase": "video"})",
       "module_started", "quality", 12, 31.25},
      {R"({"phase": "dataset_hash", "completed": 3, "total": 9, "percent": 33.33})", "module_finished",
       "dataset_hash", 3, 33.33},
      {R"({"phase": "text_inspection", "completed": 1, "total": 2, "percent": 50.0})", "scanned",
       "text_inspection", 1, 50.0},
      {std::nullopt, "task_started", "scan", std::nullopt, std::nullopt},
      {"{not json", "task_started", "scan", std::nullopt, std::nullopt},
      {std::nullopt, "report_building", "report", std::nullopt, std::nullopt},
      {std::nullopt, "module_finished", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Text that does not parse is expected to give the same state as no document.
    const auto document = c.document ? model::progress_detail_from_text(*c.document) : std::nullopt;
    const auto state = phase_of(document, model::try_enum_from_text<model::TaskEventType>(c.opening));
    EXPECT_EQ(state.phase, c.phase) << c.document.value_or("-") << " " << c.opening;
    EXPECT_EQ(state.completed, c.completed) << c.document.value_or("-");
    EXPECT_EQ(state.percent, c.percent) << c.document.value_or("-");
  }
  // These are the five types the header lists; progress, report and finish events must not move a
  // phase's start.
  for (const char* type : {"task_started", "scanned", "module_started", "module_finished", "report_building"})
    EXPECT_TRUE(opens_phase(model::enum_from_text<model::TaskEventType>(type))) << type;
  for (const char* type : {"module_progress", "task_progress", "report_generated", "task_finished"})
    EXPECT_FALSE(opens_phase(model::enum_from_text<model::TaskEventType>(type))) << type;
}

// Seconds are whole and two digits wide, minutes gain an hour field past 3600 s: 65.4 gives 1:05,
// and 3725 is 1 h 2 min 5 s.
TEST(ProgressTiming, DurationText) {
  EXPECT_EQ(format_duration(std::nullopt), "--");
  EXPECT_EQ(format_duration(0.0), "0:00");
  EXPECT_EQ(format_duration(65.4), "1:05");
  EXPECT_EQ(format_duration(3725.0), "1:02:05");
}

}  // namespace
}  // namespace corvane::engine
