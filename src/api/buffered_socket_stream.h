// One accepted connection of a BufferedServer as an httplib::Stream: reads are served from a
// buffer refilled by one receive of up to kConnectionBufferBytes, writes go straight to the
// socket. Every wait on the socket honours the server's read or write time-out, and body waits the
// minimum rate (buffered_server.h). The connection thread fills the buffer without waiting between
// requests; a request thread reads through it while it serves one. Used by one thread at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <httplib.h>

#include "api/buffered_server.h"
#include "core/platform/page_buffer.h"

namespace corvane::api {

class BufferedSocketStream final : public ConnectionStream {
 public:
  // Takes over `sock`, closed with the stream. Throws std::bad_alloc when no buffer can be had.
  BufferedSocketStream(socket_t sock, int read_timeout_ms, int write_timeout_ms)
      : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms),
        buffer_(kConnectionBufferBytes) {}
  ~BufferedSocketStream() override { httplib::detail::close_socket(sock_); }
  BufferedSocketStream(const BufferedSocketStream&) = delete;
  BufferedSocketStream& operator=(const BufferedSocketStream&) = delete;

  bool is_readable() const override;

  std::string_view buffered_bytes() const override { return {buffer_.data() + begin_, buffered()}; }
  void consume(std::size_t size) override { begin_ += std::min(size, buffered()); }
  void count_received(std::size_t size) override { received_ += size; }

  // As the library's own stream: ready for sending, and the peer has not closed its side.
  bool is_writable() const override;

  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;

  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

  // Bytes received and not read yet.
  std::size_t buffered() const { return end_ - begin_; }
  bool full() const { return begin_ == 0 && end_ == kConnectionBufferBytes; }

  // Receives what has arrived without waiting (connection thread): > 0 bytes added, 0 the peer
  // closed, core::platform::kNothingReceived nothing now (or the buffer is full),
  // core::platform::kReceiveFailed an error.
  std::ptrdiff_t receive_now();

  // Puts `text` into the buffered bytes at `offset` (from the first unread byte); throws
  // std::length_error when the buffer has no room for it.
  void insert(std::size_t offset, std::string_view text);

  // A request is taken up by a request thread: the body rate is counted from here.
  void start_request() {
    waited_ms_ = 0;
    received_ = buffered();
    closing_ = false;
  }

  // Forgets the buffered bytes and gives the buffer's pages back (an idle or closing connection).
  void drop_buffer() {
    begin_ = end_ = 0;
    buffer_.release_pages();
  }
  // Gives the buffer's pages back when nothing is buffered.
  void trim_if_empty() {
    if (buffered() == 0) drop_buffer();
  }

 private:
  ssize_t counted(ssize_t got) {
    if (got > 0) received_ += static_cast<std::size_t>(got);
    return got;
  }

  socket_t sock_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  // The connection's read buffer, from the system's pages: they are taken only as bytes arrive and
  // all of them go back when the connection ends or is trimmed, whatever the allocator would keep.
  core::platform::PageBuffer buffer_;
  std::size_t begin_ = 0;  // next unread byte of buffer_
  std::size_t end_ = 0;    // end of the received bytes in buffer_
  // Body rate of the current request: bytes received and milliseconds spent waiting for them.
  mutable long long waited_ms_ = 0;
  std::size_t received_ = 0;
};

}  // namespace corvane::api
