#include "api/buffered_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

// The library declares its socket types and its read, send and close helpers; waiting on a
// socket, shutting it down and asking its addresses are the few calls made here directly
// (poll and SHUT_RDWR here, WSAPoll and SD_BOTH on Windows).
#ifndef _WIN32
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace corvane::api {
namespace {

// Slice in which an idle connection waits for its next request, so that a stopping server is
// noticed while a connection is idle.
constexpr int kIdleSliceMs = 10;

int to_ms(time_t sec, time_t usec) {
  return static_cast<int>(std::clamp<time_t>(sec * 1000 + usec / 1000, 0, INT_MAX));
}

// Waits up to `timeout_ms` until `sock` is ready for `events`: > 0 ready (or closed, or failed,
// which the next read or send reports), 0 time-out, < 0 error.
int wait_socket(socket_t sock, short events, int timeout_ms) {
#ifdef _WIN32
  WSAPOLLFD entry{sock, events, 0};
  return WSAPoll(&entry, 1, timeout_ms);
#else
  pollfd entry{sock, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready >= 0 || errno != EINTR) return ready;
  }
#endif
}

void shutdown_both(socket_t sock) {
#ifdef _WIN32
  ::shutdown(sock, SD_BOTH);
#else
  ::shutdown(sock, SHUT_RDWR);
#endif
}

// The numeric address and port of this end (`peer` false) or the other end of `sock`; left as
// they are when the socket cannot tell.
void address_of(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  auto* any = reinterpret_cast<sockaddr*>(&addr);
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

// One accepted connection as an httplib::Stream: reads are served from a buffer refilled by one
// receive of up to kConnectionBufferBytes, writes go straight to the socket. Every wait on the
// socket honours the server's read or write time-out. Used by one request thread.
class BufferedSocketStream final : public ConnectionStream {
 public:
  BufferedSocketStream(socket_t sock, int read_timeout_ms, int write_timeout_ms)
      : sock_(sock),
        read_timeout_ms_(read_timeout_ms),
        write_timeout_ms_(write_timeout_ms),
        buffer_(std::make_unique_for_overwrite<char[]>(kConnectionBufferBytes)) {}

  bool is_readable() const override { return buffered() > 0 || wait_socket(sock_, POLLIN, read_timeout_ms_) > 0; }

  std::string_view buffered_bytes() const override { return {buffer_.get() + begin_, buffered()}; }
  void consume(std::size_t size) override { begin_ += std::min(size, buffered()); }

  // As the library's own stream: ready for sending, and the peer has not closed its side.
  bool is_writable() const override {
    if (wait_socket(sock_, POLLOUT, write_timeout_ms_) <= 0) return false;
    const int readable = wait_socket(sock_, POLLIN, 0);
    if (readable == 0) return true;
    char byte = 0;
    return readable > 0 && httplib::detail::read_socket(sock_, &byte, 1, MSG_PEEK) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (buffered() == 0) {
      if (!is_readable()) return -1;
      if (size >= kConnectionBufferBytes) return httplib::detail::read_socket(sock_, ptr, size, CPPHTTPLIB_RECV_FLAGS);
      const auto received =
          httplib::detail::read_socket(sock_, buffer_.get(), kConnectionBufferBytes, CPPHTTPLIB_RECV_FLAGS);
      if (received <= 0) return received;
      begin_ = 0;
      end_ = static_cast<std::size_t>(received);
    }
    const auto n = std::min(size, buffered());
    std::memcpy(ptr, buffer_.get() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return httplib::detail::send_socket(sock_, ptr, size, CPPHTTPLIB_SEND_FLAGS);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

  // Bytes received and not read yet.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  socket_t sock_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // next unread byte of buffer_
  std::size_t end_ = 0;    // end of the received bytes in buffer_
};

// True once a next request can be read: at once when its bytes are buffered already, else when
// the socket turns readable (or closed, which reading the request then finds) within `budget`.
// False on a socket error, after `budget`, and once the server has stopped (`listener` invalid).
bool await_request(const BufferedSocketStream& stream, const std::atomic<socket_t>& listener,
                   std::chrono::seconds budget) {
  if (listener == INVALID_SOCKET) return false;
  if (stream.buffered() > 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (listener != INVALID_SOCKET) {
    const int ready = wait_socket(stream.socket(), POLLIN, kIdleSliceMs);
    if (ready != 0) return ready > 0;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return false;
}

thread_local ConnectionStream* t_current_stream = nullptr;

}  // namespace

ConnectionStream* current_connection_stream() { return t_current_stream; }

BufferedServer::BufferedServer() {
  set_socket_options([](socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    // Rebinding a port whose earlier connections linger in TIME_WAIT, never a port in use.
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  });
}

bool BufferedServer::process_and_close_socket(socket_t sock) {
  bool served = false;
  {
    BufferedSocketStream stream(sock, to_ms(read_timeout_sec_, read_timeout_usec_),
                                to_ms(write_timeout_sec_, write_timeout_usec_));
    const std::chrono::seconds idle_budget(keep_alive_timeout_sec_);
    for (auto left = keep_alive_max_count_; left > 0 && await_request(stream, svr_sock_, idle_budget); --left) {
      bool connection_closed = false;
      t_current_stream = &stream;
      served = process_request(stream, left == 1, connection_closed, nullptr);
      t_current_stream = nullptr;
      if (!served || connection_closed || stream.closing()) break;
    }
  }
  shutdown_both(sock);
  httplib::detail::close_socket(sock);
  return served;
}

}  // namespace corvane::api
