// TaskRecorder: the pipeline's view of one task row inside its run session. It keeps the row's
// progress fields in memory, writes them with each event and commit, and tells an optional
// observer (the command line's progress display) about every event written. Used on the
// pipeline's thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/check_vocabulary.h"
#include "model/progress_detail.h"
#include "store/task_store.h"

namespace corvane::engine {

using RunObserver = std::function<void(const store::CheckerTaskEvent& event)>;

class TaskRecorder {
 public:
  TaskRecorder(store::Session& session, std::string task_id, RunObserver observer = {});

  const std::string& task_id() const { return task_id_; }
  store::Session& session() { return session_; }
  std::int64_t progress() const { return progress_; }
  // The text of the progress document set last, none when there is none.
  const std::optional<std::string>& progress_document() const { return detail_json_; }

  // Sets the row's progress fields in memory; they are written by the next event or commit.
  void set_progress(std::int64_t progress, const std::optional<model::ProgressDetail>& detail);
  // Writes the progress fields and the event, commits once, then tells the observer. With
  // `retry_locked` a store locked by another connection is tried again (store/lock_retry.h)
  // before the error propagates; the reporters' progress events, which may be skipped, pass false.
  void write_event(model::TaskEventType event_type, const std::string& message, std::int64_t progress_after,
                   bool retry_locked = true);
  // Tells the observer of an event another writer has stored and committed.
  void announce(model::TaskEventType event_type, const std::string& message, std::int64_t progress_after);
  // Writes the progress fields and commits.
  void commit_progress();

 private:
  store::Session& session_;
  std::string task_id_;
  RunObserver observer_;
  std::int64_t progress_ = 0;
  std::optional<std::string> detail_json_;  // the progress document's text
};

}  // namespace corvane::engine
