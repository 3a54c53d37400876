// The socket calls of the program's HTTP connections that the HTTP library leaves to its caller:
// receiving without waiting, sending without the process being signalled by a closed peer,
// ending one direction, the addresses of both ends, and the listening socket's options. Every
// function is thread-safe; a socket itself is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::core::platform {

// receive_now() found nothing to take yet, or failed.
inline constexpr std::ptrdiff_t kNothingReceived = -1;
inline constexpr std::ptrdiff_t kReceiveFailed = -2;

// Receives what has arrived on `socket`, at most `size` bytes, without waiting: the bytes
// received (> 0); 0 when the peer has closed its side; kNothingReceived when nothing has arrived;
// kReceiveFailed on an error.
std::ptrdiff_t receive_now(std::intptr_t socket, char* buffer, std::size_t size);

// Sends as much of `size` bytes as the socket's send buffer takes now, without waiting: the bytes
// sent, or < 0 on an error.
std::ptrdiff_t send_now(std::intptr_t socket, const char* data, std::size_t size);

// Sends up to `size` bytes, waiting until the socket takes some: the bytes sent, or < 0 on an
// error (a peer that has gone away is an error, never a signal to the process).
std::ptrdiff_t send_some(std::intptr_t socket, const char* data, std::size_t size);

// Tells the peer that nothing more will be sent; what it still sends can be read.
void shut_down_sending(std::intptr_t socket);

// The numeric address and port of this end (`peer` false) or the other end of `socket`; `ip` and
// `port` are left as they are when the socket cannot tell.
void socket_address(std::intptr_t socket, bool peer, std::string& ip, int& port);

// Lets a listening socket be bound to a port whose earlier connections linger after their end;
// never to a port another socket listens on. Best effort.
void allow_address_reuse(std::intptr_t socket);

// Makes the bound socket listen with the system's longest queue of connections not yet accepted.
// Best effort.
void listen_with_longest_backlog(std::intptr_t socket);

}  // namespace corvane::core::platform
