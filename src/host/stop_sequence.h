// The local service's stop sequence, kept apart from what it stops so that its order and its time
// budget hold whatever the parts are. request_stop() is the first half: it tells the queue that
// the application is shutting down (pending tasks end at once), stops the queue consumer without
// waiting for the running task, and tells the HTTP server to exit. It runs at most once, whoever
// calls it first (the window's "closed" event or the stop sequence itself). finish() is the
// second half: the waits for the consumer and the server share one budget, measured from the
// moment finish() begins; what is still running then is abandoned. Then the tasks the stop
// interrupted are finalised and the single-instance lock is released.
// request_stop() and finish() may be called from different threads; finish() runs once.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace corvane::host {

// What the stop sequence drives; an empty member is skipped.
struct ServiceControls {
  std::function<int()> request_shutdown;                       // answers the pending tasks ended
  std::function<void()> stop_consumer;                         // without waiting
  std::function<void()> stop_server;                           // without waiting
  std::function<bool(std::chrono::milliseconds)> wait_consumer;  // true when it ended in time
  std::function<bool(std::chrono::milliseconds)> wait_server;
  std::function<int()> finalize_interrupted;                   // answers the tasks it ended
  std::function<void()> release_instance;
};

// What one stop did, for the log and the tests.
struct StopReport {
  int cancelled_pending = 0;
  int finalized = 0;
  bool consumer_ended = true;
  bool server_ended = true;
};

class StopSequence {
 public:
  // `logger` names the logger of the two shutdown lines.
  StopSequence(ServiceControls controls, std::chrono::milliseconds budget, std::string logger)
      : controls_(std::move(controls)), budget_(budget), logger_(std::move(logger)) {}

  // The first half (see above); later calls do nothing. Answers whether this call ran it.
  bool request_stop();
  // request_stop() if it has not run, then the waits within the budget, the finalisation and the
  // release. Later calls answer the first call's report.
  StopReport finish();

 private:
  ServiceControls controls_;
  std::chrono::milliseconds budget_;
  std::string logger_;
  std::mutex mutex_;  // guards requested_, finished_, report_
  bool requested_ = false;
  bool finished_ = false;
  StopReport report_;
};

}  // namespace corvane::host
