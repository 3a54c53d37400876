#include "core/cancellation.h"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(Cancellation, TaskSetShutdownFlagAndCallbacks) {
  auto state = std::make_shared<Cancellations>();
  auto a = state->callback("A");
  auto b = state->callback("B");
  state->clear("never-requested");
  EXPECT_NO_THROW(a());

  state->request("B");
  EXPECT_NO_THROW(a());  // bound to A: B's cancellation does not reach it
  try {
    b();
    FAIL() << "B should be cancelled";
  } catch (const TaskCancellationRequested& e) {
    EXPECT_STREQ(e.what(), "task cancellation requested");
  }
  state->clear("B");
  EXPECT_FALSE(state->is_requested("B"));

  // Another engine's state is its own: nothing requested here reaches it.
  auto other = std::make_shared<Cancellations>();
  state->request("A");
  state->request_shutdown();
  EXPECT_FALSE(other->is_requested("A"));
  EXPECT_FALSE(other->shutdown_requested());
  EXPECT_NO_THROW(other->raise_if_cancelled("A"));

  EXPECT_TRUE(state->shutdown_requested());
  EXPECT_TRUE(state->is_requested("never-seen"));
  EXPECT_THROW(a(), TaskCancellationRequested);

  // A callback keeps its state alive.
  auto kept = other->callback("C");
  other->request("C");
  other.reset();
  EXPECT_THROW(kept(), TaskCancellationRequested);
}

}  // namespace
}  // namespace corvane::core
