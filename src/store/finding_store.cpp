/*
 * Stores a task's checker findings in the checker_finding table and reads them back as counts,
 * filtered and ordered pages, a visitor walk, or a summary. A filter becomes an AND-ed WHERE tail
 * with numbered parameters from ?2 on. Counting and listing share this tail, so both see the same
 * rows. seq numbers a task's findings in insertion order and is the final tiebreak in every
 * ordering. A summary first runs grouped COUNT queries that rank and cut groups within the given
 * limits. It then walks rows in seq order to fill examples and duplicate members.
 */
#include "store/finding_store.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>

#include <sqlite3.h>

#include "core/json_writer.h"
#include "core/text_util.h"

namespace corvane::store {
namespace {

// read_row() reads these columns by position, and add_findings() binds them in this order after
// task_id, so all three must change together.
constexpr std::string_view kColumns =
    "seq, check_code, severity, issue_code, detail, file_path, field_path, group_key, related_json";

// An empty list gives an empty string, which add_findings() stores as NULL rather than as an empty
// array.
std::string related_json(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  return core::dump_json(core::Json(paths));
}

StoredFinding read_row(const Statement& stmt) {
  StoredFinding row;
  row.seq = stmt.column_int(0);
  auto& f = row.finding;
  // Stored text that matches no enum value falls back to SCALE or ERROR instead of failing the
  // read.
  f.check_code = model::try_enum_from_text<model::CheckCode>(stmt.column_text(1)).value_or(model::CheckCode::SCALE);
  f.severity =
      model::try_enum_from_text<model::IssueSeverity>(stmt.column_text(2)).value_or(model::IssueSeverity::ERROR);
  f.issue_code = stmt.column_text(3);
  f.detail = stmt.column_text(4);
  f.file_path = stmt.column_optional_text(5);
  f.field_path = stmt.column_optional_text(6);
  f.group_key = stmt.column_optional_text(7);
  // related_json that is NULL, empty, unparsable or not an array leaves related_paths empty, and
  // array items that are not strings are skipped.
  if (const auto related = stmt.column_optional_text(8); related && !related->empty()) {
    const auto parsed = core::Json::parse(*related, nullptr, false);
    if (parsed.is_array())
      for (const auto& item : parsed)
        if (item.is_string()) f.related_paths.push_back(item.get<std::string>());
  }
  return row;
}

// The WHERE clause after "task_id = ?1" and the values it binds from ?2 on.
struct Where {
  std::string sql;
  std::vector<std::string> values;
};

Where where_of(const FindingFilter& filter) {
  Where w;
  // A value's number is its position plus one, because ?1 is the task id: the first filter gets
  // ?2, the second ?3. Every ?N in one clause gets the same number, so the text filter binds its
  // single value three times.
  const auto add = [&w](std::string_view clause, std::string value) {
    w.values.push_back(std::move(value));
    std::string text(clause);
    const std::string n = "?" + std::to_string(w.values.size() + 1);
    for (auto at = text.find("?N"); at != std::string::npos; at = text.find("?N")) text.replace(at, 2, n);
    w.sql += " AND " + text;
  };
  if (filter.check_code) add("check_code = ?N", std::string(model::to_text(*filter.check_code)));
  if (filter.severity) add("severity = ?N", std::string(model::to_text(*filter.severity)));
  if (filter.issue_code) add("issue_code = ?N", *filter.issue_code);
  // An empty text filter is ignored. Otherwise instr() keeps findings whose paths or detail
  // contain the text as a case-sensitive substring.
  if (filter.text && !filter.text->empty())
    add("(instr(COALESCE(file_path, ''), ?N) > 0 OR instr(COALESCE(field_path, ''), ?N) > 0 OR "
        "instr(detail, ?N) > 0)",
        *filter.text);
  return w;
}

std::string order_of(const FindingOrder& order) {
  // seq follows in the same direction as the key, so rows with equal keys keep one fixed order
  // from page to page under LIMIT and OFFSET.
  const char* dir = order.descending ? " DESC" : " ASC";
  switch (order.key) {
    case FindingSort::FILE_PATH:
      // No path sorts first (NULL before any text), as the path index keeps them.
      return std::string(" ORDER BY file_path") + dir + ", seq" + dir;
    case FindingSort::CHECK_CODE:
      return std::string(" ORDER BY check_code") + dir + ", seq" + dir;
    case FindingSort::SEVERITY:
      // error > warn > info
      return std::string(" ORDER BY CASE severity WHEN 'error' THEN 2 WHEN 'warn' THEN 1 ELSE 0 END") + dir +
             ", seq" + dir;
    case FindingSort::ISSUE_CODE:
      return std::string(" ORDER BY issue_code") + dir + ", seq" + dir;
    // SEQ leaves the switch and takes the plain seq ordering below.
    case FindingSort::SEQ:
      break;
  }
  return std::string(" ORDER BY seq") + dir;
}

// tail is appended after ORDER BY, so it can only carry LIMIT and OFFSET text.
Statement select(Session& session, const std::string& task_id, const FindingFilter& filter,
                 const FindingOrder& order, std::string_view tail) {
  const Where where = where_of(filter);
  Statement stmt(session.raw(), "SELECT " + std::string(kColumns) + " FROM checker_finding WHERE task_id = ?1" +
                                    where.sql + order_of(order) + std::string(tail));
  stmt.bind(1, task_id);
  // Binding from 2 matches the numbers where_of() wrote into the SQL.
  for (std::size_t i = 0; i < where.values.size(); ++i) stmt.bind(static_cast<int>(i) + 2, where.values[i]);
  return stmt;
}

// The SQL function corvane_record_file(path): record_file() for the summary's file counts.
void record_file_function(sqlite3_context* context, int, sqlite3_value** args) {
  // A NULL path stays NULL, so COUNT(DISTINCT ...) does not count it as a file.
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  // The length comes from sqlite3_value_bytes rather than from a terminating NUL. SQLITE_TRANSIENT
  // makes SQLite copy the result before file is destroyed.
  const std::string file = record_file(std::string(text, static_cast<std::size_t>(sqlite3_value_bytes(args[0]))));
  sqlite3_result_text(context, file.data(), static_cast<int>(file.size()), SQLITE_TRANSIENT);
}

void register_record_file(Session& session) {
  // The function is defined on this connection only. Registering it again on the same connection
  // replaces the earlier definition, and a failure throws.
  if (sqlite3_create_function(session.raw(), "corvane_record_file", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                              nullptr, record_file_function, nullptr, nullptr) != SQLITE_OK)
    throw_sqlite_error(session.raw(), "register corvane_record_file");
}

// A group of a check's findings: check code, issue code, field path (null as "\x01").
using GroupKey = std::tuple<std::string, std::string, std::string>;

// A NULL field path maps to the same string as value_or("\x01") below, so lookups find groups that
// have no field path.
GroupKey group_key_of(const Statement& stmt, int first) {
  return {stmt.column_text(first), stmt.column_text(first + 1),
          stmt.is_null(first + 2) ? std::string("\x01") : stmt.column_text(first + 2)};
}

std::vector<CheckFindingSummary> summarize_checks(Session& session, const std::string& task_id,
                                                  const SummaryLimits& limits) {
  register_record_file(session);
  struct Group {
    FindingGroupSummary summary;
    std::int64_t first_seq = 0;
  };
  std::map<std::string, std::vector<Group>> by_check;
  std::map<std::string, std::int64_t> totals;
  {
    // For the schema check, paths go through corvane_record_file first, so all records inside one
    // JSON file count as one file. Other checks count distinct raw paths.
    Statement stmt(session.raw(),
                   "SELECT check_code, issue_code, field_path, COUNT(*), "
                   "COUNT(DISTINCT CASE WHEN check_code = 'schema' THEN corvane_record_file(file_path) "
                   "ELSE file_path END), MIN(seq) "
                   "FROM checker_finding WHERE task_id = ?1 GROUP BY check_code, issue_code, field_path");
    stmt.bind(1, task_id);
    while (stmt.step()) {
      Group group;
      group.summary.issue_code = stmt.column_text(1);
      group.summary.field_path = stmt.column_optional_text(2);
      group.summary.count = stmt.column_int(3);
      group.summary.file_count = stmt.column_int(4);
      group.first_seq = stmt.column_int(5);
      // totals include every finding of a check, even in groups later cut by groups_per_check.
      totals[stmt.column_text(0)] += group.summary.count;
      by_check[stmt.column_text(0)].push_back(std::move(group));
    }
  }
  // The groups kept, by key, waiting for their examples, with the number they can have: their
  // distinct paths are their files, or for records at most their count. The walk ends when every
  // group has its examples, mostly long before the last finding.
  struct Open {
    FindingGroupSummary* group;
    std::size_t wanted;
  };
  std::map<GroupKey, Open> open;
  std::vector<CheckFindingSummary> checks;
  // Walking kAllCheckCodes sets the order of checks in the result and skips stored check codes
  // that no enum value names.
  for (const auto code : model::kAllCheckCodes) {
    const auto found = by_check.find(std::string(model::to_text(code)));
    if (found == by_check.end()) continue;
    auto& groups = found->second;
    // Larger groups come first, and equal counts go to the group whose first finding came earlier.
    // Example: groups with counts 5 (first seq 9), 5 (first seq 2) and 7 sort as 7, then the seq-2
    // group, then the seq-9 group.
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
      return a.summary.count != b.summary.count ? a.summary.count > b.summary.count : a.first_seq < b.first_seq;
    });
    if (groups.size() > limits.groups_per_check) groups.resize(limits.groups_per_check);
    CheckFindingSummary check;
    check.check_code = code;
    check.total = totals[found->first];
    for (auto& group : groups) check.groups.push_back(std::move(group.summary));
    checks.push_back(std::move(check));
  }
  // checks and each check.groups are complete before this loop, so the group pointers stored in
  // open stay valid during the walk.
  for (auto& check : checks) {
    for (auto& group : check.groups) {
      // A schema group can show several records of one file, so its examples are bounded by its
      // finding count. Example: with examples_per_group 3, a group of 10 findings in one file
      // wants 3 examples under schema and 1 under any other check.
      const auto paths = check.check_code == model::CheckCode::SCHEMA ? group.count : group.file_count;
      const auto wanted = std::min<std::size_t>(limits.examples_per_group, static_cast<std::size_t>(paths));
      // A group that can have no example, because examples_per_group is 0 or it has no paths,
      // never enters the walk.
      if (wanted == 0) continue;
      open[{std::string(model::to_text(check.check_code)), group.issue_code, group.field_path.value_or("\x01")}] =
          Open{&group, wanted};
    }
  }
  if (open.empty()) return checks;
  Statement stmt(session.raw(),
                 "SELECT check_code, issue_code, field_path, file_path FROM checker_finding "
                 "WHERE task_id = ?1 AND file_path IS NOT NULL ORDER BY seq");
  stmt.bind(1, task_id);
  // Rows without a path are excluded by the query, since they cannot become examples.
  while (!open.empty() && stmt.step()) {
    const auto it = open.find(group_key_of(stmt, 0));
    if (it == open.end()) continue;
    auto& examples = it->second.group->examples;
    std::string path = stmt.column_text(3);
    // Only distinct paths count, so a repeated path does not bring the group closer to wanted.
    if (std::find(examples.begin(), examples.end(), path) == examples.end()) examples.push_back(std::move(path));
    if (examples.size() >= it->second.wanted) open.erase(it);
  }
  return checks;
}

void summarize_duplicates(Session& session, const std::string& task_id, const SummaryLimits& limits,
                          FindingSummary& summary) {
  std::map<std::string, std::size_t> chosen;  // group key -> index in duplicate_groups
  {
    Statement stmt(session.raw(),
                   "SELECT group_key, COUNT(*) AS n, MIN(seq) AS first FROM checker_finding "
                   "WHERE task_id = ?1 AND check_code = 'duplicate' AND group_key IS NOT NULL "
                   "GROUP BY group_key ORDER BY n DESC, first");
    stmt.bind(1, task_id);
    // Rows arrive largest group first, with ties going to the earliest first finding. Rows past
    // the limit still count toward duplicate_group_total.
    while (stmt.step()) {
      ++summary.duplicate_group_total;
      if (summary.duplicate_groups.size() >= limits.duplicate_groups) continue;
      DuplicateGroupSummary group;
      group.group_key = stmt.column_text(0);
      group.size = stmt.column_int(1);  // the kept member is added below
      chosen[group.group_key] = summary.duplicate_groups.size();
      summary.duplicate_groups.push_back(std::move(group));
    }
  }
  if (chosen.empty()) return;
  // Each finding is one member that is not kept; its related paths start with the kept one.
  // Only the duplicate check groups its findings, so only its rows are read (the check index).
  struct Walk {
    bool started = false;
    std::optional<std::string> kept;
    bool kept_is_finding = false;
  };
  // One walk per chosen group, indexed like duplicate_groups.
  std::vector<Walk> walks(summary.duplicate_groups.size());
  Statement stmt(session.raw(),
                 "SELECT group_key, file_path, related_json FROM checker_finding "
                 "WHERE task_id = ?1 AND check_code = 'duplicate' AND group_key IS NOT NULL ORDER BY seq");
  stmt.bind(1, task_id);
  while (stmt.step()) {
    const auto it = chosen.find(stmt.column_text(0));
    if (it == chosen.end()) continue;
    auto& group = summary.duplicate_groups[it->second];
    auto& walk = walks[it->second];
    // Only the group's first finding in seq order supplies the kept path, taken from the first
    // string in its related_json. If that string is absent, the group has no kept member and
    // nothing is added to its size.
    if (!walk.started) {
      walk.started = true;
      if (const auto related = stmt.column_optional_text(2)) {
        const auto parsed = core::Json::parse(*related, nullptr, false);
        if (parsed.is_array() && !parsed.empty() && parsed.front().is_string()) {
          walk.kept = parsed.front().get<std::string>();
          group.members.push_back(*walk.kept);
        }
      }
    }
    const auto path = stmt.column_optional_text(1);
    if (!path) continue;
    // A finding at the kept path means the kept member is already among the counted findings, so
    // it must not be added to size again.
    if (walk.kept && *path == *walk.kept) {
      walk.kept_is_finding = true;
      continue;
    }
    // Members are distinct paths, capped at members_per_group, and the cap includes the kept one
    // pushed first.
    if (group.members.size() < limits.members_per_group &&
        std::find(group.members.begin(), group.members.end(), *path) == group.members.end())
      group.members.push_back(*path);
  }
  for (std::size_t i = 0; i < walks.size(); ++i) {
    // Example: 4 findings whose related paths start with a.json, none of them at a.json, give a
    // size of 5.
    if (walks[i].kept && !walks[i].kept_is_finding) ++summary.duplicate_groups[i].size;
    // The kept member is pushed without checking the cap, so a members_per_group of 0 is enforced
    // here.
    if (summary.duplicate_groups[i].members.size() > limits.members_per_group)
      summary.duplicate_groups[i].members.resize(limits.members_per_group);
  }
}

}  // namespace

std::string record_file(const std::string& path) {
  // Example: "data/a.JSONL:12" gives "data/a.JSONL". "a.csv:12", "a.json:" and "a.json:x1" come
  // back unchanged, because the suffix must be all digits and the file must be .json or .jsonl in
  // any case.
  const auto mark = path.find_last_of(":#");
  if (mark == std::string::npos || mark + 1 == path.size()) return path;
  if (path.find_first_not_of("0123456789", mark + 1) != std::string::npos) return path;
  const std::string file = path.substr(0, mark);
  const std::string lower = core::ascii_lower(file);
  if (lower.ends_with(".json") || lower.ends_with(".jsonl")) return file;
  return path;
}

std::int64_t count_report_issues(Session& session, const std::string& task_id) {
  Statement stmt(session.raw(), "SELECT COUNT(*) FROM checker_issue WHERE task_id = ?");
  stmt.bind(1, task_id);
  return stmt.step() ? stmt.column_int(0) : 0;
}

FindingSummary summarize_findings(Session& session, const std::string& task_id, const SummaryLimits& limits) {
  FindingSummary summary;
  // summarize_checks() registers corvane_record_file on the session before its query uses it.
  summary.checks = summarize_checks(session, task_id, limits);
  summarize_duplicates(session, task_id, limits, summary);
  return summary;
}

void add_findings(Session& session, const std::string& task_id, const std::vector<model::Finding>& findings) {
  // An empty list writes nothing and never calls begin_write().
  if (findings.empty()) return;
  session.begin_write();
  // New rows continue after the task's highest seq, or start at 1 if it has none. Example: with
  // seqs 1 to 4 stored, three findings get 5, 6 and 7.
  std::int64_t seq = 0;
  {
    Statement last(session.raw(), "SELECT COALESCE(MAX(seq), 0) FROM checker_finding WHERE task_id = ?");
    last.bind(1, task_id);
    if (last.step()) seq = last.column_int(0);
  }
  Statement insert(session.raw(),
                   "INSERT INTO checker_finding (task_id, " + std::string(kColumns) +
                       ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& f : findings) {
    const std::string related = related_json(f.related_paths);
    insert.bind_all(task_id, ++seq, std::string(model::to_text(f.check_code)),
                    std::string(model::to_text(f.severity)), f.issue_code, f.detail, f.file_path, f.field_path,
                    f.group_key);
    // bind_all fills the first nine parameters. The tenth, related_json, is bound separately so
    // that an empty list stores NULL.
    if (related.empty()) {
      insert.bind(10, std::nullopt);
    } else {
      insert.bind(10, related);
    }
    insert.run();
    // reset() lets the same prepared statement run again for the next finding.
    insert.reset();
  }
}

void delete_findings(Session& session, const std::string& task_id) {
  session.begin_write();
  // Once a task's rows are gone, a later add_findings() numbers its findings from 1 again.
  Statement stmt(session.raw(), "DELETE FROM checker_finding WHERE task_id = ?");
  stmt.bind(1, task_id);
  stmt.run();
}

std::int64_t count_findings(Session& session, const std::string& task_id, const FindingFilter& filter) {
  const Where where = where_of(filter);
  // This uses the same where_of() as list_findings(), so the count matches the rows the listing
  // pages through.
  Statement stmt(session.raw(), "SELECT COUNT(*) FROM checker_finding WHERE task_id = ?1" + where.sql);
  stmt.bind(1, task_id);
  for (std::size_t i = 0; i < where.values.size(); ++i) stmt.bind(static_cast<int>(i) + 2, where.values[i]);
  return stmt.step() ? stmt.column_int(0) : 0;
}

std::vector<StoredFinding> list_findings(Session& session, const std::string& task_id, const FindingFilter& filter,
                                         const FindingOrder& order, std::int64_t limit, std::int64_t offset) {
  auto stmt = select(session, task_id, filter, order,
                     " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset));
  std::vector<StoredFinding> rows;
  while (stmt.step()) rows.push_back(read_row(stmt));
  return rows;
}

void for_each_finding(Session& session, const std::string& task_id, const FindingFilter& filter,
                      const FindingOrder& order, const std::function<bool(const StoredFinding&)>& visit) {
  auto stmt = select(session, task_id, filter, order, "");
  // When visit returns false the walk stops, and the remaining rows are never read.
  while (stmt.step())
    if (!visit(read_row(stmt))) return;
}

}  // namespace corvane::store
