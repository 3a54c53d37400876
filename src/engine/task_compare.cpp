/*
 * Compares two finished runs check by check. read_run gathers, for one run, each check's first
 * module status and the distinct keys of its findings and issue rows. compare_tasks reads both
 * runs in one session and sorts every key into fixed, still failing or new. It counts every key
 * but keeps only the first kMaxCompareExamples of each kind as examples. to_json turns the result
 * into the response body.
 */
#include "engine/task_compare.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include "engine/task_actions.h"
#include "store/finding_store.h"
#include "store/task_store.h"

namespace corvane::engine {
namespace {

using model::CheckCode;
using Reason = TaskActionRefused::Reason;

// The distinct keys of a run's findings of one check, in the order first met.
struct KeyList {
  // Keys in first-met order; the example lists are taken from this order.
  std::vector<std::string> order;
  // Membership index for order, so add and contains need no linear scan.
  std::unordered_set<std::string> seen;

  void add(const std::optional<std::string>& file_path, const std::string& detail) {
    // A non-empty file path wins over the detail. A finding on "a/x.jpg" and an issue row on the
    // same path both key "a/x.jpg" and count once. A finding with no path keys by its detail text.
    const std::string& key = file_path && !file_path->empty() ? *file_path : detail;
    // A finding with neither a path nor a detail adds nothing, and a repeated key is ignored, so
    // each key counts once per check.
    if (key.empty() || seen.contains(key)) return;
    seen.insert(key);
    order.push_back(key);
  }
  bool contains(const std::string& key) const { return seen.contains(key); }
};

// The check's position in kAllCheckCodes, which is its slot in the per-check arrays below.
std::size_t index_of(CheckCode code) {
  return static_cast<std::size_t>(
      std::find(model::kAllCheckCodes.begin(), model::kAllCheckCodes.end(), code) - model::kAllCheckCodes.begin());
}

// status stays null when the run stored no module result for the check.
struct CheckRun {
  std::optional<std::string> status;
  KeyList keys;
};

// One run's side of every check: the first module result of each check and the keys of its
// findings. The stored issue rows count as findings too: they are a part of the findings when
// those are kept, and all there is of a run stored before they were.
std::array<CheckRun, model::kAllCheckCodes.size()> read_run(store::Session& session, const std::string& task_id) {
  std::array<CheckRun, model::kAllCheckCodes.size()> runs;
  // Module result id to check slot, recorded only for the first result of each check. Issue rows
  // of any later duplicate result are therefore not read.
  std::map<std::string, std::size_t> check_of_result;
  for (const auto& row : session.module_results(task_id)) {
    const auto code = model::try_enum_from_text<CheckCode>(row.check_code);
    // A row whose check code text does not parse is skipped entirely, so its issues are skipped
    // too.
    if (!code) continue;
    auto& run = runs[index_of(*code)];
    if (run.status) continue;  // the first result of a check counts, as in the report
    run.status = row.status;
    check_of_result[row.id] = index_of(*code);
  }
  // One finding query per check, filtered by that check's code, so each run's keys land in the
  // slot of their own check.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    store::FindingFilter filter;
    filter.check_code = model::kAllCheckCodes[i];
    store::for_each_finding(session, task_id, filter, {}, [&](const store::StoredFinding& stored) {
      runs[i].keys.add(stored.finding.file_path, stored.finding.detail);
      return true;
    });
  }
  // Issue rows go through the same KeyList, so an issue that repeats a stored finding's key adds
  // nothing. Rows with no module result id, or tied to a result not kept above, are dropped.
  for (const auto& issue : session.issues(task_id)) {
    if (!issue.module_result_id) continue;
    const auto check = check_of_result.find(*issue.module_result_id);
    if (check != check_of_result.end()) runs[check->second].keys.add(issue.file_path, issue.detail);
  }
  return runs;
}

// Null when the run has no result. False when the status text does not parse or is not a passing
// status. True only for a parsed passing status.
std::optional<bool> verify_pass_of(const std::optional<std::string>& status) {
  if (!status) return std::nullopt;
  const auto parsed = model::try_enum_from_text<model::ModuleStatus>(*status);
  return parsed && model::is_passing_status(*parsed);
}

// Every key raises the total, but examples stop growing at kMaxCompareExamples: 25 fixed keys give
// fixed = 25 and 20 examples.
void count(std::int64_t& total, std::vector<std::string>& examples, const std::string& key) {
  ++total;
  if (examples.size() < kMaxCompareExamples) examples.push_back(key);
}

store::CheckerTask finished(store::Session& session, const std::string& task_id) {
  auto task = session.get_task(task_id);
  // A missing task is refused before its status is looked at.
  if (!task) refuse_missing_task();
  if (task->status != model::TaskStatus::SUCCESS) throw TaskActionRefused(Reason::FINISHED, "task not finished");
  return *task;
}

}  // namespace

TaskComparison compare_tasks(const std::filesystem::path& database_path, const std::string& task_id,
                             const std::optional<std::string>& base_task_id) {
  store::Session session(database_path);
  const auto task = finished(session, task_id);
  std::string base_id;
  // An explicit base must also be finished; otherwise the base is looked up by the newer task's
  // dataset path and id.
  if (base_task_id) {
    base_id = finished(session, *base_task_id).id;
  } else {
    const auto previous = session.previous_success_task(task.dataset_path, task.id);
    if (!previous) throw TaskActionRefused(Reason::NOT_FOUND, "no earlier task on this dataset");
    base_id = previous->id;
  }
  const auto now = read_run(session, task.id);
  const auto before = read_run(session, base_id);

  // checks is filled in kAllCheckCodes order, one entry per check even when neither run has a
  // result for it.
  TaskComparison out{task.id, base_id, {}};
  for (std::size_t i = 0; i < model::kAllCheckCodes.size(); ++i) {
    CheckComparison check;
    check.check_code = model::kAllCheckCodes[i];
    check.status = now[i].status;
    check.base_status = before[i].status;
    check.verify_pass = verify_pass_of(check.status);
    check.base_verify_pass = verify_pass_of(check.base_status);
    // Fixed keys are those only the base run has, so they are listed in the base run's order. With
    // base {a, b} and now {b, c}: a is fixed, b still failing, c new, each with a count of 1.
    for (const auto& key : before[i].keys.order)
      if (!now[i].keys.contains(key)) count(check.fixed, check.fixed_examples, key);
    // Every key of the newer run is either still failing or new, so still_failing + added always
    // equals the newer run's key count.
    for (const auto& key : now[i].keys.order) {
      if (before[i].keys.contains(key))
        count(check.still_failing, check.still_failing_examples, key);
      else
        count(check.added, check.new_examples, key);
    }
    out.checks.push_back(std::move(check));
  }
  return out;
}

// Null statuses and pass flags become JSON null through optional_json, and the added count is
// written under the name "new".
core::Json to_json(const TaskComparison& comparison) {
  core::Json checks = core::Json::array();
  for (const auto& c : comparison.checks) {
    core::Json item = core::Json::object();
    item["check_code"] = model::to_text(c.check_code);
    item["status"] = core::optional_json(c.status);
    item["base_status"] = core::optional_json(c.base_status);
    item["verify_pass"] = core::optional_json(c.verify_pass);
    item["base_verify_pass"] = core::optional_json(c.base_verify_pass);
    item["fixed"] = c.fixed;
    item["new"] = c.added;
    item["still_failing"] = c.still_failing;
    item["fixed_examples"] = c.fixed_examples;
    item["new_examples"] = c.new_examples;
    item["still_failing_examples"] = c.still_failing_examples;
    checks.push_back(std::move(item));
  }
  core::Json body = core::Json::object();
  body["task_id"] = comparison.task_id;
  body["base_task_id"] = comparison.base_task_id;
  body["checks"] = std::move(checks);
  return body;
}

}  // namespace corvane::engine
