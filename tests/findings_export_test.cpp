// The findings exports at scale and from the command line: a million findings stream out of a
// real server while its memory stays flat, and `corvane findings` writes the API's bytes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "store/finding_store.h"
#include "store/task_store.h"
#include "support/api_server.h"
#include "support/test_support.h"

namespace corvane {
namespace {

using model::CheckCode;
using model::Finding;
using model::IssueSeverity;

const std::string kApi = "/api/v1/checkers";

std::string add_task(const std::filesystem::path& db, const std::vector<Finding>& findings) {
  store::Session session(db);
  store::CheckerTask task;
  task.config_path = "/m.json";
  task.dataset_path = "/data";
  task.status = model::TaskStatus::SUCCESS;
  const auto id = session.insert_task(task).id;
  store::add_findings(session, id, findings);
  session.commit();
  return id;
}

// A task with `count` findings: corrupt images, and every tenth a duplicate with its group.
std::string add_large_task(const std::filesystem::path& db, std::size_t count) {
  store::Session session(db);
  store::CheckerTask task;
  task.config_path = "/m.json";
  task.dataset_path = "/data";
  task.status = model::TaskStatus::SUCCESS;
  const auto id = session.insert_task(task).id;
  std::vector<Finding> batch;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string path = "dir" + std::to_string(i % 1000) + "/file" + std::to_string(i) + ".png";
    if (i % 10 == 0) {
      batch.push_back({CheckCode::DUPLICATE, IssueSeverity::WARN, "duplicate_file", "same content as the first",
                       path, std::nullopt, "g" + std::to_string(i / 100), {"keep/" + std::to_string(i / 100)}});
    } else {
      batch.push_back({CheckCode::QUALITY, IssueSeverity::ERROR, "media_corrupted",
                       "image decode failed: premature end of data segment", path, std::nullopt, std::nullopt, {}});
    }
    if (batch.size() == 50000 || i + 1 == count) {
      store::add_findings(session, id, batch);
      batch.clear();
    }
  }
  session.commit();
  return id;
}

std::int64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(FindingsExport, AMillionFindingsStreamWithinBoundedMemory) {
  constexpr std::size_t kCount = 1'000'000;
  testing::ApiServer server;
  const auto task = add_large_task(server.db(), kCount);
  for (const std::string tail : {".csv", ".jsonl?sort=file_path&order=desc"}) {
    SCOPED_TRACE(tail);
    const auto before = resident_bytes();
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> peak{before};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max<std::int64_t>(peak, resident_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::size_t lines = 0;
    std::string first_line;
    auto client = server.client();
    client.set_read_timeout(300, 0);
    const auto res = client.Get(kApi + "/tasks/" + task + "/findings" + tail,
                                [&](const char* data, std::size_t size) {
                                  if (lines == 0) first_line.append(data, std::min<std::size_t>(size, 200));
                                  lines += static_cast<std::size_t>(std::count(data, data + size, '\n'));
                                  return true;
                                });
    done = true;
    sampler.join();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
    const bool csv = tail == ".csv";
    EXPECT_EQ(lines, kCount + (csv ? 1 : 0));
    if (!csv) {
      EXPECT_NE(first_line.find("\"dir999/file999999.png\""), std::string::npos) << first_line;
    }
    EXPECT_LT(peak - before, std::int64_t{64} << 20) << "resident memory grew from " << before << " to " << peak;
  }
}

TEST(FindingsCommand, WritesTheBytesOfTheApiExport) {
  testing::ApiServer server;
  const auto task = add_task(server.db(), {
      {CheckCode::QUALITY, IssueSeverity::ERROR, "media_corrupted", "cut, short", "a \"b\".png", {}, {}, {}},
      {CheckCode::SCHEMA, IssueSeverity::WARN, "field_missing", "no id", "=x.jsonl:2", "id", {}, {}},
      {CheckCode::SCHEMA, IssueSeverity::ERROR, "type_mismatch", "多行\n说明", "数据.jsonl:3", "name", {}, {}},
      {CheckCode::DUPLICATE, IssueSeverity::WARN, "duplicate_file", "same", "d/b", {}, "k", {"d/a"}},
  });
  const std::map<std::string, std::string> env = {{"APP_DATA_DIR", server.dir().string()}};
  struct Case {
    std::vector<std::string> args;
    std::string query;
  };
  const std::vector<Case> cases = {
      {{}, ".jsonl"},
      {{"--format", "jsonl"}, ".jsonl"},
      {{"--format", "csv"}, ".csv"},
      {{"--format", "csv", "--check", "schema"}, ".csv?check=schema"},
      {{"--severity", "warn"}, ".jsonl?severity=warn"},
      {{"--code", "type_mismatch", "--format", "csv"}, ".csv?code=type_mismatch"},
      {{"--check", "scale"}, ".jsonl?check=scale"},
  };
  for (const auto& c : cases) {
    const auto api = server.get(kApi + "/tasks/" + task + "/findings" + c.query);
    ASSERT_TRUE(api);
    ASSERT_EQ(api->status, 200);
    std::vector<std::string> args = {"findings", task};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto cli = testing::run_corvane(args, env);
    EXPECT_EQ(cli.exit_code, 0) << c.query << ": " << cli.err;
    EXPECT_EQ(cli.out, api->body) << c.query;
  }

  testing::TempDir out;
  const auto file = out / "f.csv";
  const auto written = testing::run_corvane({"findings", task, "--format", "csv", "--output", file.string()}, env);
  EXPECT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(testing::read_file(file), server.get(kApi + "/tasks/" + task + "/findings.csv")->body);

  const auto unknown = testing::run_corvane({"findings", "no-such-task"}, env);
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("task not found: no-such-task"), std::string::npos) << unknown.err;
  EXPECT_NE(testing::run_corvane({"findings", task, "--check", "size"}, env).exit_code, 0);
  EXPECT_NE(testing::run_corvane({"findings", task, "--format", "xml"}, env).exit_code, 0);
  const auto unwritable = testing::run_corvane({"findings", task, "--output", (out / "no/dir/f").string()}, env);
  EXPECT_EQ(unwritable.exit_code, 2);
}

}  // namespace
}  // namespace corvane
