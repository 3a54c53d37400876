// Retrying a unit of work on a Session when another connection held the store's write lock past
// the lock wait: the task's own state changes must survive a store that is busy for a while
// (another program reading it in a transaction, a long checkpoint), where progress writes may be
// skipped instead. Used on the session's thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "store/task_store.h"

namespace corvane::store {

// Attempts in all; each waits up to kBusyTimeoutMs for the lock.
inline constexpr int kLockAttempts = 3;
// Pause after the n-th locked attempt: n times this.
inline constexpr std::chrono::milliseconds kLockRetryPause{200};

// Runs `write` (one unit of work on `session` that ends with its commit) and, when it fails with
// a lock, rolls the session back, tells `on_retry` the attempt number and the error, pauses, and
// runs it again, kLockAttempts times in all. Another error, or a lock on the last attempt,
// propagates (the session rolled back).
template <typename Write>
void retry_when_locked(Session& session, Write&& write,
                       const std::function<void(int attempt, const DatabaseError& error)>& on_retry = {}) {
  for (int attempt = 1;; ++attempt) {
    try {
      write();
      return;
    } catch (const DatabaseError& e) {
      session.rollback();
      if (!e.is_locked() || attempt >= kLockAttempts) throw;
      if (on_retry) on_retry(attempt, e);
      std::this_thread::sleep_for(kLockRetryPause * attempt);
    } catch (...) {
      session.rollback();
      throw;
    }
  }
}

}  // namespace corvane::store
