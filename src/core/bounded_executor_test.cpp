/*
 * Exercises the executor through run<Result>. Every item must run on threads named from the
 * prefix, with at most twice the worker count outstanding. Results must be consumed on the calling
 * thread in completion order, and tick must fire while items are slow. The first error from an
 * item, from consume or from tick must be rethrown only after started items end. An empty run must
 * call nothing. Gate lets one item block until the test releases it, and atomics record
 * concurrency from inside the items.
 */
#include "core/bounded_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/cancellation.h"
#include "core/platform/platform.h"

namespace corvane::core {
namespace {

using namespace std::chrono_literals;

using platform::current_thread_name;

// A latch the test opens once; items wait on it with a safety time-out.
class Gate {
 public:
  // open_ is set under the mutex before the notify, so a waiter cannot miss the signal between
  // checking and sleeping.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns false when the limit passes while the gate is still closed, so a wrong ordering fails
  // an expectation instead of hanging the test.
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(BoundedExecutor, RunsEveryItemOnNamedThreadsWithinTheBound) {
  // Starts at one worker, so the single-thread case also goes through the executor rather than the
  // inline path of map_bounded.
  for (const std::size_t workers : {1u, 2u, 3u}) {
    SCOPED_TRACE(workers);
    BoundedExecutor executor("pool", workers);
    constexpr std::size_t kCount = 60;
    std::atomic<std::size_t> consumed{0};
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    std::atomic<bool> bound_broken{false};
    std::mutex names_mutex;
    std::set<std::string> names;
    std::vector<std::size_t> results(kCount, 0);
    executor.run<std::size_t>(
        kCount,
        [&](std::size_t index) {
          // Item i is submitted only once i - 2 × workers items have been consumed.
          if (index >= consumed.load() + 2 * workers) bound_broken = true;
          const int now = ++running;
          int seen = max_running.load();
          // Keeps the highest concurrent count seen. A failed exchange reloads seen, and the loop
          // retries only while now is still larger.
          while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
          }
          {
            std::lock_guard lock(names_mutex);
            names.insert(current_thread_name());
          }
          // The short sleep makes items overlap, so a pool running more than workers items at once
          // would show in max_running.
          std::this_thread::sleep_for(1ms);
          --running;
          return index * 10;
        },
        [&](std::size_t index, std::size_t&& value) {
          results[index] = value + 1;
          ++consumed;
        },
        {});
    EXPECT_FALSE(bound_broken);
    EXPECT_LE(max_running.load(), static_cast<int>(workers));
    EXPECT_EQ(consumed.load(), kCount);
    for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(results[i], i * 10 + 1);
    for (const std::string& name : names) EXPECT_THAT(name, ::testing::StartsWith("pool-"));
    // Lazy creation and reuse allow at most workers distinct thread names, each "pool-" plus an
    // index.
    EXPECT_LE(names.size(), workers);
  }
}

// Items return at once and the consumer is slow, so outstanding items stay at the bound. The
// widest index-minus-consumed gap a running item sees is limit - 1, e.g. 5 with 3 workers.
TEST(BoundedExecutor, KeepsTwiceTheWorkersSubmittedAndUnconsumed) {
  // Fast items and a slow consumer: finished items pile up until the bound stops submission.
  for (const std::size_t workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    BoundedExecutor executor("bound", workers);
    const std::size_t limit = 2 * workers;
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> consumed{0};
    std::atomic<std::size_t> widest_gap{0};
    executor.run<int>(
        40,
        [&](std::size_t index) {
          ++started;
          const std::size_t gap = index - std::min(index, consumed.load());
          std::size_t seen = widest_gap.load();
          while (gap > seen && !widest_gap.compare_exchange_weak(seen, gap)) {
          }
          return 0;
        },
        [&](std::size_t, int&&) {
          if (consumed.load() == 0) {
            // The first batch fills the bound at once.
            for (int i = 0; i < 2000 && started.load() < limit; ++i) std::this_thread::sleep_for(1ms);
            EXPECT_EQ(started.load(), limit);
          }
          std::this_thread::sleep_for(1ms);
          ++consumed;
        },
        {});
    EXPECT_EQ(consumed.load(), 40u);
    EXPECT_EQ(widest_gap.load(), limit - 1);
  }
}

TEST(BoundedExecutor, ConsumesResultsInCompletionOrderOnTheCallingThread) {
  BoundedExecutor executor("order", 2);
  Gate first_consumed;
  std::vector<std::size_t> order;
  std::set<std::thread::id> consume_threads;
  executor.run<std::size_t>(
      2,
      [&](std::size_t index) {
        if (index == 0) {
          // Both items run at once on 2 workers. Item 0 blocks until item 1 is consumed, which
          // forces the order 1 then 0 and would time out if consume waited for item order.
          EXPECT_TRUE(first_consumed.wait());  // finishes only after item 1 was consumed
        }
        return index;
      },
      [&](std::size_t index, std::size_t&&) {
        order.push_back(index);
        consume_threads.insert(std::this_thread::get_id());
        if (index == 1) first_consumed.open();
      },
      {});
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(consume_threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(BoundedExecutor, TicksWhileWaitingOnSlowItems) {
  BoundedExecutor executor("tick", 1);
  int ticks = 0;
  std::set<std::thread::id> tick_threads;
  executor.run<int>(
      1,
      [](std::size_t) {
        // 1.2 s on a single item gives the 250 ms wait several time-outs, each followed by a tick.
        std::this_thread::sleep_for(1200ms);
        return 0;
      },
      [](std::size_t, int&&) {},
      [&] {
        ++ticks;
        tick_threads.insert(std::this_thread::get_id());
      });
  EXPECT_GE(ticks, 3);  // one at the start, then one per 0.25 s wake-up
  EXPECT_EQ(tick_threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// What a failing run left behind: items started and ended, consume calls.
struct FailureTrace {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<std::size_t> highest_started{0};
  // Only consume, on the calling thread, touches this count, so it needs no atomic.
  int consumed = 0;
};

TEST(BoundedExecutor, AnErrorIsRethrownAfterTheItemsInFlightEndAndStopsSubmission) {
  enum class Source { kItem, kConsume, kTick };
  // One pass per failure source: item 0 throws, the first consume throws, or tick throws once an
  // item has started.
  for (const Source source : {Source::kItem, Source::kConsume, Source::kTick}) {
    SCOPED_TRACE(static_cast<int>(source));
    BoundedExecutor executor("fail", 2);
    FailureTrace trace;
    std::atomic<bool> failed{false};
    bool thrown = false;
    try {
      executor.run<int>(
          100,
          [&](std::size_t index) {
            ++trace.started;
            std::size_t seen = trace.highest_started.load();
            while (index > seen && !trace.highest_started.compare_exchange_weak(seen, index)) {
            }
            // Item 0 ends at once. Every other item holds its worker until the failure flag is
            // set, then 300 ms more, so the run must wait for them after the error.
            if (index == 0) {
              if (source == Source::kItem) {
                failed = true;
                ++trace.ended;
                throw std::runtime_error("item 0 broke");
              }
              ++trace.ended;
              return 0;
            }
            // The other items outlast the failure by a wide margin.
            while (!failed) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(300ms);
            ++trace.ended;
            return 0;
          },
          [&](std::size_t, int&&) {
            ++trace.consumed;
            if (source == Source::kConsume) {
              failed = true;
              throw std::runtime_error("consume broke");
            }
          },
          [&] {
            // Waiting for a started item makes the tick failure come after submission, so items
            // are in flight when it fires.
            if (source == Source::kTick && trace.started.load() > 0) {
              failed = true;
              throw TaskCancellationRequested();
            }
          });
    } catch (const TaskCancellationRequested&) {
      // Each source must surface its own exception type: the tick's cancellation, or the
      // runtime_error from the item or from consume.
      thrown = source == Source::kTick;
    } catch (const std::runtime_error& e) {
      thrown = source != Source::kTick;
      EXPECT_STREQ(e.what(), source == Source::kItem ? "item 0 broke" : "consume broke");
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(trace.ended.load(), trace.started.load());  // nothing still running on return
    // Four items go in at the start; only a consumed item frees a slot before the failure.
    EXPECT_LE(trace.highest_started.load(), 3u + static_cast<std::size_t>(trace.consumed));
    // At most one result is consumed, because submission and consumption both stop at the first
    // error.
    EXPECT_LE(trace.consumed, 1);
  }
}

TEST(BoundedExecutor, CancellationMidRunEndsTheRun) {
  BoundedExecutor executor("cancel", 2);
  std::atomic<bool> cancelled{false};
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  int consumed = 0;
  EXPECT_THROW(executor.run<int>(
                   1000,
                   [&](std::size_t index) {
                     ++started;
                     // Item 20 requests cancellation and a later tick throws. Matching started and
                     // ended counts show every item the run let start also finished.
                     if (index == 20) cancelled = true;
                     std::this_thread::sleep_for(2ms);
                     ++ended;
                     return 0;
                   },
                   [&](std::size_t, int&&) { ++consumed; },
                   [&] {
                     if (cancelled) throw TaskCancellationRequested();
                   }),
               TaskCancellationRequested);
  EXPECT_EQ(started.load(), ended.load());
  // At least items 0 through 20 ran, and the throw kept the run from starting all 1000.
  EXPECT_GE(started.load(), 21);
  EXPECT_LT(started.load(), 1000);
  EXPECT_LT(consumed, 1000);

  // The executor stays usable after a failed run.
  int later = 0;
  // The same executor, with its threads, must run normally after a run that threw.
  executor.run<int>(
      5, [](std::size_t) { return 1; }, [&](std::size_t, int&& v) { later += v; }, {});
  EXPECT_EQ(later, 5);
}

TEST(BoundedExecutor, NoItemsCallsNothing) {
  BoundedExecutor executor("idle", 4);
  // A count of 0 returns before any thread starts, so produce, consume and tick are never called;
  // workers() still reports the constructor's value.
  executor.run<int>(
      0, [](std::size_t) -> int { throw std::logic_error("not called"); }, [](std::size_t, int&&) { FAIL(); },
      [] { FAIL(); });
  EXPECT_EQ(executor.workers(), 4u);
}

}  // namespace
}  // namespace corvane::core
