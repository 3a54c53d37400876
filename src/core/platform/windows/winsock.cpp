/*
 * A function-local static runs WSAStartup once; every later call, from any thread, returns that
 * first result.
 */
#include "core/platform/windows/winsock.h"

#include <winsock2.h>

namespace corvane::core::platform::windows {

bool ensure_winsock() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace corvane::core::platform::windows
