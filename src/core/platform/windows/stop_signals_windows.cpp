// Windows: stop requests come as console control events (Ctrl+C, Ctrl+Break, the console window
// closed, the user logging off, the system shutting down), each delivered on a thread the system
// starts. A handler installed with SetConsoleCtrlHandler queues them as SIGINT (Ctrl+C) or
// SIGTERM (the others) for wait_stop_signal(). For the closing events the system ends the process
// once the handler returns: the handler waits there, giving the program time to stop.
// Nothing is blocked per thread on Windows: unblock_stop_signals() has nothing to do.
#include <windows.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>

#include "core/platform/platform.h"

namespace corvane::core::platform {
namespace {

std::mutex requests_mutex;
std::condition_variable requested;
std::deque<int> requests;  // guarded by requests_mutex
std::once_flag handler_installed;

BOOL WINAPI on_console_event(DWORD event) {
  const int number = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
  {
    std::lock_guard lock(requests_mutex);
    requests.push_back(number);
  }
  requested.notify_all();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    ::Sleep(10000);  // the system ends the process sooner (about 5 s): let the program stop meanwhile
  return TRUE;
}

void install_handler() {
  std::call_once(handler_installed, [] { ::SetConsoleCtrlHandler(on_console_event, TRUE); });
}

}  // namespace

void block_stop_signals() { install_handler(); }

void unblock_stop_signals() {}

int wait_stop_signal() {
  install_handler();
  std::unique_lock lock(requests_mutex);
  requested.wait(lock, [] { return !requests.empty(); });
  const int number = requests.front();
  requests.pop_front();
  return number;
}

}  // namespace corvane::core::platform
