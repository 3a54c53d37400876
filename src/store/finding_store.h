// Every finding of a task, kept in the task store's `checker_finding` table beside the capped
// issue rows: written in batches while a task runs, read back page by page, filtered and sorted,
// or streamed row by row for exports. Functions over a Session: writes join the session's
// transaction (the caller commits), reads see what other sessions committed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/finding.h"
#include "store/task_store.h"

namespace corvane::store {

// Appends findings to the task's list, numbered on from the last one stored (seq 1, 2, ...).
void add_findings(Session& session, const std::string& task_id, const std::vector<model::Finding>& findings);
// Removes every finding of the task.
void delete_findings(Session& session, const std::string& task_id);

struct FindingFilter {
  std::optional<model::CheckCode> check_code;
  std::optional<model::IssueSeverity> severity;
  std::optional<std::string> issue_code;
  // Part of the file path, field path or detail (case-sensitive substring).
  std::optional<std::string> text;
};

enum class FindingSort { SEQ, FILE_PATH, CHECK_CODE, SEVERITY, ISSUE_CODE };

struct FindingOrder {
  FindingSort key = FindingSort::SEQ;
  bool descending = false;
};

struct StoredFinding {
  std::int64_t seq = 0;
  model::Finding finding;
};

std::int64_t count_findings(Session& session, const std::string& task_id, const FindingFilter& filter = {});
std::vector<StoredFinding> list_findings(Session& session, const std::string& task_id, const FindingFilter& filter,
                                         const FindingOrder& order, std::int64_t limit, std::int64_t offset);
// Calls `visit` for each matching finding in order, one row in memory at a time, until it answers
// false.
void for_each_finding(Session& session, const std::string& task_id, const FindingFilter& filter,
                      const FindingOrder& order, const std::function<bool(const StoredFinding&)>& visit);

}  // namespace corvane::store
