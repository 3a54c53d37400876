// A cpp-httplib server whose connections read through a large buffer. The library's own socket
// stream receives a request body 4 KiB at a time and waits on the socket before every read, which
// caps a streamed upload far below disk speed; this server serves each accepted connection through
// a stream with a kConnectionBufferBytes read buffer instead, and keeps that stream across the
// requests of a keep-alive connection, so that bytes of a next request already received (a
// pipelined request) are served rather than lost. Everything else (routing, handlers, answers) is
// the library's. The connection loop follows the library's own: at most the keep-alive count of
// requests, each awaited for at most the keep-alive time-out, the server's read and write
// time-outs on every socket wait, and it ends when the server stops.
// Configured and used like httplib::Server; connections are served concurrently on its request
// threads, each stream by one thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <httplib.h>

namespace corvane::api {

// Read buffer of each open connection.
inline constexpr std::size_t kConnectionBufferBytes = std::size_t{256} << 10;

class BufferedServer : public httplib::Server {
 public:
  // The listening socket is bound exclusively: the library's default (SO_REUSEPORT on Linux) lets
  // a second server bind the same port and take a share of its connections.
  BufferedServer();

 private:
  bool process_and_close_socket(socket_t sock) override;
};

// One accepted connection of a BufferedServer: reads are served from its buffer first, then from
// the socket; is_readable() waits at most the server's read time-out.
class ConnectionStream : public httplib::Stream {
 public:
  // Bytes received and not read yet.
  virtual std::string_view buffered_bytes() const = 0;
  // Marks the first `size` of the buffered bytes as read.
  virtual void consume(std::size_t size) = 0;
  // Ends the connection once the current answer is sent: what follows on it (an unread body, for
  // one) is never taken for a next request.
  void close_after_answer() { closing_ = true; }
  bool closing() const { return closing_; }

 private:
  bool closing_ = false;
};

// The connection whose request the calling thread is handling, when that request came through a
// BufferedServer; null anywhere else. A handler may read its request's body straight from it (in
// pieces as large as it likes, or the buffered bytes and then from the socket itself) instead of
// through the library's 4 KiB body reader, as long as it reads exactly the body's Content-Length
// bytes and no more.
ConnectionStream* current_connection_stream();

}  // namespace corvane::api
