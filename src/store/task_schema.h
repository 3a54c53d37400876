// The task store's schema: its tables (tasks, events, check results, issues, findings) with their
// indexes, and the in-place migration of files an older version wrote. init_db may run from any
// thread; runs on one file at the same time serialize on SQLite's write lock.
#pragma once

#include <filesystem>

namespace corvane::store {

// Creates missing tables and indexes, then (with `sqlite_steps`, for an sqlite: DATABASE_URL)
// switches to WAL and migrates older files in place. Safe to run any number of times; errors
// propagate.
void init_db(const std::filesystem::path& database_path, bool sqlite_steps = true);

}  // namespace corvane::store
