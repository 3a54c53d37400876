// Turns a stop request from outside (SIGINT, SIGTERM) into a call: a thread of its own waits for
// the first request (core::platform::wait_stop_signal) and calls `on_signal` with its number, once,
// on that thread; wait() lets another thread block until then. Start it after
// core::platform::block_stop_signals(), so that the request reaches it wherever it lands.
// Destroying the watcher disarms it: a request that comes later calls nothing (its thread, which
// cannot be woken without one, is left behind and ends with the process). Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane::host {

class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(std::function<void(int)> on_signal);
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // Blocks until a request came and `on_signal` has returned; answers the signal number.
  int wait();

 private:
  struct State {
    std::mutex mutex;  // guards on_signal, signal; held while on_signal runs
    std::condition_variable done;
    std::function<void(int)> on_signal;  // empty once disarmed
    std::optional<int> signal;
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvane::host
