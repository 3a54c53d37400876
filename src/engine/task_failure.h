// The one way a task ends "failed", whoever ends it: the pipeline when a run breaks, the lifecycle
// when it repairs or shuts down, the API when a task cannot be queued. Callers own the session and
// its commit. Thread-safe as far as the session is (one session per thread).
#pragma once

#include <string>
#include <string_view>

#include "core/time_util.h"
#include "store/task_store.h"

namespace corvane::engine {

// The summary keeps the reason's first 1000 characters, the task_failed event its first 300.
inline constexpr std::size_t kFailedSummaryMaxChars = 1000;
inline constexpr std::size_t kFailedEventMaxChars = 300;

// Marks the task failed in `session`, without committing: status "failed", progress 100, no
// progress detail, the reason as summary, `now` as finish time (only these columns are written,
// so a queue entry id or dataset names stored by another session are kept), and one "task_failed"
// event with the reason at progress 100. Returns false, writing nothing, when the task does not
// exist. Database errors propagate (DatabaseError::is_locked() tells a lock wait that timed out).
bool mark_task_failed(store::Session& session, const std::string& task_id, std::string_view reason,
                      core::Timestamp now = core::utc_now());

}  // namespace corvane::engine
