/*
 * Fails a task inside the caller's session: it checks the row exists, then writes the failed state
 * and a task_failed event, each cut by utf8_prefix to whole characters.
 */
#include "engine/task_failure.h"

#include "core/text_util.h"

namespace corvane::engine {

bool mark_task_failed(store::Session& session, const std::string& task_id, std::string_view reason,
                      core::Timestamp now) {
  if (!session.get_task(task_id)) return false;
  session.update_task_failed(task_id, std::string(core::utf8_prefix(reason, kFailedSummaryMaxChars)), now);
  session.add_event(task_id, model::TaskEventType::TASK_FAILED,
                    std::string(core::utf8_prefix(reason, kFailedEventMaxChars)), 100);
  return true;
}

}  // namespace corvane::engine
