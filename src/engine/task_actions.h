// What a user may do with a task besides creating it: cancel it while it waits or runs, delete a
// finished one with everything stored for it, and check its folder again as a new task. Each
// action opens its own store session and commits it itself; a refusal is a TaskActionRefused.
// Thread-safe: the actions run on the server's request threads beside the queue's worker.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "core/json_writer.h"
#include "engine/task_lifecycle.h"
#include "model/check_vocabulary.h"
#include "store/task_store.h"

namespace corvane::engine {

// The summary (and task_failed text) of a task the user cancelled.
inline constexpr const char* kUserCancelledReason = "task cancelled by user";

class TaskActionRefused : public std::runtime_error {
 public:
  enum class Reason { NOT_FOUND, FINISHED, ACTIVE };
  TaskActionRefused(Reason reason, const std::string& text) : std::runtime_error(text), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// Cancels a pending or running task (NOT_FOUND "task not found", FINISHED "task already
// finished") and answers its status afterwards. A pending task loses its queue entry and ends
// "failed" at once; a running task is flagged and ends "failed" at its run's next cancellation
// point (its media children ended), so it still answers "running". Both get a "task_cancelled"
// event, and end with kUserCancelledReason as summary.
model::TaskStatus cancel_task(TaskLifecycle& tasks, const std::string& task_id);

// Deletes a finished task (NOT_FOUND; ACTIVE "task is still active" while pending or running): its
// events, results, issues, findings, its row and its report files (in `tasks`' OUTPUT_DIR).
// Answers the row as it was, so that the caller can remove what else held its input.
store::CheckerTask delete_task(TaskLifecycle& tasks, const std::string& task_id);

// Checks a finished task's folder again (NOT_FOUND; ACTIVE): `create` makes the new task over the
// same manifest, dataset folder and flow, through the same steps as any task creation, and its
// answer is answered.
core::Json recheck_task(TaskLifecycle& tasks, const std::string& task_id,
                        const std::function<core::Json(const store::CheckerTask&)>& create);

// The refusals of the actions, shared with the comparison of two tasks.
[[noreturn]] void refuse_missing_task();

}  // namespace corvane::engine
