// Runs one check task in this process the way the queue worker does: a pending row in the task
// store of `engine`, then the pipeline over it. For tests that compare what runs
// store and report.
#pragma once

#include <filesystem>
#include <string>

#include "engine/task_pipeline.h"
#include "store/task_store.h"

namespace corvane::testing {

// Answers the finished task's row.
inline store::CheckerTask run_stored_task(const engine::EngineConfig& engine, const std::filesystem::path& config,
                                          const std::filesystem::path& dataset, bool use_cache) {
  store::CheckerTask task;
  task.config_path = config.string();
  task.dataset_path = dataset.string();
  std::string id;
  {
    store::Session session(engine.database_path);
    id = session.insert_task(task).id;
    session.commit();
  }
  engine::run_task(engine, id, task.config_path, task.dataset_path, {}, use_cache);
  store::Session session(engine.database_path);
  return session.get_task(id).value();
}

}  // namespace corvane::testing
