// What every check's run() receives besides its own inputs: the progress callback the pipeline
// hands in, called on the check's own thread with (completed, total) or with a detail map that
// may hold "percent", "phase" and the video counters.
#pragma once

#include <cstdint>
#include <functional>

#include "core/json_writer.h"

namespace corvane::checks {

using ProgressCallback =
    std::function<void(std::int64_t completed, std::int64_t total, const core::Json* detail)>;

// Rounds half to even at `decimals` places on the exact binary value of `value`.
double round_half_even(double value, int decimals);

}  // namespace corvane::checks
