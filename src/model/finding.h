// A finding: one bad file or record with its reason, as a check found it. The report and the
// stored issue lists keep the first few findings of each check; every finding is kept apart from
// them (the task store's findings table), so a provider can list, filter and export all of them.
// FindingSink is where checks and shared inspections hand findings over while they run.
// Value types; a sink's thread rules are its implementation's (the task's sink is thread-safe).
#pragma once

#include <string>
#include <optional>
#include <vector>

#include "model/check_vocabulary.h"

namespace corvane::model {

struct Finding {
  CheckCode check_code = CheckCode::SCALE;
  IssueSeverity severity = IssueSeverity::ERROR;
  std::string issue_code;
  std::string detail;
  std::optional<std::string> file_path;   // dataset-relative once stored ("a/b.jsonl:12" for a record)
  std::optional<std::string> field_path;  // the record field a schema finding is about
  // Duplicates: the content digest the group shares, and the group's other members (the first
  // member, which is kept, comes first).
  std::optional<std::string> group_key;
  std::vector<std::string> related_paths;
};

// The finding of an issue a check reported, for checks whose issues are their findings.
inline Finding finding_of(CheckCode check, const IssueDetailDTO& issue) {
  return Finding{check, issue.severity, issue.issue_code, issue.detail, issue.file_path, issue.field_path, {}, {}};
}

class FindingSink {
 public:
  virtual ~FindingSink() = default;
  virtual void add(Finding finding) = 0;
};

// A sink that drops every finding (checks run outside a task, tests that do not look).
class NullFindingSink final : public FindingSink {
 public:
  void add(Finding) override {}
};

}  // namespace corvane::model
