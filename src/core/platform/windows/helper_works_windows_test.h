// Work for the helper processes of the Windows tests: started as run_isolated() starts them, so
// that a test has a child program of known behaviour (this test program itself). The test program
// runs a helper's work as it starts, before main().
#pragma once

#include <string>
#include <vector>

#include "core/platform/isolated_call.h"

namespace corvane::core::platform::windows::testing {

// Sleeps 30 s, answers "".
extern const IsolatedWork kSleepWork;
// Answers the value of the environment variable CORVANE_PROBE.
extern const IsolatedWork kProbeWork;
// Answers "held" when it takes the named mutex the request names, "refused" when another holds it.
extern const IsolatedWork kLockWork;

// The command line run_isolated() gives a helper running `work`, as an argument vector.
std::vector<std::string> helper_argv(const IsolatedWork& work);

}  // namespace corvane::core::platform::windows::testing
