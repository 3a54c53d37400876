#include "host/application_host.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.h"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Controls that record each step in order; the consumer's wait uses up all the time it is given.
struct RecordingControls {
  std::vector<std::string> steps;
  std::vector<milliseconds> wait_limits;

  ServiceControls make() {
    ServiceControls c;
    c.request_shutdown = [this] { steps.push_back("request_shutdown"); return 2; };
    c.stop_consumer = [this] { steps.push_back("stop_consumer"); };
    c.stop_server = [this] { steps.push_back("stop_server"); };
    c.wait_consumer = [this](milliseconds left) {
      steps.push_back("wait_consumer");
      wait_limits.push_back(left);
      std::this_thread::sleep_for(left);
      return false;
    };
    c.wait_server = [this](milliseconds left) {
      steps.push_back("wait_server");
      wait_limits.push_back(left);
      return true;
    };
    c.finalize_interrupted = [this] { steps.push_back("finalize"); return 1; };
    c.release_instance = [this] { steps.push_back("release"); };
    return c;
  }
};

TEST(StopSequence, StepsRunInOrderOnceAndShareOneBudget) {
  RecordingControls recorded;
  StopSequence sequence(recorded.make(), 300ms, "test");
  EXPECT_TRUE(sequence.request_stop());   // the window's "closed" event
  EXPECT_FALSE(sequence.request_stop());  // a second request does nothing
  const StopReport report = sequence.finish();
  const StopReport again = sequence.finish();

  EXPECT_EQ(recorded.steps, (std::vector<std::string>{"request_shutdown", "stop_consumer", "stop_server",
                                                       "wait_consumer", "wait_server", "finalize", "release"}));
  ASSERT_EQ(recorded.wait_limits.size(), 2u);
  EXPECT_LE(recorded.wait_limits[0], 300ms);
  EXPECT_GT(recorded.wait_limits[0], 200ms);
  EXPECT_EQ(recorded.wait_limits[1], 0ms);  // the consumer used the budget up: the server gets none
  EXPECT_EQ(report.cancelled_pending, 2);
  EXPECT_EQ(report.finalized, 1);
  EXPECT_FALSE(report.consumer_ended);
  EXPECT_TRUE(report.server_ended);
  EXPECT_EQ(again.finalized, report.finalized);
}

TEST(StopSequence, FinishWithoutARequestRunsTheRequestFirst) {
  RecordingControls recorded;
  ServiceControls controls = recorded.make();
  controls.stop_server = nullptr;  // a host without a server (check)
  controls.wait_server = nullptr;
  StopSequence sequence(std::move(controls), 0ms, "test");
  sequence.finish();
  EXPECT_EQ(recorded.steps,
            (std::vector<std::string>{"request_shutdown", "stop_consumer", "wait_consumer", "finalize", "release"}));
}

TEST(ApplicationHost, ReadinessNeedsASuccessfulAnswerWithinTheBudget) {
  // A listener that accepts connections and never answers: not ready when the budget is spent.
  int port = 0;
  const int listener = testing::listen_loopback(port);
  ASSERT_GE(listener, 0);

  std::promise<void> running;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_http_ready("127.0.0.1", port, 1500ms, running.get_future().share()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);

  // A server thread that has already ended: given up at once, whoever answers on the port.
  std::promise<void> ended;
  ended.set_value();
  EXPECT_FALSE(wait_http_ready("127.0.0.1", port, 30s, ended.get_future().share()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ::close(listener);
}

TEST(ApplicationHost, APortTakenByAnotherProgramIsNotReadyAtOnce) {
  testing::TestSettings settings;
  int port = 0;
  const int listener = testing::listen_loopback(port);
  ASSERT_GE(listener, 0);

  HostOptions options;
  options.port = port;
  options.queue_consumer = false;
  ApplicationHost service(options);
  ASSERT_TRUE(service.acquire_instance());
  try {
    service.start();
    FAIL() << "started on a taken port";
  } catch (const ServiceNotReady& e) {
    EXPECT_EQ(std::string(e.what()), "web service not ready: http://127.0.0.1:" + std::to_string(port));
  }
  service.stop();
  ::close(listener);
}

}  // namespace
}  // namespace corvane::host
