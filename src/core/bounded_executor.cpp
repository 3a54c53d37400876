/*
 * Holds the executor's shared state and its run loop. Workers pop item indexes from a queue under
 * one mutex, run the current work function outside the lock and post a completion carrying any
 * exception. The calling thread in run_erased keeps the queue topped up to twice the worker count
 * and waits up to 250 ms for completions. It runs tick, done and idle itself. After the first
 * error it takes back queued items and only waits for started ones. Threads are created lazily and
 * kept until the destructor sets stopping and joins them.
 */
#include "core/bounded_executor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/platform.h"

namespace corvane::core {
namespace {

// The longest the calling thread sleeps between tick calls while items are running.
constexpr auto kTickInterval = std::chrono::milliseconds(250);

struct Completion {
  std::size_t index;
  std::exception_ptr error;  // null when the item succeeded
};

}  // namespace

// Worker threads live as long as the executor; they are started by the first run that needs
// them and serve every later run.
struct BoundedExecutor::Impl {
  std::mutex mutex;                    // guards everything below
  std::condition_variable work_ready;  // workers: a queued item or stopping
  std::condition_variable item_ended;  // caller: a completion arrived
  std::deque<std::size_t> queued;      // submitted, not yet started
  std::vector<Completion> completions;
  // Set only while a run is active. Workers dereference it only after popping an index, and the
  // queue is empty outside a run.
  const std::function<void(std::size_t)>* work = nullptr;  // the current run's work
  bool stopping = false;
  std::vector<std::thread> threads;

  void worker_loop(std::string name) {
    platform::set_current_thread_name(std::move(name));
    std::unique_lock lock(mutex);
    for (;;) {
      work_ready.wait(lock, [&] { return stopping || !queued.empty(); });
      // Stopping wins over queued items, so shutdown does not run unstarted work.
      if (stopping) return;
      const std::size_t index = queued.front();
      queued.pop_front();
      const std::function<void(std::size_t)>& current = *work;
      // The item runs unlocked, so workers proceed in parallel and the caller can collect
      // completions meanwhile.
      lock.unlock();
      std::exception_ptr error;
      try {
        current(index);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      // The exception is carried to the calling thread instead of escaping the worker thread,
      // which would terminate the process.
      completions.push_back({index, std::move(error)});
      item_ended.notify_one();
    }
  }
};

BoundedExecutor::BoundedExecutor(std::string name_prefix, std::size_t workers)
    : name_prefix_(std::move(name_prefix)), workers_(std::max<std::size_t>(workers, 1)), impl_(new Impl) {}

// Only the destructor sets stopping. Waking every worker lets each one see it and return, and join
// waits for any item still running.
BoundedExecutor::~BoundedExecutor() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->work_ready.notify_all();
  for (std::thread& thread : impl_->threads) thread.join();
  delete impl_;
}

void BoundedExecutor::run_erased(std::size_t count, const std::function<void(std::size_t)>& work,
                                 const std::function<void(std::size_t)>& done,
                                 const std::function<void()>& tick, const std::function<void()>& idle) {
  if (count == 0) return;
  Impl& impl = *impl_;
  // Caps queued, running and finished-but-uncollected items together; with 3 workers, at most 6
  // indexes are outstanding.
  const std::size_t limit = 2 * workers_;
  {
    std::lock_guard lock(impl.mutex);
    impl.work = &work;
    impl.completions.clear();
    // No more threads than items: a 2-item run on a 4-worker executor starts only 2 threads, and a
    // later, larger run adds the rest.
    const std::size_t wanted = std::min(workers_, count);
    while (impl.threads.size() < wanted) {
      const std::size_t number = impl.threads.size();
      impl.threads.emplace_back(&Impl::worker_loop, &impl, name_prefix_ + "-" + std::to_string(number));
    }
  }

  std::size_t next = 0;       // the next item to submit
  std::size_t in_flight = 0;  // submitted and not yet collected
  // Submits the next indexes until limit are outstanding. One added item wakes one worker; more
  // than one wakes them all.
  const auto submit_up_to_limit = [&] {
    std::size_t added = 0;
    {
      std::lock_guard lock(impl.mutex);
      for (; next < count && in_flight < limit; ++next, ++in_flight, ++added) impl.queued.push_back(next);
    }
    if (added == 1) {
      impl.work_ready.notify_one();
    } else if (added > 1) {
      impl.work_ready.notify_all();
    }
  };

  std::exception_ptr error;
  std::vector<Completion> ended;
  submit_up_to_limit();
  while (in_flight > 0) {
    if (!error && tick) {
      try {
        tick();
      } catch (...) {
        error = std::current_exception();
      }
    }
    {
      std::unique_lock lock(impl.mutex);
      // Once an error is recorded, unstarted items are taken back and no longer counted, so the
      // loop waits only for items a worker already popped.
      if (error && !impl.queued.empty()) {
        // Items not started yet end without running once the run has failed.
        in_flight -= impl.queued.size();
        impl.queued.clear();
      }
      if (in_flight == 0) break;
      // Wakes on a completion or after kTickInterval, so tick runs at least every 250 ms even when
      // items are slow; the swap then takes every completion at once.
      impl.item_ended.wait_for(lock, kTickInterval, [&] { return !impl.completions.empty(); });
      ended.swap(impl.completions);
    }
    for (Completion& completion : ended) {
      --in_flight;
      // After the first error, remaining completions are only counted: their results are not
      // consumed, and later item errors are dropped.
      if (error) continue;
      if (completion.error) {
        error = completion.error;
        continue;
      }
      try {
        done(completion.index);
      } catch (...) {
        error = std::current_exception();
      }
    }
    ended.clear();
    if (!error && idle) {
      try {
        idle();
      } catch (...) {
        error = std::current_exception();
      }
    }
    // Submission stops at the first error; the loop continues only to drain the items in flight.
    if (!error) submit_up_to_limit();
  }
  {
    std::lock_guard lock(impl.mutex);
    // The pointer refers to the caller's function, which ends with this call, so it is cleared
    // before returning.
    impl.work = nullptr;
  }
  // The first error is rethrown only after every started item has ended, so no worker is still
  // running the caller's work.
  if (error) std::rethrow_exception(error);
}

}  // namespace corvane::core
