// Windows: WSAPoll over the watched sockets and a wake-up socket. Windows has no pipe WSAPoll can
// watch: the wake-up is a connected pair of loopback TCP sockets (made through a listening socket
// that is closed at once), one byte sent on one end making the other readable. The watched
// sockets live in a table of the owner, kept beside the object and found by its number.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "core/platform/socket_readiness.h"
#include "core/platform/windows/winsock.h"

namespace corvane::core::platform {
namespace {

struct Watched {
  std::vector<WSAPOLLFD> entries;  // the wake-up socket first
  std::vector<std::uint64_t> keys;  // keys[i] belongs to entries[i + 1]
};

std::mutex sets_mutex;
std::unordered_map<int, std::unique_ptr<Watched>> sets;  // guarded by sets_mutex
int next_set = 1;  // guarded by sets_mutex

Watched& watched(int set) {
  std::lock_guard lock(sets_mutex);
  return *sets.at(set);
}

std::system_error socket_failure(const char* what) {
  return std::system_error(::WSAGetLastError(), std::system_category(), what);
}

// A connected pair of loopback sockets: [0] is read, [1] is written.
void make_wake_pair(SOCKET pair[2]) {
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) throw socket_failure("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  pair[0] = pair[1] = INVALID_SOCKET;
  const auto fail = [&](const char* what) {
    const auto error = socket_failure(what);
    for (SOCKET s : {listener, pair[0], pair[1]})
      if (s != INVALID_SOCKET) ::closesocket(s);
    throw error;
  };
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(listener, 1) != 0) fail("listen");
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  pair[1] = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (pair[1] == INVALID_SOCKET) fail("socket");
  if (::connect(pair[1], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  pair[0] = ::accept(listener, nullptr, nullptr);
  if (pair[0] == INVALID_SOCKET) fail("accept");
  ::closesocket(listener);
  u_long non_blocking = 1;
  ::ioctlsocket(pair[0], FIONBIO, &non_blocking);
  ::ioctlsocket(pair[1], FIONBIO, &non_blocking);
  BOOL no_delay = TRUE;
  ::setsockopt(pair[1], IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
}

}  // namespace

int wait_socket(std::intptr_t socket, SocketWait what, int timeout_ms) {
  WSAPOLLFD entry{static_cast<SOCKET>(socket), static_cast<SHORT>(what == SocketWait::READ ? POLLRDNORM : POLLWRNORM),
                  0};
  const int ready = ::WSAPoll(&entry, 1, timeout_ms);
  return ready == SOCKET_ERROR ? -1 : ready;
}

SocketReadiness::SocketReadiness() {
  if (!windows::ensure_winsock()) throw std::system_error(WSASYSNOTREADY, std::system_category(), "WSAStartup");
  SOCKET pair[2];
  make_wake_pair(pair);
  // Socket values are kernel handles, which the system keeps within 32 bits.
  wake_[0] = static_cast<int>(pair[0]);
  wake_[1] = static_cast<int>(pair[1]);
  auto set = std::make_unique<Watched>();
  set->entries.push_back({pair[0], POLLRDNORM, 0});
  std::lock_guard lock(sets_mutex);
  wait_set_ = next_set++;
  sets.emplace(wait_set_, std::move(set));
}

SocketReadiness::~SocketReadiness() {
  {
    std::lock_guard lock(sets_mutex);
    sets.erase(wait_set_);
  }
  ::closesocket(static_cast<SOCKET>(wake_[0]));
  ::closesocket(static_cast<SOCKET>(wake_[1]));
}

bool SocketReadiness::watch(std::intptr_t socket, std::uint64_t key) {
  Watched& set = watched(wait_set_);
  const auto s = static_cast<SOCKET>(socket);
  if (s == INVALID_SOCKET) return false;
  if (std::any_of(set.entries.begin(), set.entries.end(), [s](const WSAPOLLFD& e) { return e.fd == s; }))
    return false;  // watched already, as epoll refuses it
  set.entries.push_back({s, POLLRDNORM, 0});
  set.keys.push_back(key);
  return true;
}

void SocketReadiness::forget(std::intptr_t socket) {
  Watched& set = watched(wait_set_);
  const auto s = static_cast<SOCKET>(socket);
  for (std::size_t i = 1; i < set.entries.size(); ++i) {
    if (set.entries[i].fd != s) continue;
    set.entries.erase(set.entries.begin() + static_cast<std::ptrdiff_t>(i));
    set.keys.erase(set.keys.begin() + static_cast<std::ptrdiff_t>(i - 1));
    return;
  }
}

std::error_code SocketReadiness::wait(std::vector<std::uint64_t>& ready, std::chrono::milliseconds timeout) {
  ready.clear();
  Watched& set = watched(wait_set_);
  for (auto& entry : set.entries) entry.revents = 0;
  const int count = ::WSAPoll(set.entries.data(), static_cast<ULONG>(set.entries.size()),
                              static_cast<INT>(std::min<std::int64_t>(timeout.count(), INT_MAX)));
  if (count == SOCKET_ERROR) return {::WSAGetLastError(), std::system_category()};
  if (count == 0) return {};
  if (set.entries[0].revents != 0) {
    char drain[256];
    while (::recv(set.entries[0].fd, drain, sizeof drain, 0) > 0) {
    }
  }
  for (std::size_t i = 1; i < set.entries.size(); ++i)
    if (set.entries[i].revents != 0) ready.push_back(set.keys[i - 1]);
  return {};
}

void SocketReadiness::wake() {
  const char byte = 1;
  ::send(static_cast<SOCKET>(wake_[1]), &byte, 1, 0);  // a full buffer already wakes the owner
}

}  // namespace corvane::core::platform
