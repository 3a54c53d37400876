/*
 * Thin Linux wrappers over socket calls that take the portable intptr_t handle. They cover sends
 * and receives that either never wait or retry interrupted waits, the address of either end of a
 * connection, and listener setup.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "core/platform/socket_io.h"

namespace corvane::core::platform {

std::ptrdiff_t receive_now(std::intptr_t socket, char* buffer, std::size_t size) {
  // MSG_DONTWAIT makes this one call non-blocking whatever the socket's mode; 0 still means the
  // peer closed.
  const auto got = ::recv(static_cast<int>(socket), buffer, size, MSG_DONTWAIT);
  if (got >= 0) return got;
  return errno == EAGAIN || errno == EWOULDBLOCK ? kNothingReceived : kReceiveFailed;
}

std::ptrdiff_t send_now(std::intptr_t socket, const char* data, std::size_t size) {
  // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE, which
  // would end the process.
  return ::send(static_cast<int>(socket), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}

std::ptrdiff_t send_some(std::intptr_t socket, const char* data, std::size_t size) {
  for (;;) {
    const auto sent = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
    // Only interrupts are retried; a partial send is returned for the caller to continue.
    if (sent >= 0 || errno != EINTR) return sent;
  }
}

void shut_down_sending(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_WR); }

void socket_address(std::intptr_t socket, bool peer, std::string& ip, int& port) {
  const int sock = static_cast<int>(socket);
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  auto* any = reinterpret_cast<sockaddr*>(&addr);
  // On any failure here or below, ip and port keep whatever they held.
  if ((peer ? ::getpeername(sock, any, &length) : ::getsockname(sock, any, &length)) != 0) return;
  int number = 0;
  if (addr.ss_family == AF_INET)
    number = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  else if (addr.ss_family == AF_INET6)
    number = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  else
    return;
  std::array<char, NI_MAXHOST> host{};
  if (::getnameinfo(any, length, host.data(), static_cast<socklen_t>(host.size()), nullptr, 0, NI_NUMERICHOST) != 0)
    return;
  ip = host.data();
  port = number;
}

void allow_address_reuse(std::intptr_t socket) {
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void listen_with_longest_backlog(std::intptr_t socket) { ::listen(static_cast<int>(socket), SOMAXCONN); }

}  // namespace corvane::core::platform
