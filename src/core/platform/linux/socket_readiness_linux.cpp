/*
 * Watches many sockets for readability with a level-triggered epoll set and reports each ready
 * socket by the key it was given in watch(). A non-blocking pipe sits in the same set under
 * kWakeKey, so wake() from another thread ends a wait with no keys. wait() drains that pipe so
 * later waits block again. wait_socket() is a separate single-socket poll.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/platform/socket_readiness.h"

namespace corvane::core::platform {
namespace {

// The wake-up pipe's key in the wait set; the owner's keys are passed through as they are.
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

}  // namespace

int wait_socket(std::intptr_t socket, SocketWait what, int timeout_ms) {
  // READ waits for input; any other value waits for room to send.
  pollfd entry{static_cast<int>(socket), static_cast<short>(what == SocketWait::READ ? POLLIN : POLLOUT), 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout_ms);
    // An interrupted poll restarts with the full timeout; 0 means it timed out.
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

SocketReadiness::SocketReadiness() {
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  wait_set_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (wait_set_ < 0 || !watch(wake_[0], kWakeKey)) {
    // Saved before the close() calls can change errno.
    const int error = errno;
    if (wait_set_ >= 0) ::close(wait_set_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    throw std::system_error(error, std::generic_category(), "epoll");
  }
}

SocketReadiness::~SocketReadiness() {
  ::close(wait_set_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

bool SocketReadiness::watch(std::intptr_t socket, std::uint64_t key) {
  epoll_event event{};
  // No EPOLLET: a socket stays reported until its data is read, and a peer's close also counts as
  // readable.
  event.events = EPOLLIN;
  event.data.u64 = key;
  return ::epoll_ctl(wait_set_, EPOLL_CTL_ADD, static_cast<int>(socket), &event) == 0;
}

void SocketReadiness::forget(std::intptr_t socket) {
  ::epoll_ctl(wait_set_, EPOLL_CTL_DEL, static_cast<int>(socket), nullptr);
}

std::error_code SocketReadiness::wait(std::vector<std::uint64_t>& ready, std::chrono::milliseconds timeout) {
  ready.clear();
  // At most 256 ready sockets per call; the rest stay ready and come back in the next wait.
  std::array<epoll_event, 256> events{};
  const int count = ::epoll_wait(wait_set_, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(timeout.count()));
  // An interrupted wait is treated like a wake, with no keys and no error.
  if (count < 0) return errno == EINTR ? std::error_code() : std::error_code(errno, std::generic_category());
  for (int i = 0; i < count; ++i) {
    const auto key = events[static_cast<std::size_t>(i)].data.u64;
    if (key != kWakeKey) {
      ready.push_back(key);
      continue;
    }
    char drain[256];
    // The read end is non-blocking, so the loop stops once the pipe is empty and one wait takes
    // every pending wake.
    while (::read(wake_[0], drain, sizeof drain) > 0) {
    }
  }
  return {};
}

void SocketReadiness::wake() {
  const char byte = 1;
  // When the pipe is full, the write fails without blocking, and a wake is still pending.
  [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
}

}  // namespace corvane::core::platform
