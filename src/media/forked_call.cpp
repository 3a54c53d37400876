/*
 * Turns the outcome of an isolated run into a ForkedOutcome: the started, killed and timed_out
 * flags are copied, then the first matching case fills either the answer or one failure text,
 * checked in order as start failure, time limit, answer, exception from the work, and finally how
 * the child ended.
 */
#include "media/forked_call.h"

namespace corvane::media {

ForkedOutcome run_forked(const core::platform::IsolatedWork& work, const std::string& request,
                         const std::function<void()>& cancel, std::uint64_t memory_budget,
                         std::chrono::seconds time_limit) {
  const core::platform::IsolatedOutcome isolated =
      core::platform::run_isolated(work, request, cancel, {memory_budget, time_limit});
  ForkedOutcome outcome;
  outcome.started = isolated.started;
  outcome.killed = isolated.killed;
  outcome.timed_out = isolated.timed_out;
  if (!isolated.started) {
    outcome.failure = isolated.start_error;
  } else if (isolated.timed_out) {
    // The limit is named in whole seconds, from time_limit.count().
    outcome.failure = "the decoder exceeded " + std::to_string(time_limit.count()) + " seconds";
  } else if (isolated.answer) {
    outcome.answer = isolated.answer;
  } else if (isolated.work_error) {
    outcome.failure = *isolated.work_error;
  } else {
    outcome.failure = "the decoder " + isolated.ending;
    // The child's last standard-error line is appended after ": " only when it is non-empty.
    if (!isolated.last_error_line.empty()) outcome.failure += ": " + isolated.last_error_line;
  }
  return outcome;
}

}  // namespace corvane::media
