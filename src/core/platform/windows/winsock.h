// Winsock started once for the whole program (WSAStartup 2.2 at the first call; never cleaned up,
// as sockets may be used until the process ends). Only the files of platform/windows include this
// header. Thread-safe.
#pragma once

namespace corvane::core::platform::windows {

// Starts Winsock if it is not started yet; false when it cannot be.
bool ensure_winsock();

}  // namespace corvane::core::platform::windows
