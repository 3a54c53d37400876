#include "store/finding_store.h"

#include <string_view>

#include "core/json_writer.h"

namespace corvane::store {
namespace {

constexpr std::string_view kColumns =
    "seq, check_code, severity, issue_code, detail, file_path, field_path, group_key, related_json";

std::string related_json(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  return core::dump_json(core::Json(paths));
}

StoredFinding read_row(const Statement& stmt) {
  StoredFinding row;
  row.seq = stmt.column_int(0);
  auto& f = row.finding;
  f.check_code = model::try_enum_from_text<model::CheckCode>(stmt.column_text(1)).value_or(model::CheckCode::SCALE);
  f.severity =
      model::try_enum_from_text<model::IssueSeverity>(stmt.column_text(2)).value_or(model::IssueSeverity::ERROR);
  f.issue_code = stmt.column_text(3);
  f.detail = stmt.column_text(4);
  f.file_path = stmt.column_optional_text(5);
  f.field_path = stmt.column_optional_text(6);
  f.group_key = stmt.column_optional_text(7);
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
  if (filter.text && !filter.text->empty())
    add("(instr(COALESCE(file_path, ''), ?N) > 0 OR instr(COALESCE(field_path, ''), ?N) > 0 OR "
        "instr(detail, ?N) > 0)",
        *filter.text);
  return w;
}

std::string order_of(const FindingOrder& order) {
  const char* dir = order.descending ? " DESC" : " ASC";
  switch (order.key) {
    case FindingSort::FILE_PATH:
      return std::string(" ORDER BY COALESCE(file_path, '')") + dir + ", seq" + dir;
    case FindingSort::CHECK_CODE:
      return std::string(" ORDER BY check_code") + dir + ", seq" + dir;
    case FindingSort::SEVERITY:
      // error > warn > info
      return std::string(" ORDER BY CASE severity WHEN 'error' THEN 2 WHEN 'warn' THEN 1 ELSE 0 END") + dir +
             ", seq" + dir;
    case FindingSort::ISSUE_CODE:
      return std::string(" ORDER BY issue_code") + dir + ", seq" + dir;
    case FindingSort::SEQ:
      break;
  }
  return std::string(" ORDER BY seq") + dir;
}

Statement select(Session& session, const std::string& task_id, const FindingFilter& filter,
                 const FindingOrder& order, std::string_view tail) {
  const Where where = where_of(filter);
  Statement stmt(session.raw(), "SELECT " + std::string(kColumns) + " FROM checker_finding WHERE task_id = ?1" +
                                    where.sql + order_of(order) + std::string(tail));
  stmt.bind(1, task_id);
  for (std::size_t i = 0; i < where.values.size(); ++i) stmt.bind(static_cast<int>(i) + 2, where.values[i]);
  return stmt;
}

}  // namespace

void add_findings(Session& session, const std::string& task_id, const std::vector<model::Finding>& findings) {
  if (findings.empty()) return;
  session.begin_write();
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
    if (related.empty()) {
      insert.bind(10, std::nullopt);
    } else {
      insert.bind(10, related);
    }
    insert.run();
    insert.reset();
  }
}

void delete_findings(Session& session, const std::string& task_id) {
  session.begin_write();
  Statement stmt(session.raw(), "DELETE FROM checker_finding WHERE task_id = ?");
  stmt.bind(1, task_id);
  stmt.run();
}

std::int64_t count_findings(Session& session, const std::string& task_id, const FindingFilter& filter) {
  const Where where = where_of(filter);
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
  while (stmt.step())
    if (!visit(read_row(stmt))) return;
}

}  // namespace corvane::store
