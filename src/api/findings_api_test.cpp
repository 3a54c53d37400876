/*
 * Tests the findings routes end to end through a test server backed by a fresh task store, and the
 * CSV writer on its own. Each test stores a task with add_task, then requests pages, exports or
 * the summary and compares the answers with expected seq lists, exact bytes or parsed JSON.
 * mixed_findings supplies nine findings numbered 1 to 9 in list order, so expected orders and
 * filter results are written as seq lists.
 */
#include "api/findings_api.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/csv_writer.h"
#include "store/finding_store.h"
#include "store/task_store.h"
#include "support/api_server.h"
#include "support/test_support.h"

namespace corvane::api {
namespace {

using model::CheckCode;
using model::Finding;
using model::IssueSeverity;

const std::string kApi = "/api/v1/checkers";

// Stores a successful task with the findings and issue_rows issue rows, commits so the server's
// own session can read them, and returns the new task id.
std::string add_task(const std::filesystem::path& db, const std::vector<Finding>& findings, int issue_rows = 0) {
  store::Session session(db);
  store::CheckerTask task;
  task.config_path = "/m.json";
  task.dataset_path = "/data";
  task.status = model::TaskStatus::SUCCESS;
  const auto id = session.insert_task(task).id;
  store::add_findings(session, id, findings);
  // These rows feed report_issue_count; they are not findings.
  for (int i = 0; i < issue_rows; ++i) {
    store::CheckerIssue issue;
    issue.task_id = id;
    issue.severity = "error";
    issue.issue_code = "media_corrupted";
    issue.detail = "capped row";
    session.add_issue(issue);
  }
  session.commit();
  return id;
}

// The detail comes after the file and field paths here, unlike in the Finding aggregate, so most
// calls can leave the trailing members out.
Finding finding(CheckCode check, IssueSeverity severity, std::string code, std::optional<std::string> file,
                std::optional<std::string> field = std::nullopt, std::string detail = "d",
                std::optional<std::string> group = std::nullopt, std::vector<std::string> related = {}) {
  return Finding{check, severity, std::move(code), std::move(detail), std::move(file), std::move(field),
                 std::move(group), std::move(related)};
}

// Nine findings of four checks, numbered 1 to 9 in this order.
std::vector<Finding> mixed_findings() {
  return {
      finding(CheckCode::QUALITY, IssueSeverity::ERROR, "media_corrupted", "img/b,1.png", {}, "truncated stream"),
      finding(CheckCode::MODALITY, IssueSeverity::WARN, "extension_mismatch", "a.txt"),
      finding(CheckCode::SCHEMA, IssueSeverity::ERROR, "field_missing", "data/x.jsonl:3", "meta.id"),
      finding(CheckCode::SCHEMA, IssueSeverity::ERROR, "field_missing", "data/x.jsonl:9", "meta.id"),
      finding(CheckCode::SCHEMA, IssueSeverity::INFO, "type_mismatch", "data/y.json#0", "name"),
      finding(CheckCode::DUPLICATE, IssueSeverity::WARN, "duplicate_file", "dup/c.bin", {}, "d", "abc",
              {"dup/a.bin", "dup/b.bin"}),
      finding(CheckCode::DUPLICATE, IssueSeverity::WARN, "duplicate_file", "dup/b.bin", {}, "d", "abc",
              {"dup/a.bin", "dup/c.bin"}),
      finding(CheckCode::DUPLICATE, IssueSeverity::WARN, "duplicate_file", "z/q.bin", {}, "d", "def", {"z/p.bin"}),
      finding(CheckCode::QUALITY, IssueSeverity::ERROR, "media_integrity_unknown", std::nullopt, {}, "check failed"),
  };
}

class FindingsApi : public ::testing::Test {
 protected:
  // Checks the status and returns the parsed body, or null when no answer came.
  core::Json get_json(const std::string& target, int status = 200) {
    const auto res = server_.get(target);
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << target << ": " << res->body;
    return core::Json::parse(res->body);
  }
  std::vector<std::int64_t> seqs(const std::string& target) {
    std::vector<std::int64_t> out;
    const auto page = get_json(target);
    for (const auto& item : page["items"]) out.push_back(item["seq"].get<std::int64_t>());
    return out;
  }
  std::string findings(const std::string& task, const std::string& tail = "") {
    return kApi + "/tasks/" + task + "/findings" + tail;
  }

  testing::ApiServer server_;
};

TEST_F(FindingsApi, PagesAndCountsTheTasksFindings) {
  const auto task = add_task(server_.db(), mixed_findings(), 2);
  // Offset 2 with limit 3 gives the third to fifth findings, seqs 3, 4 and 5.
  const auto page = get_json(findings(task, "?limit=3&offset=2"));
  EXPECT_EQ(page["task_id"], task);
  EXPECT_EQ(page["total"], 9);
  EXPECT_EQ(page["all_total"], 9);
  EXPECT_EQ(page["report_issue_count"], 2);
  EXPECT_EQ(seqs(findings(task, "?limit=3&offset=2")), (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(seqs(findings(task)).size(), 9u);  // default page of 50
  // An offset past the last finding gives no items but keeps the totals.
  const auto past = get_json(findings(task, "?offset=9"));
  EXPECT_TRUE(past["items"].empty());
  EXPECT_EQ(past["total"], 9);

  // Every member present, absent ones null, in the documented order.
  const auto last = get_json(findings(task, "?offset=8"))["items"][0];
  // The ninth finding has no file, field or group, so those three are null and related_paths is an
  // empty array.
  EXPECT_EQ(last.dump(), R"({"seq":9,"check_code":"quality","severity":"error","issue_code":"media_integrity_unknown",)"
                         R"("detail":"check failed","file_path":null,"field_path":null,"group_key":null,)"
                         R"("related_paths":[]})");
  // Offset 5 selects seq 6, the first finding of duplicate group abc.
  const auto dup = get_json(findings(task, "?offset=5&limit=1"))["items"][0];
  EXPECT_EQ(dup["group_key"], "abc");
  EXPECT_EQ(dup["related_paths"], core::Json::array({"dup/a.bin", "dup/b.bin"}));

  // A task with no findings counts zero in both totals.
  const auto empty = add_task(server_.db(), {});
  const auto none = get_json(findings(empty));
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["all_total"], 0);
  EXPECT_TRUE(none["items"].empty());
}

TEST_F(FindingsApi, UnknownTasksAndBadQueryValuesAreRefused) {
  const auto task = add_task(server_.db(), mixed_findings());
  // Every route answers an unknown task with the same 404 body.
  for (const std::string tail : {"", ".csv", ".jsonl", "/summary"}) {
    EXPECT_EQ(get_json(findings("no-such-task", tail), 404), core::Json::parse(R"({"detail": "task not found"})"))
        << tail;
  }
  struct Case {
    std::string query;
    std::vector<std::string> fields;  // the failing inputs named by the answer
  };
  // Each bad value is refused with 422. The last case shows that every failing input is named at
  // once, in the order read_query reads them, and that enumeration names are case-sensitive.
  const std::vector<Case> cases = {
      {"limit=0", {"limit"}},
      {"limit=501", {"limit"}},
      {"limit=x", {"limit"}},
      {"offset=-1", {"offset"}},
      {"check=size", {"check"}},
      {"severity=fatal", {"severity"}},
      {"sort=size", {"sort"}},
      {"order=up", {"order"}},
      {"limit=0&check=SCALE&order=DESC", {"limit", "check", "order"}},
  };
  for (const auto& c : cases) {
    const auto answer = get_json(findings(task, "?" + c.query), 422);
    std::vector<std::string> named;
    for (const auto& issue : answer["detail"]) {
      // Each issue's loc is ["query", parameter name].
      EXPECT_EQ(issue["loc"][0], "query");
      named.push_back(issue["loc"][1].get<std::string>());
    }
    EXPECT_EQ(named, c.fields) << c.query;
  }
  // The exports take the same filters and order, and no page.
  EXPECT_EQ(get_json(findings(task, ".csv?severity=bad"), 422)["detail"][0]["loc"][1], "severity");
  EXPECT_EQ(get_json(findings(task, ".jsonl?sort=bad"), 422)["detail"][0]["loc"][1], "sort");
  // An export never reads limit, so even an invalid one is accepted.
  EXPECT_EQ(server_.get(findings(task, ".csv?limit=0"))->status, 200);
}

TEST_F(FindingsApi, FiltersSelectTheirFindingsInListAndExports) {
  const auto task = add_task(server_.db(), mixed_findings());
  // Each filter is checked against the page total, the page seqs and the JSON-lines export; e.g.
  // severity=warn picks the modality finding and the three duplicates, seqs 2, 6, 7 and 8.
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
      {"check=schema", {3, 4, 5}},
      {"check=scale", {}},
      {"severity=warn", {2, 6, 7, 8}},
      {"code=field_missing", {3, 4}},
      {"q=dup/b", {7}},             // file path; related paths are not searched
      {"q=meta.", {3, 4}},          // field path
      {"q=truncated", {1}},         // detail
      {"q=TRUNCATED", {}},          // case-sensitive
      {"q=%2C", {1}},               // a comma in a path
      {"check=schema&severity=info", {5}},
      {"check=duplicate&code=duplicate_file&q=z%2F", {8}},
      {"check=&severity=&code=&q=", {1, 2, 3, 4, 5, 6, 7, 8, 9}},  // empty values filter nothing
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    const auto page = get_json(findings(task, "?" + query));
    EXPECT_EQ(page["total"], expected.size());
    EXPECT_EQ(page["all_total"], 9);
    EXPECT_EQ(seqs(findings(task, "?" + query)), expected);
    // The export is split at each line feed and each line is parsed for its seq.
    const auto lines = server_.get(findings(task, ".jsonl?" + query))->body;
    std::vector<std::int64_t> exported;
    for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1)
      exported.push_back(core::Json::parse(lines.substr(at, end - at))["seq"].get<std::int64_t>());
    EXPECT_EQ(exported, expected);
  }
}

TEST_F(FindingsApi, SortsByEachKeyBothWays) {
  const auto task = add_task(server_.db(), mixed_findings());
  // Ascending; ties keep the finding order, and descending is the exact reverse.
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
      {"seq", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"file_path", {9, 2, 3, 4, 5, 7, 6, 1, 8}},  // no path first
      {"check_code", {6, 7, 8, 2, 1, 9, 3, 4, 5}},
      {"severity", {5, 2, 6, 7, 8, 1, 3, 4, 9}},  // info < warn < error
      {"issue_code", {6, 7, 8, 2, 3, 4, 1, 9, 5}},
  };
  // Ascending file_path puts seq 9 (no path) first, then a.txt, the data/ paths, dup/b before
  // dup/c, img/b,1.png and z/q.bin. check_code and issue_code sort by their names, e.g. duplicate
  // before modality.
  for (const auto& [key, ascending] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(seqs(findings(task, "?sort=" + key)), ascending);
    EXPECT_EQ(seqs(findings(task, "?sort=" + key + "&order=asc")), ascending);
    // Descending reverses ties too, e.g. the duplicates come as 8, 7, 6 for check_code.
    const std::vector<std::int64_t> descending(ascending.rbegin(), ascending.rend());
    EXPECT_EQ(seqs(findings(task, "?sort=" + key + "&order=desc")), descending);
    // A page of a sorted list is the slice of the whole.
    EXPECT_EQ(seqs(findings(task, "?sort=" + key + "&order=desc&limit=3&offset=4")),
              std::vector<std::int64_t>(descending.begin() + 4, descending.begin() + 7));
  }
  // The CSV export honours sort and filters: descending file_path over the schema findings puts
  // y.json#0 before x.jsonl:9 before x.jsonl:3.
  const auto csv = server_.get(findings(task, ".csv?sort=file_path&order=desc&check=schema"))->body;
  EXPECT_LT(csv.find("data/y.json#0"), csv.find("data/x.jsonl:9"));
  EXPECT_LT(csv.find("data/x.jsonl:9"), csv.find("data/x.jsonl:3"));
}

TEST_F(FindingsApi, CsvExportQuotesCellsAndDefusesFormulas) {
  // Each finding exercises CSV rules: quoting for a comma, a quote, a line feed or a carriage
  // return, and the guard quote for cells that start like a formula.
  const auto task = add_task(server_.db(), {
      finding(CheckCode::QUALITY, IssueSeverity::ERROR, "media_corrupted", "a,b.png", {}, "say \"hi\""),
      finding(CheckCode::QUALITY, IssueSeverity::ERROR, "media_corrupted", "line\nbreak.png", {}, "cr\rhere"),
      finding(CheckCode::SCHEMA, IssueSeverity::WARN, "pattern_mismatch", "=HYPERLINK(\"x\").jsonl:1", "@f",
              "+1 more"),
      finding(CheckCode::SCHEMA, IssueSeverity::WARN, "pattern_mismatch", " -2.json", "\ttab", "\xEF\xBC\x9D" "x"),
      finding(CheckCode::QUALITY, IssueSeverity::INFO, "media_corrupted", "a-b=c.png", {}, "-"),
      finding(CheckCode::DUPLICATE, IssueSeverity::WARN, "duplicate_file", "d/二.bin", {}, "same", "k1",
              {"d/一.bin", "d/=三.bin"}),
  });
  const auto res = server_.get(findings(task, ".csv"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"" + task + ".findings.csv\"");
  // A guarded cell that also needs quoting gets its guard inside the quotes, as for the HYPERLINK
  // path. A sign after other text, as in a-b=c.png or d/=三.bin, stays unguarded. Absent field,
  // group and related values give empty cells.
  const std::string expected =
      "\xEF\xBB\xBF"
      "check_code,severity,issue_code,file_path,field_path,detail,group_key,related_paths\r\n"
      "quality,error,media_corrupted,\"a,b.png\",,\"say \"\"hi\"\"\",,\r\n"
      "quality,error,media_corrupted,\"line\nbreak.png\",,\"cr\rhere\",,\r\n"
      "schema,warn,pattern_mismatch,\"'=HYPERLINK(\"\"x\"\").jsonl:1\",'@f,'+1 more,,\r\n"
      "schema,warn,pattern_mismatch,' -2.json,'\ttab,'\xEF\xBC\x9D" "x,,\r\n"
      "quality,info,media_corrupted,a-b=c.png,,'-,,\r\n"
      "duplicate,warn,duplicate_file,d/二.bin,,same,k1,d/一.bin | d/=三.bin\r\n";
  EXPECT_EQ(res->body, expected);
}

TEST(CsvWriter, GuardsWhatASpreadsheetTakesForAFormula) {
  // A formula start is a sign after any leading blanks, or a tab or carriage return at the very
  // start; a line feed counts as a blank, so "\n=x" is guarded. A lone lead byte, a byte like
  // 0xFF, or any other non-blank first character ends the scan with no formula.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"=1+1", true},
      {"+1", true},
      {"-1", true},
      {"@SUM(A1)", true},
      {"\tx", true},
      {"\rx", true},
      {"   =x", true},
      {"\n=x", true},
      {"\xC2\xA0=x", true},           // no-break space, then a sign
      {"\xE3\x80\x80+x", true},       // ideographic space
      {"\xEF\xBC\x8B" "1", true},     // full-width plus
      {"\xEF\xBC\xA0x", true},        // full-width commercial at
      {"", false},
      {"a=b", false},
      {"   ", false},
      {"\xE2\x80\x8B=x", false},      // a zero-width space is no blank
      {"\xC2", false},                // a cut sequence
      {"\xFF=", false},
      {"数据-1", false},
  };
  for (const auto& [text, formula] : cases) {
    EXPECT_EQ(starts_formula(text), formula) << text;
    std::string cell;
    append_csv_cell(cell, text);
    // The guard quote is either the first character or, when the text is also quoted, the one
    // after the opening quote, as for "\n=x".
    EXPECT_EQ(cell.rfind('\'', 0) == 0 || cell.rfind("\"'", 0) == 0, formula) << text;
  }
}

TEST_F(FindingsApi, JsonLinesExportReadsBackAsTheList) {
  // Two extra findings add a line feed, quotes, a backslash, control bytes and broken UTF-8, all
  // of which must pass through the hand-written JSON lines unchanged.
  auto all = mixed_findings();
  all.push_back(finding(CheckCode::QUALITY, IssueSeverity::ERROR, "media_corrupted", "数据/图\n片.png", {},
                        "bad \"quote\" \\ \x01"));
  all.push_back(finding(CheckCode::QUALITY, IssueSeverity::ERROR, "media_corrupted", "cut\xE6\x95.png", "\x7F", "",
                        "k", {"r/\xFF", "r/ok"}));
  const auto task = add_task(server_.db(), all);
  const auto res = server_.get(findings(task, ".jsonl"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"" + task + ".findings.jsonl\"");
  core::Json lines = core::Json::array();
  const auto& body = res->body;
  // Every line, the last one included, ends in a line feed.
  ASSERT_EQ(body.back(), '\n');
  for (std::size_t at = 0, end; (end = body.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(core::Json::parse(body.substr(at, end - at)));
  // limit=500 fetches all eleven findings in one page.
  const auto items = get_json(findings(task, "?limit=500"))["items"];
  EXPECT_EQ(lines, items);
  // Each line holds the bytes the JSON writer gives the item.
  std::string dumped;
  for (const auto& item : items) dumped += core::dump_json(item) + "\n";
  EXPECT_EQ(body, dumped);
  // The tenth finding's path keeps its line feed, which the JSON line carries escaped.
  EXPECT_EQ(lines[9]["file_path"], "数据/图\n片.png");
}

TEST_F(FindingsApi, SummaryGroupsEachChecksFindingsAndTheDuplicateGroups) {
  const auto task = add_task(server_.db(), mixed_findings());
  const auto summary = get_json(findings(task, "/summary"));
  // The checks come in the order modality, quality, duplicate, schema. A finding without a file
  // adds to no file_count and gives no example. The two field_missing findings share data/x.jsonl,
  // so their file_count is 1. Group abc spans three distinct file and related paths, so its size
  // is 3.
  const auto expected = core::Json::parse(R"({
    "task_id": ")" + task + R"(",
    "checks": [
      {"check_code": "modality", "total": 1, "groups": [
        {"issue_code": "extension_mismatch", "field_path": null, "count": 1, "file_count": 1, "examples": ["a.txt"]}]},
      {"check_code": "quality", "total": 2, "groups": [
        {"issue_code": "media_corrupted", "field_path": null, "count": 1, "file_count": 1,
         "examples": ["img/b,1.png"]},
        {"issue_code": "media_integrity_unknown", "field_path": null, "count": 1, "file_count": 0, "examples": []}]},
      {"check_code": "duplicate", "total": 3, "groups": [
        {"issue_code": "duplicate_file", "field_path": null, "count": 3, "file_count": 3,
         "examples": ["dup/c.bin", "dup/b.bin", "z/q.bin"]}]},
      {"check_code": "schema", "total": 3, "groups": [
        {"issue_code": "field_missing", "field_path": "meta.id", "count": 2, "file_count": 1,
         "examples": ["data/x.jsonl:3", "data/x.jsonl:9"]},
        {"issue_code": "type_mismatch", "field_path": "name", "count": 1, "file_count": 1,
         "examples": ["data/y.json#0"]}]}],
    "duplicate_groups": [
      {"group_key": "abc", "size": 3, "members": ["dup/a.bin", "dup/c.bin", "dup/b.bin"]},
      {"group_key": "def", "size": 2, "members": ["z/p.bin", "z/q.bin"]}],
    "duplicate_group_total": 2})");
  EXPECT_EQ(summary, expected) << summary.dump(2);

  // A task with no findings still gives every array, empty, and a group total of zero.
  const auto empty = get_json(findings(add_task(server_.db(), {}), "/summary"));
  EXPECT_TRUE(empty["checks"].empty());
  EXPECT_TRUE(empty["duplicate_groups"].empty());
  EXPECT_EQ(empty["duplicate_group_total"], 0);
}

TEST_F(FindingsApi, SummaryKeepsItsListsShortAndItsCountsWhole) {
  std::vector<Finding> all;
  // 60 issue codes, code i found i + 1 times: the 50 largest are kept, largest first.
  for (int i = 0; i < 60; ++i)
    for (int n = 0; n <= i; ++n)
      all.push_back(finding(CheckCode::QUALITY, IssueSeverity::ERROR, "code" + std::to_string(i),
                            "q/" + std::to_string(i) + "/" + std::to_string(n % 7) + ".png"));
  // Records of three files under one field; the same record found twice.
  for (const char* path : {"r/a.jsonl:1", "r/a.jsonl:2", "r/a.jsonl:1", "r/b.JSON#4", "r/c.txt:5", "r/a.jsonl:3",
                           "r/a.jsonl:4", "r/a.jsonl:5"})
    all.push_back(finding(CheckCode::SCHEMA, IssueSeverity::ERROR, "field_missing", path, "id"));
  // 120 duplicate groups of two; one of 150 members.
  for (int g = 0; g < 120; ++g)
    all.push_back(finding(CheckCode::DUPLICATE, IssueSeverity::WARN, "duplicate_file", "g" + std::to_string(g) + "/b",
                          {}, "d", "g" + std::to_string(g), {"g" + std::to_string(g) + "/a"}));
  // Files big/1 to big/149 each relate to big/0, giving one group of 150 distinct paths.
  for (int m = 1; m < 150; ++m)
    all.push_back(finding(CheckCode::DUPLICATE, IssueSeverity::WARN, "duplicate_file", "big/" + std::to_string(m), {},
                          "d", "big", {"big/0"}));
  const auto task = add_task(server_.db(), all);
  const auto summary = get_json(findings(task, "/summary"));

  const auto& quality = summary["checks"][0];
  EXPECT_EQ(quality["check_code"], "quality");
  // 60 * 61 / 2 = 1830: every finding counts toward the total, though only 50 groups are listed.
  EXPECT_EQ(quality["total"], 60 * 61 / 2);
  ASSERT_EQ(quality["groups"].size(), 50u);
  EXPECT_EQ(quality["groups"][0]["issue_code"], "code59");
  EXPECT_EQ(quality["groups"][0]["count"], 60);
  // Code 59's 60 findings cycle n % 7 through seven files; the examples stop at five.
  EXPECT_EQ(quality["groups"][0]["file_count"], 7);
  EXPECT_EQ(quality["groups"][0]["examples"],
            core::Json::array({"q/59/0.png", "q/59/1.png", "q/59/2.png", "q/59/3.png", "q/59/4.png"}));
  // The 50 largest codes are 59 down to 10.
  EXPECT_EQ(quality["groups"][49]["issue_code"], "code10");

  const auto& schema = summary["checks"][2];
  EXPECT_EQ(schema["check_code"], "schema");
  // r/a.jsonl:1 is found twice and both count, but the examples list it once.
  EXPECT_EQ(schema["groups"][0]["count"], 8);
  EXPECT_EQ(schema["groups"][0]["file_count"], 3);  // r/a.jsonl, r/b.JSON and the file "r/c.txt:5"
  EXPECT_EQ(schema["groups"][0]["examples"],
            core::Json::array({"r/a.jsonl:1", "r/a.jsonl:2", "r/b.JSON#4", "r/c.txt:5", "r/a.jsonl:3"}));

  // The 120 pairs plus the big group; only 100 of them are listed.
  EXPECT_EQ(summary["duplicate_group_total"], 121);
  const auto& groups = summary["duplicate_groups"];
  ASSERT_EQ(groups.size(), 100u);
  EXPECT_EQ(groups[0]["group_key"], "big");
  EXPECT_EQ(groups[0]["size"], 150);
  // Members stop at 100: big/0 to big/99.
  ASSERT_EQ(groups[0]["members"].size(), 100u);
  EXPECT_EQ(groups[0]["members"][0], "big/0");
  EXPECT_EQ(groups[0]["members"][99], "big/99");
  // Equal sizes: the group found first comes first.
  EXPECT_EQ(groups[1]["group_key"], "g0");
  // Tied groups keep their order, so g0 to g98 take places 1 to 99 and g99 is left out.
  EXPECT_EQ(groups[99]["group_key"], "g98");
  EXPECT_EQ(groups[99]["members"], core::Json::array({"g98/a", "g98/b"}));
}

}  // namespace
}  // namespace corvane::api
