/*
 * Tests of TaskQueue against a file in a temporary directory: ordering, listing and revocation;
 * persistence across reopening and separation by queue name; claiming under two connections at
 * once; the consumer's order, wake-up speed, error handling, stopping and restarting. Runners
 * record into a shared_ptr-held Recorder or Gate, because a consumer may be detached and outlive
 * the test's frame.
 */
#include "engine/task_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>

#include "support/test_support.h"

namespace corvane::engine {
namespace {

using corvane::testing::TempDir;
using namespace std::chrono;

std::vector<std::string> task_ids(const std::vector<QueueEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.task_id);
  return ids;
}

// What a runner saw, shared with the consumer thread so it outlives any test frame.
struct Recorder {
  std::mutex mutex;  // guards seen
  std::condition_variable cv;
  std::vector<std::string> seen;

  void add(const std::string& task_id) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(task_id);
    }
    cv.notify_all();
  }
  // Returns false on timeout, so a stalled consumer fails the test after the timeout rather than
  // hanging it.
  bool wait_for_count(std::size_t n, milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return seen.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

TEST(TaskQueue, KeepsOrderListsArgumentsAndSkipsRevoked) {
  TempDir dir;
  TaskQueue q(dir / "sub" / "queue.db");
  const auto a = q.enqueue("task-a", "a.json", "/data/a");
  const auto b = q.enqueue("task-b", "b.json", "/data/b");
  const auto c = q.enqueue("task-c", "c.json.enc", "/data/c");
  // Three distinct ids show that each enqueue gets a fresh id.
  EXPECT_EQ(std::set<std::string>({a, b, c}).size(), 3u);

  const auto waiting = q.waiting();
  ASSERT_EQ(waiting.size(), 3u);
  EXPECT_EQ(waiting[0].id, a);
  EXPECT_EQ(waiting[2].id, c);
  EXPECT_EQ(waiting[2].task_id, "task-c");
  EXPECT_EQ(waiting[2].config_path, "c.json.enc");
  EXPECT_EQ(waiting[2].dataset_path, "/data/c");

  // The second revoke of b returns false because its row is no longer waiting, so revoking is not
  // repeatable.
  EXPECT_TRUE(q.revoke(b));
  EXPECT_FALSE(q.revoke(b));  // already revoked
  EXPECT_FALSE(q.revoke("no-such-entry"));
  EXPECT_EQ(task_ids(q.waiting()), (std::vector<std::string>{"task-a", "task-c"}));

  const auto first = q.take_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, a);
  EXPECT_FALSE(q.revoke(a));  // taken entries cannot be revoked
  EXPECT_EQ(task_ids(q.waiting()), std::vector<std::string>{"task-c"});
  EXPECT_EQ(q.take_next()->id, c);
  EXPECT_FALSE(q.take_next());
  EXPECT_TRUE(q.waiting().empty());
}

// The first block leaves t1 taken. The second revokes t2 and shows that the queue name "other"
// sees none of the default queue's rows in the same file. The last reopening then finds only t3,
// and "other" still holds o1.
TEST(TaskQueue, EntriesSurviveReopeningAndQueuesAreSeparate) {
  TempDir dir;
  const auto file = dir / "queue.db";
  {
    TaskQueue q(file);
    q.enqueue("t1", "1.json", "/d1");
    q.enqueue("t2", "2.json", "/d2");
    q.enqueue("t3", "3.json", "/d3");
    EXPECT_EQ(q.take_next()->task_id, "t1");
  }
  {
    TaskQueue q(file);
    EXPECT_EQ(task_ids(q.waiting()), (std::vector<std::string>{"t2", "t3"}));
    EXPECT_TRUE(q.revoke(q.waiting()[0].id));
    TaskQueue other(file, "other");
    EXPECT_TRUE(other.waiting().empty());
    other.enqueue("o1", "o.json", "/o");
  }
  TaskQueue q(file);
  EXPECT_EQ(task_ids(q.waiting()), std::vector<std::string>{"t3"});
  EXPECT_EQ(q.take_next()->task_id, "t3");
  EXPECT_FALSE(q.take_next());
  EXPECT_EQ(TaskQueue(file, "other").take_next()->task_id, "o1");
}

// Each drain owns a TaskQueue and so a connection. If the two together took exactly 60 task ids
// and all 60 are distinct, no entry was claimed twice and none was missed.
TEST(TaskQueue, ConcurrentTakersClaimEachEntryOnce) {
  TempDir dir;
  const auto file = dir / "queue.db";
  constexpr int kEntries = 60;
  {
    TaskQueue q(file);
    for (int i = 0; i < kEntries; ++i) q.enqueue(std::string("t").append(std::to_string(i)), "c", "d");
  }
  // Separate objects have separate connections, as separate processes would.
  auto drain = [&] {
    TaskQueue q(file);
    std::vector<std::string> got;
    while (auto e = q.take_next()) got.push_back(e->task_id);
    return got;
  };
  auto f1 = std::async(std::launch::async, drain);
  auto f2 = std::async(std::launch::async, drain);
  auto got = f1.get();
  const auto more = f2.get();
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), static_cast<std::size_t>(kEntries));
}

// The runner throws on "throws", yet "before-2" still runs after it, showing that a runner error
// neither stops the consumer nor disturbs the order.
TEST(TaskQueue, ConsumerRunsEntriesInOrderPromptlyAndSurvivesRunnerErrors) {
  TempDir dir;
  TaskQueue q(dir / "queue.db");
  q.enqueue("before-1", "c", "d");  // waiting before the consumer starts
  q.enqueue("throws", "c", "d");
  q.enqueue("before-2", "c", "d");
  auto rec = std::make_shared<Recorder>();
  q.start_consumer([rec](const QueueEntry& e) {
    rec->add(e.task_id);
    if (e.task_id == "throws") throw std::runtime_error("runner failed");
  });
  ASSERT_TRUE(rec->wait_for_count(3, seconds(5)));
  EXPECT_EQ(rec->snapshot(), (std::vector<std::string>{"before-1", "throws", "before-2"}));
  EXPECT_TRUE(q.waiting().empty());

  // An idle consumer is woken by enqueue, not by its poll: each pickup is quick.
  for (std::size_t round = 1; round <= 3; ++round) {
    // The pause lets the consumer reach its wait before the enqueue, so each round measures a
    // wake-up from idle.
    std::this_thread::sleep_for(milliseconds(30));
    const auto start = steady_clock::now();
    q.enqueue("after-" + std::to_string(round), "c", "d");
    ASSERT_TRUE(rec->wait_for_count(3 + round, seconds(5)));
    // 150 ms is well under the 500 ms poll interval, so passing shows the wake flag, not the poll,
    // caused the pickup.
    EXPECT_LT(steady_clock::now() - start, milliseconds(150)) << "round " << round;
  }
  EXPECT_EQ(rec->snapshot().back(), "after-3");

  q.stop_consumer();
  EXPECT_TRUE(q.wait_consumer(seconds(5)));
  EXPECT_TRUE(q.wait_consumer(milliseconds(0)));  // again: already ended
}

TEST(TaskQueue, ConsumerPicksUpEntriesEnqueuedElsewhere) {
  TempDir dir;
  const auto file = dir / "queue.db";
  TaskQueue consumer(file);
  auto rec = std::make_shared<Recorder>();
  consumer.start_consumer([rec](const QueueEntry& e) { rec->add(e.task_id); });
  std::this_thread::sleep_for(milliseconds(100));  // the consumer is idle now
  // This object has its own State and condition variable, so its enqueue cannot wake the consumer;
  // the entry is found by the poll.
  TaskQueue producer(file);                        // another connection, as another process would have
  producer.enqueue("remote", "c", "d");
  EXPECT_TRUE(rec->wait_for_count(1, seconds(5)));
  consumer.stop_consumer();
  EXPECT_TRUE(consumer.wait_consumer(seconds(5)));
}

TEST(TaskQueue, StopDoesNotWaitForTheRunningEntry) {
  TempDir dir;
  const auto file = dir / "queue.db";
  // The runner blocks until released; everything it touches is shared with the thread.
  struct Gate {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> finished;
  };
  auto gate = std::make_shared<Gate>();
  auto finished = gate->finished.get_future();
  auto queue = std::make_unique<TaskQueue>(file);
  queue->enqueue("long", "c", "d");
  queue->enqueue("next", "c", "d");
  queue->start_consumer([gate](const QueueEntry& e) {
    if (e.task_id != "long") return;
    gate->started.set_value();
    gate->released.wait();
    gate->finished.set_value();
  });
  ASSERT_EQ(gate->started.get_future().wait_for(seconds(5)), std::future_status::ready);

  const auto start = steady_clock::now();
  queue->stop_consumer();
  // The runner is still blocked on the gate, so done stays false and the wait times out.
  EXPECT_FALSE(queue->wait_consumer(milliseconds(100)));
  // The consumer has not set done, so a second start throws.
  EXPECT_THROW(queue->start_consumer([](const QueueEntry&) {}), std::logic_error);
  // The destructor waits 200 ms, then detaches the blocked thread; a total under two seconds shows
  // it did not join.
  queue.reset();  // must not hang on the running entry
  EXPECT_LT(steady_clock::now() - start, seconds(2));

  gate->release.set_value();
  ASSERT_EQ(finished.wait_for(seconds(5)), std::future_status::ready);
  // The detached consumer ends without taking the next entry, which is still waiting.
  TaskQueue reopened(file);
  EXPECT_EQ(task_ids(reopened.waiting()), std::vector<std::string>{"next"});
}

TEST(TaskQueue, ConsumerCanBeRestartedAfterItEnded) {
  TempDir dir;
  TaskQueue q(dir / "queue.db");
  // done starts true, so waiting without a consumer succeeds at once.
  EXPECT_TRUE(q.wait_consumer(milliseconds(0)));  // never started
  auto rec = std::make_shared<Recorder>();
  q.start_consumer([rec](const QueueEntry& e) { rec->add(e.task_id); });
  q.stop_consumer();
  ASSERT_TRUE(q.wait_consumer(seconds(5)));
  // Enqueued while no consumer runs, the entry is taken by the restarted consumer.
  q.enqueue("later", "c", "d");
  q.start_consumer([rec](const QueueEntry& e) { rec->add(e.task_id); });
  EXPECT_TRUE(rec->wait_for_count(1, seconds(5)));
}

}  // namespace
}  // namespace corvane::engine
