/*
 * Keeps a mutex-guarded set of cancelled task ids and a shutdown flag. Every change to the set
 * republishes its size in an atomic count while the lock is held, so checks can skip the lock when
 * nothing is cancelled.
 */
#include "core/cancellation.h"

namespace corvane::core {

void Cancellations::request(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  cancelled_.insert(task_id);
  count_.store(cancelled_.size());
}

void Cancellations::clear(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  cancelled_.erase(task_id);
  count_.store(cancelled_.size());
}

void Cancellations::reset() {
  std::lock_guard lock(mutex_);
  cancelled_.clear();
  count_.store(0);
  shutdown_.store(false);
}

bool Cancellations::is_requested(const std::string& task_id) const {
  if (shutdown_.load(std::memory_order_relaxed)) return true;
  // A zero count means the set is empty, so the lock and lookup are skipped; shutdown is tested
  // first and overrides everything.
  if (count_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(mutex_);
  return cancelled_.count(task_id) != 0;
}

void Cancellations::raise_if_cancelled(const std::string& task_id) const {
  if (is_requested(task_id)) throw TaskCancellationRequested();
}

CancellationCallback Cancellations::callback(std::string task_id) const {
  return [self = shared_from_this(), id = std::move(task_id)] { self->raise_if_cancelled(id); };
}

}  // namespace corvane::core
