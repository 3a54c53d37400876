// Windows: Winsock has no per-call "don't wait" flag, and a socket's blocking mode cannot be read
// back (the HTTP library's sockets block). A call that must not wait looks first with WSAPoll
// (no time) and then receives, or sends no more than fits a socket buffer. A closed peer is never
// a signal here.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>

#include "core/platform/socket_io.h"
#include "core/platform/windows/winsock.h"

namespace corvane::core::platform {
namespace {

// At most this much goes out by one send_now(): what a socket's send buffer takes at once.
constexpr std::size_t kSendNowBytes = 64 * 1024;

SOCKET as_socket(std::intptr_t socket) { return static_cast<SOCKET>(socket); }

int clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1 << 30)); }

bool ready_now(std::intptr_t socket, SHORT what) {
  WSAPOLLFD entry{as_socket(socket), what, 0};
  return ::WSAPoll(&entry, 1, 0) > 0;
}

}  // namespace

std::ptrdiff_t receive_now(std::intptr_t socket, char* buffer, std::size_t size) {
  if (!ready_now(socket, POLLRDNORM)) return kNothingReceived;
  const int got = ::recv(as_socket(socket), buffer, clamp(size), 0);
  if (got >= 0) return got;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kNothingReceived : kReceiveFailed;
}

std::ptrdiff_t send_now(std::intptr_t socket, const char* data, std::size_t size) {
  if (!ready_now(socket, POLLWRNORM)) {
    ::WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  return ::send(as_socket(socket), data, clamp(std::min(size, kSendNowBytes)), 0);
}

std::ptrdiff_t send_some(std::intptr_t socket, const char* data, std::size_t size) {
  return ::send(as_socket(socket), data, clamp(size), 0);
}

void shut_down_sending(std::intptr_t socket) { ::shutdown(as_socket(socket), SD_SEND); }

void socket_address(std::intptr_t socket, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int length = sizeof addr;
  auto* any = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(as_socket(socket), any, &length) : ::getsockname(as_socket(socket), any, &length)) != 0)
    return;
  int number = 0;
  if (addr.ss_family == AF_INET)
    number = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  else if (addr.ss_family == AF_INET6)
    number = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  else
    return;
  std::array<char, NI_MAXHOST> host{};
  if (::getnameinfo(any, length, host.data(), static_cast<DWORD>(host.size()), nullptr, 0, NI_NUMERICHOST) != 0)
    return;
  ip = host.data();
  port = number;
}

void allow_address_reuse(std::intptr_t socket) {
  // SO_REUSEADDR on Windows would let a second server take a port another one listens on; a
  // listening port's lingering connections never block a new bind there. Exclusive use instead.
  BOOL yes = TRUE;
  ::setsockopt(as_socket(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void listen_with_longest_backlog(std::intptr_t socket) {
  windows::ensure_winsock();
  ::listen(as_socket(socket), SOMAXCONN);
}

}  // namespace corvane::core::platform
