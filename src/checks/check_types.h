// What every check's run() receives besides its own inputs: the progress callback the pipeline
// hands in, called on the check's own thread with (completed, total) or with a detail map that
// may hold "percent", "phase" and the video counters; and a sink filter for checks' findings.
#pragma once

#include <cstdint>
#include <functional>

#include "core/json_writer.h"
#include "model/finding.h"

namespace corvane::checks {

using ProgressCallback =
    std::function<void(std::int64_t completed, std::int64_t total, const core::Json* detail)>;

// Passes on the findings of one check and drops the others: a check that inspects text files with
// a context of its own keeps only its part of what the inspection finds.
class OnlyCheckFindings final : public model::FindingSink {
 public:
  OnlyCheckFindings(model::CheckCode check, model::FindingSink& to) : check_(check), to_(to) {}
  void add(model::Finding finding) override {
    if (finding.check_code == check_) to_.add(std::move(finding));
  }

 private:
  model::CheckCode check_;
  model::FindingSink& to_;
};

// Rounds half to even at `decimals` places on the exact binary value of `value`.
double round_half_even(double value, int decimals);

}  // namespace corvane::checks
