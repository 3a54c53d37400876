// Every finding of a task, kept in the task store's `checker_finding` table beside the capped
// issue rows: written in batches while a task runs, read back page by page, filtered and sorted,
// streamed row by row for exports, or summarised (groups per check, duplicate groups). Functions
// over a Session: writes join the session's transaction (the caller commits), reads see what
// other sessions committed.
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

// The task's stored issue rows (the capped lists the report is made of).
std::int64_t count_report_issues(Session& session, const std::string& task_id);

// How much of each list a summary keeps; the counts always cover every finding.
struct SummaryLimits {
  std::size_t groups_per_check = 50;
  std::size_t examples_per_group = 5;
  std::size_t duplicate_groups = 100;
  std::size_t members_per_group = 100;
};

// The findings of one check that share an issue code and a field path.
struct FindingGroupSummary {
  std::string issue_code;
  std::optional<std::string> field_path;
  std::int64_t count = 0;
  // Distinct files: a record's path ("a.jsonl:12", "a.json#3") counts as its file.
  std::int64_t file_count = 0;
  std::vector<std::string> examples;  // distinct paths, first found first
};

struct CheckFindingSummary {
  model::CheckCode check_code = model::CheckCode::SCALE;
  std::int64_t total = 0;
  std::vector<FindingGroupSummary> groups;  // largest first (first found first among equals)
};

// Files with the same content: the kept first member, then the others in the order found.
struct DuplicateGroupSummary {
  std::string group_key;
  std::int64_t size = 0;  // every member, also beyond `members`
  std::vector<std::string> members;
};

struct FindingSummary {
  std::vector<CheckFindingSummary> checks;  // checks with findings, in the order they run
  std::vector<DuplicateGroupSummary> duplicate_groups;  // largest first
  std::int64_t duplicate_group_total = 0;
};

// Two aggregating reads and two ordered walks (the duplicate ones over that check's rows only);
// memory stays within the limits whatever the number of findings.
FindingSummary summarize_findings(Session& session, const std::string& task_id, const SummaryLimits& limits = {});

// The file a stored path names: a record path's line ("a.jsonl:12") or element ("a.json#3")
// suffix removed when what precedes it is a .json or .jsonl file; any other path as it is.
std::string record_file(const std::string& path);

}  // namespace corvane::store
