// The check and tasks commands as a user meets them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/platform/platform.h"
#include "engine/task_lifecycle.h"
#include "store/task_store.h"
#include "support/test_support.h"

namespace corvane {
namespace {

using testing::run_corvane;
using testing::write_file;

class CheckCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(work_ / "data" / "a.txt", "abc");
    write_file(work_ / "data" / "sub" / "b.txt", "abc");
    write_file(work_ / "m.json", testing::manifest_json({{"data_duplication_tolerance", "0.5"}}));
  }
  std::map<std::string, std::string> env() const { return {{"APP_DATA_DIR", (work_ / "app").string()}}; }
  testing::TempDir work_;
};

TEST_F(CheckCommand, RunsATaskAndReportsItsOutcome) {
  // Relative paths, as a user types them: findings are still relative to the dataset folder.
  const auto result = run_corvane({"check", "m.json", "./data/", "--json"}, env(), work_.path());
  // One duplicate is within the tolerance: every check passes.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto out = nlohmann::ordered_json::parse(result.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "status", "summary", "overall_verify_pass", "result_file_path",
                                            "encrypted_file_path", "warnings"}));
  EXPECT_EQ(out["warnings"], nlohmann::ordered_json::array());
  EXPECT_EQ(out["status"], "success");
  EXPECT_EQ(out["summary"], "检测完成，结论：通过。");
  EXPECT_EQ(out["overall_verify_pass"], true);
  EXPECT_TRUE(out["encrypted_file_path"].is_null());
  const auto report = nlohmann::ordered_json::parse(testing::read_file(out["result_file_path"].get<std::string>()));
  // The copy met second in listing order is the duplicate; either way the path is dataset-relative.
  const auto& duplicates = report["metric_details"]["data_duplication"]["error_details"];
  ASSERT_EQ(duplicates.size(), 1u);
  EXPECT_TRUE(duplicates[0] == "sub/b.txt" || duplicates[0] == "a.txt") << duplicates;
  EXPECT_NE(result.err.find("duplicate done"), std::string::npos);  // plain progress lines off a terminal

  const auto tasks = run_corvane({"tasks"}, env());
  EXPECT_EQ(tasks.exit_code, 0);
  EXPECT_EQ(tasks.out.rfind("1 task(s)\n", 0), 0u) << tasks.out;
  EXPECT_NE(tasks.out.find(out["task_id"].get<std::string>() + "  "), std::string::npos);
}

TEST_F(CheckCommand, RefusesBadInputAndASecondInstance) {
  const auto bad = run_corvane({"check", (work_ / "none.json").string(), (work_ / "m.json").string()}, env());
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "config_path not found or not a file\ndataset_path not found or not a directory\n");

  write_file(work_ / "broken.json", "{\"dataset\": {}}");
  const auto failed = run_corvane({"check", (work_ / "broken.json").string(), (work_ / "data").string()}, env());
  EXPECT_EQ(failed.exit_code, 2);
  EXPECT_NE(failed.out.find("failed\ntask execution failed: 3 validation errors for PlatformConfig"), std::string::npos)
      << failed.out;

  std::filesystem::create_directories(work_ / "app");
  const auto lock = core::platform::try_single_instance_lock(work_ / "app");
  ASSERT_TRUE(lock);
  const auto second = run_corvane({"check", (work_ / "m.json").string(), (work_ / "data").string()}, env());
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.err, "Corvane已经在运行，请先关闭现有窗口后再启动。\n");
}

// Progress lines run to 100 % with the elapsed time; after the outcome each check's verdict and
// figures, the first findings of the failing one and the command that exports them all. The task
// list then finds the task by its verdict.
TEST_F(CheckCommand, ProgressReachesTheEndAndASummaryFollows) {
  write_file(work_ / "strict.json", testing::manifest_json());  // no duplicate tolerated
  for (int i = 0; i < 5; ++i) write_file(work_ / "data" / ("copy" + std::to_string(i) + ".txt"), "abc");
  const auto result = run_corvane({"check", "strict.json", "data"}, env(), work_.path());
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_NE(result.err.find("[ 99%] report ready | elapsed "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("[100%] 检测完成，结论：不通过（检测到异常）。 | elapsed "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("duplicate 0/7 0.0% | elapsed "), std::string::npos) << result.err;

  const auto& out = result.out;
  const auto id = out.substr(5, 36);
  EXPECT_EQ(out.rfind("task " + id + ": success\n检测完成，结论：不通过（检测到异常）。\nreport: ", 0), 0u) << out;
  EXPECT_NE(out.find("\nelapsed: "), std::string::npos) << out;
  for (const std::string line :
       {"\nchecks:\n", "\n  scale      pass normal    规模在申报范围内,检测结果:通过.  total_file_count=7 ",
        "\n  duplicate  FAIL abnormal  检测到重复数据超过阈值,检测结果:不通过。  total_data_count=7 duplicated_count=6\n",
        "\n  schema     pass skipped   "})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // Three of the six duplicates, then how many more.
  const auto failing = out.find("\n  duplicate  FAIL");
  const auto next = out.find("\n  schema");
  ASSERT_NE(failing, std::string::npos);
  const auto section = out.substr(failing, next - failing);
  std::size_t shown = 0;
  for (auto at = section.find("\n      warn duplicate_file  "); at != std::string::npos; at = section.find("\n      warn duplicate_file  ", at + 1))
    ++shown;
  EXPECT_EQ(shown, 3u) << section;
  EXPECT_NE(section.find("\n      ... 3 more"), std::string::npos) << section;
  EXPECT_NE(out.find("\nall findings: corvane findings " + id + " --format csv\n"), std::string::npos) << out;

  const auto failed = run_corvane({"tasks", "--verdict", "fail"}, env());
  EXPECT_EQ(failed.out.rfind("1 task(s)\n" + id + "  ", 0), 0u) << failed.out;
  EXPECT_NE(failed.out.find("  success  100%  fail  测试数据集  " + (work_ / "data").string() + "  "), std::string::npos)
      << failed.out;
  EXPECT_EQ(run_corvane({"tasks", "--verdict", "pass"}, env()).out, "0 task(s)\n");
  EXPECT_EQ(run_corvane({"tasks", "--search", "DATA", "--status", "success"}, env()).out.rfind("1 task(s)\n", 0), 0u);
  EXPECT_NE(run_corvane({"tasks", "--status", "done"}, env()).exit_code, 0);
}

// A run killed earlier left its task "running"; the next check ends it before its own task.
TEST_F(CheckCommand, EndsTasksAKilledRunLeftRunning) {
  const auto db = work_ / "app" / "checker.db";
  store::init_db(db);
  std::string left;
  {
    store::Session session(db);
    store::CheckerTask task;
    task.config_path = "m.json";
    task.dataset_path = "data";
    task.status = model::TaskStatus::RUNNING;
    left = session.insert_task(task).id;
    session.commit();
  }
  const auto result = run_corvane({"check", (work_ / "m.json").string(), (work_ / "data").string()}, env());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  store::Session session(db);
  const auto row = session.get_task(left);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, model::TaskStatus::FAILED);
  EXPECT_EQ(row->summary, engine::kStartupSummary);
  EXPECT_EQ(session.events(left).back().event_type, "task_failed");
}

// The check cache as a user meets it: a check fills it, --no-cache and CHECK_CACHE=off leave it
// alone, stats tells what it holds and clear empties it.
TEST_F(CheckCommand, CacheIsFilledByChecksAndShownAndCleared) {
  const auto stats = [&](const std::map<std::string, std::string>& extra = {}) {
    auto environment = env();
    environment.insert(extra.begin(), extra.end());
    const auto result = run_corvane({"cache", "stats", "--json"}, environment);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return nlohmann::ordered_json::parse(result.out);
  };
  EXPECT_EQ(run_corvane({"check", "m.json", "data", "--no-cache"}, env(), work_.path()).exit_code, 0);
  EXPECT_EQ(stats()["entries"], 0);
  EXPECT_EQ(run_corvane({"check", "m.json", "data"}, {{"APP_DATA_DIR", (work_ / "app").string()}, {"CHECK_CACHE", "off"}},
                        work_.path())
                .exit_code,
            0);
  EXPECT_EQ(stats()["entries"], 0);
  EXPECT_EQ(run_corvane({"check", "m.json", "data"}, env(), work_.path()).exit_code, 0);
  const auto filled = stats();
  EXPECT_EQ(filled["entries"], 2);
  EXPECT_EQ(filled["reads"], 2);
  EXPECT_EQ(filled["enabled"], true);
  EXPECT_EQ(filled["file"], (work_ / "app" / "check_cache.db").string());
  EXPECT_EQ(stats({{"CHECK_CACHE", "off"}})["enabled"], false);

  const auto cleared = run_corvane({"cache", "clear"}, env());
  EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_EQ(stats()["entries"], 0);
  EXPECT_EQ(run_corvane({"cache"}, env()).exit_code, 2);
}

}  // namespace
}  // namespace corvane
