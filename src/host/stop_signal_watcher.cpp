/*
 * Shares one State between the watcher and its detached thread through a shared_ptr, so the thread
 * can still lock it after the watcher is gone; clearing on_signal under that mutex is what disarms
 * it.
 */
#include "host/stop_signal_watcher.h"

#include <thread>

#include "core/platform/platform.h"

namespace corvane::host {

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> on_signal) : state_(std::make_shared<State>()) {
  state_->on_signal = std::move(on_signal);
  std::thread([state = state_] {
    core::platform::set_current_thread_name("stop-signals");
    const int number = core::platform::wait_stop_signal();
    std::lock_guard<std::mutex> lock(state->mutex);
    // Disarmed: the thread returns without setting `signal` or notifying.
    if (!state->on_signal) return;
    state->on_signal(number);
    state->signal = number;
    state->done.notify_all();
  }).detach();
}

StopSignalWatcher::~StopSignalWatcher() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->on_signal = nullptr;
}

int StopSignalWatcher::wait() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->done.wait(lock, [this] { return state_->signal.has_value(); });
  return *state_->signal;
}

}  // namespace corvane::host
