// What this process writes to its standard error, read back: in a child that run_isolated()
// started (isolated_call.h), standard error is a file of its own, so that work there can see
// what the libraries it calls printed (a codec's warnings about damaged data, say). Where
// standard error cannot be read back (a terminal, a pipe), nothing is collected. Thread-safe;
// what other threads write meanwhile is read back too.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::core::platform {

// The present end of standard error, or -1 where it cannot be read back.
std::int64_t standard_error_mark();
// What was written to standard error from `mark` on, at most 64 KiB; empty for a mark of -1.
std::string standard_error_since(std::int64_t mark);
// Whether standard error is a terminal (a person watches it; progress may redraw its line).
bool standard_error_is_terminal();

}  // namespace corvane::core::platform
