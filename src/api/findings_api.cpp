/*
 * Serves a task's findings over HTTP in three shapes: a filtered, sorted JSON page, a streamed CSV
 * or JSON-lines export, and a summary. Each route takes the task id from the path and checks the
 * query through read_query, which gathers every bad input into one ValidationError. It then opens
 * its own store::Session and answers 404 before building anything when the task is absent. The
 * page and the summary build a Json body. The exports pass rows to export_findings, which writes
 * each finding into a text buffer (CSV through csv_writer, JSON lines by hand in the bytes
 * dump_json gives) and flushes it to the response in 64 KiB pieces.
 */
#include "api/findings_api.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "api/csv_writer.h"
#include "core/logging.h"
#include "model/check_vocabulary.h"

namespace corvane::api {
namespace {

// The pattern every route extends; its one group puts the task id in req.matches[1], and [^/]+
// keeps that id to a single path segment.
const std::string kTask = std::string(kApiPrefix) + "/checkers/tasks/([^/]+)";

// A page: at most this many findings.
constexpr std::int64_t kMaxPageSize = 500;
// Used when limit is absent; offset defaults to 0.
constexpr std::int64_t kDefaultPageSize = 50;
// An export leaves in pieces of about this size.
constexpr std::size_t kExportPieceBytes = std::size_t{64} << 10;

// The query names accepted for sort, listed in this order in the refusal message; when sort is
// absent the order falls back to SEQ.
constexpr std::array<std::pair<std::string_view, store::FindingSort>, 5> kSortKeys = {{
    {"seq", store::FindingSort::SEQ},
    {"file_path", store::FindingSort::FILE_PATH},
    {"check_code", store::FindingSort::CHECK_CODE},
    {"severity", store::FindingSort::SEVERITY},
    {"issue_code", store::FindingSort::ISSUE_CODE},
}};

// The query's value of `name`; an empty value counts as absent.
std::optional<std::string> query_value(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  auto value = req.get_param_value(name);
  // So "?check=" filters nothing, exactly as if the parameter were left out.
  if (value.empty()) return std::nullopt;
  return value;
}

// One of `permitted` (listed in the message when the value is none of them).
template <typename T>
std::optional<T> query_choice(const httplib::Request& req, const char* name,
                              const std::vector<std::pair<std::string_view, T>>& permitted,
                              std::vector<ValidationIssue>& issues) {
  const auto value = query_value(req, name);
  if (!value) return std::nullopt;
  std::string names;
  for (const auto& [text, choice] : permitted) {
    // Matching is exact and case-sensitive: "DESC" or "SCALE" is refused.
    if (*value == text) return choice;
    names += (names.empty() ? "'" : ", '") + std::string(text) + "'";
  }
  // The issue is recorded and nothing is thrown, so read_query can report every bad parameter at
  // once; the message quotes each permitted name, e.g. 'asc', 'desc'.
  issues.push_back({{"query", name}, "value is not a valid enumeration member; permitted: " + names});
  return std::nullopt;
}

template <typename E, std::size_t N>
std::vector<std::pair<std::string_view, E>> texts_of(const std::array<E, N>& values) {
  std::vector<std::pair<std::string_view, E>> texts;
  // Pairs each value with its model::to_text name, the same text the query takes and the answers
  // carry.
  for (const auto value : values) texts.emplace_back(model::to_text(value), value);
  return texts;
}

// The parsed query; limit and offset are used only by the paged list.
struct FindingQuery {
  store::FindingFilter filter;
  store::FindingOrder order;
  std::int64_t limit = kDefaultPageSize;
  std::int64_t offset = 0;
};

// Reads the filters and the order, and with `paged` the page too; every failing input is
// reported in one ValidationError.
FindingQuery read_query(const httplib::Request& req, bool paged) {
  std::vector<ValidationIssue> issues;
  FindingQuery query;
  if (paged) {
    QueryReader reader(req);
    // Limit is held to 1..500 and offset to 0 or more; the reader collects out-of-range or
    // non-numeric values until finish() throws them together.
    query.limit = reader.integer("limit", kDefaultPageSize, 1, kMaxPageSize);
    query.offset = reader.integer("offset", 0, 0, std::numeric_limits<std::int64_t>::max());
    try {
      reader.finish();
    } catch (const ValidationError& e) {
      // The reader's issues go first, so a bad limit precedes a bad check in the answer.
      issues = e.issues();
    }
  }
  query.filter.check_code = query_choice(req, "check", texts_of(model::kAllCheckCodes), issues);
  query.filter.severity = query_choice(
      req, "severity",
      texts_of(std::array{model::IssueSeverity::INFO, model::IssueSeverity::WARN, model::IssueSeverity::ERROR}),
      issues);
  // code and q are free text and are never refused.
  query.filter.issue_code = query_value(req, "code");
  query.filter.text = query_value(req, "q");
  const std::vector<std::pair<std::string_view, store::FindingSort>> sorts(kSortKeys.begin(), kSortKeys.end());
  // With sort and order both absent, the list is ascending by seq.
  query.order.key = query_choice(req, "sort", sorts, issues).value_or(store::FindingSort::SEQ);
  query.order.descending =
      query_choice(req, "order", std::vector<std::pair<std::string_view, bool>>{{"asc", false}, {"desc", true}},
                   issues)
          .value_or(false);
  // Throwing only after every parameter is read lets one answer name all failing inputs, in the
  // order they are read above.
  if (!issues.empty()) throw ValidationError(std::move(issues));
  return query;
}

bool filtered(const store::FindingFilter& filter) {
  // With no filter the filtered count equals the whole count, so the list handler skips a second
  // count.
  return filter.check_code || filter.severity || filter.issue_code || (filter.text && !filter.text->empty());
}

void require_task(store::Session& session, const std::string& task_id) {
  // Called before any body is built, so an unknown task gives 404 on the exports as well.
  if (!session.get_task(task_id)) throw HttpError(404, "task not found");
}

std::string joined(const std::vector<std::string>& paths) {
  std::string text;
  for (const auto& path : paths) {
    // All related paths share one CSV cell, e.g. "dup/a.bin | dup/b.bin".
    if (!text.empty()) text += " | ";
    text += path;
  }
  return text;
}

// Appends `text` as a JSON string, the bytes dump_json writes: printable ASCII without quotes or
// backslashes as it is (most paths), anything else through the JSON writer.
void append_json_string(std::string& out, std::string_view text) {
  // Control characters, DEL and every byte of 0x80 or more fail this test, so only text that needs
  // no escape bypasses the JSON writer.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += core::dump_json(Json(std::string(text)));
  }
}

void append_json_member(std::string& out, const char* name, const std::optional<std::string>& value) {
  out += ", \"";
  out += name;
  out += "\": ";
  if (value) {
    append_json_string(out, *value);
  } else {
    out += "null";
  }
}

// One finding as finding_json() dumped by dump_json(), written straight from the row: an export
// writes a million of them.
void append_json_line(std::string& out, const store::StoredFinding& row) {
  // Member order and the ", " and ": " separators follow finding_json as dump_json prints it; the
  // tests compare the export with dump_json byte for byte, so a change on either side must be
  // mirrored on the other.
  const auto& f = row.finding;
  out += "{\"seq\": ";
  out += std::to_string(row.seq);
  out += ", \"check_code\": \"";
  out += model::to_text(f.check_code);
  out += "\", \"severity\": \"";
  out += model::to_text(f.severity);
  out += "\", \"issue_code\": ";
  append_json_string(out, f.issue_code);
  out += ", \"detail\": ";
  append_json_string(out, f.detail);
  append_json_member(out, "file_path", f.file_path);
  append_json_member(out, "field_path", f.field_path);
  append_json_member(out, "group_key", f.group_key);
  out += ", \"related_paths\": [";
  for (std::size_t i = 0; i < f.related_paths.size(); ++i) {
    if (i > 0) out += ", ";
    append_json_string(out, f.related_paths[i]);
  }
  out += "]}\n";
}

// The column order must match the header row written in export_findings; absent optional members
// become empty cells.
void append_csv_record(std::string& out, const model::Finding& f) {
  const std::string related = joined(f.related_paths);
  append_csv_row(out, {model::to_text(f.check_code), model::to_text(f.severity), f.issue_code,
                       f.file_path.value_or(""), f.field_path.value_or(""), f.detail, f.group_key.value_or(""),
                       related});
}

Json summary_json(const std::string& task_id, const store::FindingSummary& summary) {
  Json checks = Json::array();
  for (const auto& check : summary.checks) {
    Json groups = Json::array();
    for (const auto& group : check.groups) {
      Json item = Json::object();
      item["issue_code"] = group.issue_code;
      // An absent field path becomes JSON null through core::optional_json.
      item["field_path"] = core::optional_json(group.field_path);
      item["count"] = group.count;
      item["file_count"] = group.file_count;
      item["examples"] = group.examples;
      groups.push_back(std::move(item));
    }
    Json item = Json::object();
    item["check_code"] = model::to_text(check.check_code);
    item["total"] = check.total;
    item["groups"] = std::move(groups);
    checks.push_back(std::move(item));
  }
  Json duplicates = Json::array();
  for (const auto& group : summary.duplicate_groups) {
    Json item = Json::object();
    item["group_key"] = group.group_key;
    item["size"] = group.size;
    item["members"] = group.members;
    duplicates.push_back(std::move(item));
  }
  Json body = Json::object();
  body["task_id"] = task_id;
  body["checks"] = std::move(checks);
  body["duplicate_groups"] = std::move(duplicates);
  body["duplicate_group_total"] = summary.duplicate_group_total;
  return body;
}

// The route of an export: the task is looked up before the answer starts; the rows are read and
// sent from the session the answer carries with it, on the same request thread.
RouteHandler export_route(const std::filesystem::path& database, FindingExportFormat format) {
  return [database, format](const httplib::Request& req, httplib::Response& res) {
    // Read with paged false: limit and offset are never parsed, so they cannot fail an export.
    const std::string task_id = req.matches[1];
    const auto query = read_query(req, false);
    // Shared because the content provider below keeps a copy and reads rows after this handler has
    // returned.
    auto session = std::make_shared<store::Session>(database);
    require_task(*session, task_id);
    // Status and headers are fixed before streaming; once a piece has been sent, a later error can
    // no longer change them.
    res.status = 200;
    res.set_header("Content-Disposition", "attachment; filename=\"" + finding_export_name(task_id, format) + "\"");
    res.set_chunked_content_provider(
        finding_export_media_type(format),
        [session, task_id, query, format](std::size_t, httplib::DataSink& sink) {
          try {
            // The whole export runs in this one call, so the offset argument goes unused; a false
            // from sink.write stops the row loop through export_findings.
            const bool whole = export_findings(*session, task_id, query.filter, query.order, format,
                                               [&sink](std::string_view piece) {
                                                 return sink.write(piece.data(), piece.size());
                                               });
            // done() follows only a complete export, ending the chunked body normally.
            if (whole) sink.done();
            return whole;
          } catch (const std::exception& e) {
            // The answer has begun: it ends unfinished, so the client sees the export is cut.
            core::get_logger("corvane.api.findings")->error("finding export failed task={} error={}", task_id, e.what());
            return false;
          }
        });
  };
}

}  // namespace

std::string finding_export_name(const std::string& task_id, FindingExportFormat format) {
  // E.g. task "t1" gives "t1.findings.csv" or "t1.findings.jsonl".
  return task_id + (format == FindingExportFormat::CSV ? ".findings.csv" : ".findings.jsonl");
}

const char* finding_export_media_type(FindingExportFormat format) {
  return format == FindingExportFormat::CSV ? "text/csv; charset=utf-8" : "application/x-ndjson";
}

Json finding_json(const store::StoredFinding& row) {
  const auto& f = row.finding;
  Json item = Json::object();
  // Members are inserted in the order that append_json_line repeats by hand.
  item["seq"] = row.seq;
  item["check_code"] = model::to_text(f.check_code);
  item["severity"] = model::to_text(f.severity);
  item["issue_code"] = f.issue_code;
  item["detail"] = f.detail;
  item["file_path"] = core::optional_json(f.file_path);
  item["field_path"] = core::optional_json(f.field_path);
  item["group_key"] = core::optional_json(f.group_key);
  item["related_paths"] = f.related_paths;
  return item;
}

bool export_findings(store::Session& session, const std::string& task_id, const store::FindingFilter& filter,
                     const store::FindingOrder& order, FindingExportFormat format,
                     const std::function<bool(std::string_view piece)>& write) {
  std::string piece;
  // A piece is flushed after the row that brings it to 64 KiB, so it can exceed that by one row;
  // the extra 4096 bytes absorb such a row without reallocating.
  piece.reserve(kExportPieceBytes + 4096);
  if (format == FindingExportFormat::CSV) {
    // The BOM and the header are written even when no finding matches, so an empty export still
    // names its columns.
    piece += kUtf8Bom;
    append_csv_row(piece, {"check_code", "severity", "issue_code", "file_path", "field_path", "detail", "group_key",
                           "related_paths"});
  }
  bool open = true;
  store::for_each_finding(session, task_id, filter, order, [&](const store::StoredFinding& row) {
    if (format == FindingExportFormat::CSV) {
      append_csv_record(piece, row.finding);
    } else {
      append_json_line(piece, row);
    }
    if (piece.size() >= kExportPieceBytes) {
      // clear() keeps the reserved capacity for the next piece.
      open = write(piece);
      piece.clear();
    }
    // Answering open back to for_each_finding lets a failed write end the row loop early.
    return open;
  });
  // The last, shorter piece, or for a small task the only one, is written only if no earlier write
  // failed.
  if (open && !piece.empty()) open = write(piece);
  return open;
}

void register_finding_routes(HttpApp& app, const std::filesystem::path& database) {
  app.get(kTask + "/findings", [database](const httplib::Request& req, httplib::Response& res) {
    const std::string task_id = req.matches[1];
    const auto query = read_query(req, true);
    store::Session session(database);
    require_task(session, task_id);
    // all_total counts every finding of the task whatever the filters; total counts those that
    // match.
    const auto all_total = store::count_findings(session, task_id);
    const auto total = filtered(query.filter) ? store::count_findings(session, task_id, query.filter) : all_total;
    Json items = Json::array();
    // The store applies limit and offset after ordering, so an offset past the end gives an empty
    // list while both totals stay.
    for (const auto& row :
         store::list_findings(session, task_id, query.filter, query.order, query.limit, query.offset))
      items.push_back(finding_json(row));
    Json body = Json::object();
    body["task_id"] = task_id;
    body["total"] = total;
    body["all_total"] = all_total;
    // Counted from the task's issue rows, which are separate from its findings.
    body["report_issue_count"] = store::count_report_issues(session, task_id);
    body["items"] = std::move(items);
    send_json(res, 200, body);
  });

  app.get(kTask + "/findings.csv", export_route(database, FindingExportFormat::CSV));
  app.get(kTask + "/findings.jsonl", export_route(database, FindingExportFormat::JSONL));

  app.get(kTask + "/findings/summary", [database](const httplib::Request& req, httplib::Response& res) {
    const std::string task_id = req.matches[1];
    store::Session session(database);
    require_task(session, task_id);
    send_json(res, 200, summary_json(task_id, store::summarize_findings(session, task_id)));
  });
}

}  // namespace corvane::api
