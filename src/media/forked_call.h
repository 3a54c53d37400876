// Runs a decoder's work isolated from this process (core/platform/isolated_call.h), so that a
// library that aborts or crashes on a hostile file (GDCM as Debian builds it keeps its assertions)
// takes down only the child, and words the outcome for the verdicts. Safe to call from several
// threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/platform/isolated_call.h"

namespace corvane::media {

struct ForkedOutcome {
  // The work's answer; nullopt when the child did not finish it (crash, abort, fork failure).
  std::optional<std::string> answer;
  // Why not: the signal or exit status and the last line the child wrote to standard error.
  std::string failure;
  bool started = true;    // false: no child could be started
  bool killed = false;    // the child was killed (SIGKILL: the time limit, or the kernel out of memory)
  bool timed_out = false; // the child was killed because it outran the time limit
};

// Runs `work` on `request` in a child and waits for it, calling `cancel` about every quarter
// second; when `cancel` throws, the child is killed and the exception propagates. An exception
// escaping `work` in the child counts as a failure with its message.
// With a `memory_budget`, the child's address space may grow by at most that many bytes, so a
// bogus length makes an allocation fail quickly instead of filling memory. With a `time_limit`, a
// child still running after it is killed (`killed`, with a failure naming the limit).
ForkedOutcome run_forked(const core::platform::IsolatedWork& work, const std::string& request,
                         const std::function<void()>& cancel, std::uint64_t memory_budget = 0,
                         std::chrono::seconds time_limit = std::chrono::seconds(0));

}  // namespace corvane::media
