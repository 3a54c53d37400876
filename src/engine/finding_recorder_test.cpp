/*
 * Tests FindingRecorder against a freshly initialised task database. They cover when batches are
 * committed, how paths are rewritten relative to a temporary dataset root, clearing one task's
 * rows while another's stay, concurrent add calls from four threads, and a write failure that is
 * held until flush. The stored helper reads rows back through its own Session, so each check sees
 * only committed findings.
 */
#include "engine/finding_recorder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/finding_store.h"
#include "store/sqlite_db.h"
#include "store/task_store.h"
#include "support/test_support.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class FindingRecorderTest : public ::testing::Test {
 protected:
  // Each test starts with a fresh schema; AFailedWriteIsReportedByTheNextFlush drops
  // checker_finding from it.
  void SetUp() override { store::init_db(settings_->DATABASE_PATH); }

  // Check code, severity, issue code and detail are fixed; only the paths vary between findings.
  static model::Finding finding(std::optional<std::string> path, std::vector<std::string> related = {}) {
    model::Finding f;
    f.check_code = model::CheckCode::DUPLICATE;
    f.severity = model::IssueSeverity::WARN;
    f.issue_code = "duplicate_file";
    f.detail = "duplicate content detected by sha256";
    f.file_path = std::move(path);
    f.related_paths = std::move(related);
    return f;
  }

  std::vector<store::StoredFinding> stored(const std::string& task) {
    store::Session session(settings_->DATABASE_PATH);
    // A limit of 1000000 at offset 0 returns every row these tests write, the most being 2000.
    return store::list_findings(session, task, {}, {}, 1000000, 0);
  }

  testing::TestSettings settings_;
  testing::TempDir root_;
};

TEST_F(FindingRecorderTest, WritesFullBatchesAtOnceAndTheRestOnFlushWithRelativePaths) {
  testing::TempDir other;
  write_file(root_ / "a" / "b.png", "x");
  write_file(other / "c.png", "x");
  // With a batch of 3, the first two adds stay buffered and the third fills the batch and writes
  // it.
  FindingRecorder recorder(settings_->DATABASE_PATH, "t1", root_.path().string(), 3);
  // Related paths are rewritten too: the file under root_ becomes "a/b.png", and the file in the
  // other temp folder becomes just "c.png".
  recorder.add(finding((root_ / "a" / "b.png").string(), {(root_ / "a" / "b.png").string(), (other / "c.png").string()}));
  // r.jsonl does not exist, so its ":7" suffix is kept as written after the relative folder.
  recorder.add(finding((root_ / "a" / "r.jsonl").string() + ":7"));
  EXPECT_TRUE(stored("t1").empty());  // buffered
  // A finding with no path is stored with none, and this third add triggers the write.
  recorder.add(finding(std::nullopt));
  EXPECT_EQ(stored("t1").size(), 3u);  // the batch is full: written and committed
  // The fourth add starts a new batch and stays buffered until flush.
  recorder.add(finding((other / "c.png").string()));
  EXPECT_EQ(stored("t1").size(), 3u);
  recorder.flush();
  EXPECT_EQ(recorder.written(), 4);

  const auto rows = stored("t1");
  ASSERT_EQ(rows.size(), 4u);
  // seq runs 1 to 4 in add order across the two writes.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].seq, static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(rows[0].finding.file_path, "a/b.png");
  EXPECT_EQ(rows[0].finding.related_paths, (std::vector<std::string>{"a/b.png", "c.png"}));
  EXPECT_EQ(rows[1].finding.file_path, "a/r.jsonl:7");
  EXPECT_FALSE(rows[2].finding.file_path);
  EXPECT_EQ(rows[3].finding.file_path, "c.png");  // outside the dataset: its name
  EXPECT_EQ(rows[0].finding.issue_code, "duplicate_file");
  EXPECT_EQ(rows[0].finding.check_code, model::CheckCode::DUPLICATE);

  // A task run again starts from an empty list; other tasks keep theirs.
  FindingRecorder other_task(settings_->DATABASE_PATH, "t2", root_.path().string());
  other_task.add(finding("x"));
  other_task.flush();
  // A fresh recorder for t1 with the default batch; clear deletes only t1's rows.
  FindingRecorder again(settings_->DATABASE_PATH, "t1", root_.path().string());
  again.clear();
  EXPECT_TRUE(stored("t1").empty());
  EXPECT_EQ(stored("t2").size(), 1u);
}

TEST_F(FindingRecorderTest, TakesFindingsFromManyThreads) {
  // 4 threads × 500 adds = 2000 findings. With a batch of 64, 31 full batches (1984 findings) are
  // written inside add and the last 16 wait for flush.
  FindingRecorder recorder(settings_->DATABASE_PATH, "t", root_.path().string(), 64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) recorder.add(finding("f" + std::to_string(t) + "_" + std::to_string(i)));
    });
  for (auto& thread : threads) thread.join();
  recorder.flush();
  const auto rows = stored("t");
  ASSERT_EQ(rows.size(), 2000u);
  std::set<std::string> paths;
  for (const auto& row : rows) paths.insert(row.finding.file_path.value_or(""));
  // 2000 distinct paths show that no finding was lost or duplicated by the concurrent adds.
  EXPECT_EQ(paths.size(), 2000u);
  // A last seq of 2000 over 2000 rows means the numbering has no gaps.
  EXPECT_EQ(rows.back().seq, 2000);
}

TEST_F(FindingRecorderTest, AFailedWriteIsReportedByTheNextFlush) {
  // A batch of 2 makes the second add attempt the write.
  FindingRecorder recorder(settings_->DATABASE_PATH, "t", root_.path().string(), 2);
  {
    store::Session session(settings_->DATABASE_PATH);
    // Without the findings table, add_findings fails inside add.
    store::Statement(session.raw(), "DROP TABLE checker_finding").run();
  }
  recorder.add(finding("a"));
  EXPECT_NO_THROW(recorder.add(finding("b")));  // the batch fails here, silently
  try {
    recorder.flush();
    ADD_FAILURE() << "flush did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("findings not stored: "), std::string::npos) << e.what();
  }
  // The first flush cleared the error and the buffer is empty, so nothing is thrown.
  EXPECT_NO_THROW(recorder.flush());  // reported once
  // The failed batch is not counted as written.
  EXPECT_EQ(recorder.written(), 0);
}

}  // namespace
}  // namespace corvane::engine
