// The one bounded executor behind every worker pool of a task ("file-hash", "text-check",
// "media-check"). `run` hands `count` items to `workers` named threads, keeps at most 2 × workers
// items submitted and unfinished, and hands each finished item's result to `consume` on the
// calling thread, in the order items finish. The calling thread wakes at least every 0.25 s to
// call `tick` (the cancellation check). An exception thrown by an item (or by tick/consume) is
// rethrown on the calling thread once the items already submitted have ended; no further item is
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
           const std::function<void()>& tick);

 private:
  struct Impl;
  // Type-erased core: work(i) runs on a worker and stores its result somewhere the caller owns;
  // done(i) runs on the calling thread after work(i) succeeded.
  void run_erased(std::size_t count, const std::function<void(std::size_t)>& work,
                  const std::function<void(std::size_t)>& done, const std::function<void()>& tick);
  std::string name_prefix_;
  std::size_t workers_;
  Impl* impl_;
};

}  // namespace corvane::core

#include "core/bounded_executor_inl.h"
