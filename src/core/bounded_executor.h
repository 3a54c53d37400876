// The one bounded executor behind every worker pool of a task ("file-hash", "text-check",
// "media-check"). `run` hands `count` items to `workers` named threads, keeps at most 2 × workers
// items submitted and unfinished, and hands each finished item's result to `consume` on the
// calling thread, in the order items finish. The calling thread wakes at least every 0.25 s to
// call `tick` (the cancellation check) and, after each wait, `idle` (when given). An exception
// thrown by an item (or by tick/consume/idle) is rethrown on the calling thread once the items already submitted have ended; no further item is
// submitted after it. One executor runs one `run` at a time; `run` is not reentrant.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace corvane::core {

class BoundedExecutor {
 public:
  // Threads are named name_prefix + "-" + index (cut to the system's limit).
  BoundedExecutor(std::string name_prefix, std::size_t workers);
  ~BoundedExecutor();
  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  std::size_t workers() const { return workers_; }

  template <typename Result>
  void run(std::size_t count, const std::function<Result(std::size_t index)>& produce,
           const std::function<void(std::size_t index, Result&& result)>& consume,
           const std::function<void()>& tick, const std::function<void()>& idle = {});

 private:
  struct Impl;
  // Type-erased core: work(i) runs on a worker and stores its result somewhere the caller owns;
  // done(i) runs on the calling thread after work(i) succeeded.
  void run_erased(std::size_t count, const std::function<void(std::size_t)>& work,
                  const std::function<void(std::size_t)>& done, const std::function<void()>& tick,
                  const std::function<void()>& idle);
  std::string name_prefix_;
  std::size_t workers_;
  Impl* impl_;
};

// Runs `count` items the way every pool of a task does. Inline, when `workers` ≤ 1 or there is at
// most one item, and no `idle` callback is given: on the calling thread in item order, `tick`
// before each item, results handed to `consume` in order. Otherwise on a BoundedExecutor named
// `pool_name` with `workers` threads (see BoundedExecutor::run); the pool ends with the call.
// Answers whether the pool was used.
template <typename Result>
bool map_bounded(const std::string& pool_name, std::size_t workers, std::size_t count,
                 const std::function<Result(std::size_t index)>& produce,
                 const std::function<void(std::size_t index, Result&& result)>& consume,
                 const std::function<void()>& tick, const std::function<void()>& idle = {});

}  // namespace corvane::core

#include "core/bounded_executor_inl.h"
