#include "core/cancellation.h"

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace corvane::core {
namespace {

std::atomic<bool> g_shutdown{false};
std::mutex g_cancelled_mutex;  // guards g_cancelled
std::unordered_set<std::string> g_cancelled;
// Size of g_cancelled, read without the lock: checks run per record, and nearly always nothing is
// cancelled.
std::atomic<std::size_t> g_cancelled_count{0};

}  // namespace

void reset_cancellation_state() {
  std::lock_guard lock(g_cancelled_mutex);
  g_cancelled.clear();
  g_cancelled_count.store(0);
  g_shutdown.store(false);
}

void request_task_cancellation(const std::string& task_id) {
  std::lock_guard lock(g_cancelled_mutex);
  g_cancelled.insert(task_id);
  g_cancelled_count.store(g_cancelled.size());
}

void clear_task_cancellation(const std::string& task_id) {
  std::lock_guard lock(g_cancelled_mutex);
  g_cancelled.erase(task_id);
  g_cancelled_count.store(g_cancelled.size());
}

bool is_task_cancellation_requested(const std::string& task_id) {
  if (g_shutdown.load(std::memory_order_relaxed)) return true;
  if (g_cancelled_count.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(g_cancelled_mutex);
  return g_cancelled.count(task_id) != 0;
}

void raise_if_task_cancelled(const std::string& task_id) {
  if (is_task_cancellation_requested(task_id)) throw TaskCancellationRequested();
}

bool application_shutdown_requested() { return g_shutdown.load(); }

void set_application_shutdown_flag() { g_shutdown.store(true); }

CancellationCallback make_cancellation_callback(std::string task_id) {
  return [id = std::move(task_id)] { raise_if_task_cancelled(id); };
}

}  // namespace corvane::core
