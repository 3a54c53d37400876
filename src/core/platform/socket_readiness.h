// Waiting for sockets to become ready: one socket at a time (a stream waiting to read or send),
// or many at once (a server's thread that holds every connection between requests). Linux waits
// with poll(2) and epoll(7); a port waits with what its system offers for sockets.
// A SocketReadiness is owned by one thread, which alone calls watch(), forget() and wait();
// wake() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <system_error>
#include <vector>

namespace corvane::core::platform {

enum class SocketWait { READ, SEND };

// Waits up to `timeout_ms` (0: only looks) until `socket` is ready to read or to send: > 0
// ready (or closed, or failed, which the next read or send reports), 0 time-out, < 0 error. An
// interrupted wait is taken up again.
int wait_socket(std::intptr_t socket, SocketWait what, int timeout_ms);

// A set of sockets watched for bytes to read (a peer's close or a failure counts as readable),
// each under a key chosen by the owner.
class SocketReadiness {
 public:
  // Throws std::system_error when the system gives no wait set.
  SocketReadiness();
  ~SocketReadiness();
  SocketReadiness(const SocketReadiness&) = delete;
  SocketReadiness& operator=(const SocketReadiness&) = delete;

  // Watches `socket` under `key`; false when the system refused it (it is not watched then).
  bool watch(std::intptr_t socket, std::uint64_t key);
  // Stops watching `socket`; to be called before the socket is closed or handed to another thread.
  void forget(std::intptr_t socket);

  // Waits up to `timeout` until a watched socket is readable or wake() is called, and puts the
  // keys of the readable sockets into `ready` (emptied first; empty after a time-out, an
  // interruption or a wake-up alone). A failed wait answers its error.
  std::error_code wait(std::vector<std::uint64_t>& ready, std::chrono::milliseconds timeout);

  // Ends the owner's current or next wait early. Thread-safe, never blocks.
  void wake();

 private:
  int wait_set_ = -1;
  int wake_[2] = {-1, -1};  // read and write end of the wake-up pipe
};

}  // namespace corvane::core::platform
