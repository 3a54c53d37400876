/*
 * Runs the two halves of a stop through whichever controls are set, holding the mutex only around
 * the flags and the report, so no control is ever called with the lock held and a slow control
 * cannot block another thread's request_stop() or finish().
 */
#include "host/stop_sequence.h"

#include <algorithm>

#include "core/logging.h"

namespace corvane::host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

}  // namespace

bool StopSequence::request_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set under the lock before any control runs, so a second caller answers false at
    // once, even while the first is still stopping the consumer and the server.
    if (requested_) return false;
    requested_ = true;
  }
  const int cancelled = controls_.request_shutdown ? controls_.request_shutdown() : 0;
  core::get_logger(logger_)->info("shutdown requested cancelled_pending_tasks={}", cancelled);
  if (controls_.stop_consumer) controls_.stop_consumer();
  if (controls_.stop_server) controls_.stop_server();
  std::lock_guard<std::mutex> lock(mutex_);
  report_.cancelled_pending = cancelled;
  return true;
}

StopReport StopSequence::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return report_;
    finished_ = true;
  }
  request_stop();
  const auto deadline = Clock::now() + budget_;
  // left() is measured again before each wait, so both waits share one deadline: with a 300 ms
  // budget and a consumer wait that uses all of it, the server gets 0 ms, clamped rather than
  // negative.
  const auto left = [&deadline] {
    return std::max(milliseconds::zero(), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  };
  StopReport report;
  if (controls_.wait_consumer) report.consumer_ended = controls_.wait_consumer(left());
  if (controls_.wait_server) report.server_ended = controls_.wait_server(left());
  report.finalized = controls_.finalize_interrupted ? controls_.finalize_interrupted() : 0;
  core::get_logger(logger_)->info("shutdown finalized interrupted_tasks={}", report.finalized);
  if (controls_.release_instance) controls_.release_instance();
  std::lock_guard<std::mutex> lock(mutex_);
  // The count of pending tasks comes from request_stop(), which records it in report_; the local
  // report would otherwise lose it.
  report.cancelled_pending = report_.cancelled_pending;
  report_ = report;
  return report_;
}

}  // namespace corvane::host
