#include "core/cancellation.h"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(Cancellation, TaskSetShutdownFlagAndCallbacks) {
  reset_cancellation_state();
  auto a = make_cancellation_callback("A");
  auto b = make_cancellation_callback("B");
  clear_task_cancellation("never-requested");
  EXPECT_NO_THROW(a());

  request_task_cancellation("B");
  EXPECT_NO_THROW(a());  // bound to A: B's cancellation does not reach it
  try {
    b();
    FAIL() << "B should be cancelled";
  } catch (const TaskCancellationRequested& e) {
    EXPECT_STREQ(e.what(), "task cancellation requested");
  }
  clear_task_cancellation("B");
  EXPECT_FALSE(is_task_cancellation_requested("B"));

  set_application_shutdown_flag();
  EXPECT_TRUE(application_shutdown_requested());
  EXPECT_TRUE(is_task_cancellation_requested("never-seen"));
  EXPECT_THROW(a(), TaskCancellationRequested);

  reset_cancellation_state();
  EXPECT_FALSE(application_shutdown_requested());
  EXPECT_NO_THROW(a());
  EXPECT_NO_THROW(raise_if_task_cancelled("B"));
}

}  // namespace
}  // namespace corvane::core
