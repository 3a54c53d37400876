// A cpp-httplib server whose connections wait for their requests without holding a request
// thread, and read through a large buffer.
//
// One connection thread owns every connection that is between requests: a new one, an idle
// keep-alive one, one whose request head is still arriving. It receives without blocking, judges
// each request head (request_head.h) and the server's head check, and hands a connection to the
// request threads only once its head has arrived whole (with its body too when that is small
// enough to sit in the buffer, unless it is an upload's), so a client that sends its head slowly never holds a request
// thread and a new client is answered while hundreds dribble. A refused head is answered with
// its status and `detail` and the connection closed at once; a head not complete within
// kHeadDeadline is closed. After its answer a request thread hands a keep-alive connection back
// (at most kKeepAliveRequests requests, idle at most the keep-alive time-out). Bodies read on a
// request thread must keep arriving at kMinBodyBytesPerSecond on average after a kBodyGrace, or
// the read fails and the connection ends. At most kMaxConnections connections are kept; beyond
// that the oldest idle one is closed. The listen backlog is the system's maximum.
//
// The library's own socket stream receives a body 4 KiB at a time and waits on the socket before
// every read; here each connection reads through a kConnectionBufferBytes buffer kept across its
// requests, so that bytes of a next (pipelined) request already received are served, not lost.
// Routing, handlers and answers are the library's. Configured and used like httplib::Server (set
// the head check before listen()); each connection is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <httplib.h>

#include "api/request_head.h"

namespace corvane::api {

// Read buffer of each open connection (its pages are taken only as bytes arrive).
inline constexpr std::size_t kConnectionBufferBytes = std::size_t{256} << 10;
// A body up to this size is received with its head before a request thread takes the request.
inline constexpr std::size_t kGatheredBodyBytes = std::size_t{64} << 10;
// Time for a whole request head (with a gathered body) from its first byte.
inline constexpr std::chrono::seconds kHeadDeadline{10};
// A body read on a request thread: the waiting for it may exceed the bytes received divided by
// this rate by at most kBodyGrace.
inline constexpr std::size_t kMinBodyBytesPerSecond = 4096;
inline constexpr std::chrono::seconds kBodyGrace{5};
inline constexpr std::size_t kKeepAliveRequests = 1000;
inline constexpr std::size_t kMaxConnections = 4096;
// After a refusal or a last answer, what the client still sends is read and dropped for at most
// this long before the connection is closed, so that its answer is not lost to a reset.
inline constexpr std::chrono::seconds kLingerTime{2};

// Headers that every answer carries, those the server writes itself included: no guessing of a
// body's type from its bytes, and no page of another site may show an answer in a frame. A page
// may take scripts, styles, fonts and connections from this origin only (styles set through the
// CSSOM are not inline styles and stay allowed), images also from data: addresses; no plug-ins,
// no <base> elsewhere, forms sent here only.
inline constexpr const char* kContentTypeOptions = "nosniff";
inline constexpr const char* kFrameOptions = "DENY";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// What the server's routes make of a complete, well-framed request head: a refusal is answered at
// once and its connection closed; an upload's body is read by its handler as it arrives, never
// gathered first.
struct HeadVerdict {
  std::optional<HeadRefusal> refusal;
  bool upload = false;
};
// Called on the connection thread; must be quick and thread-safe.
using HeadCheck = std::function<HeadVerdict(const RequestHead&)>;

class BufferedServer : public httplib::Server {
 public:
  // `request_threads` serve requests whose heads have arrived. The listening socket is bound
  // exclusively: the library's default (SO_REUSEPORT on Linux) lets a second server bind the
  // same port and take a share of its connections.
  explicit BufferedServer(std::size_t request_threads);
  ~BufferedServer() override;

  void set_head_check(HeadCheck check) { head_check_ = std::move(check); }

  class Connections;

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool serve(httplib::Stream& stream, bool last, bool& connection_closed);

  std::size_t request_threads_;
  HeadCheck head_check_;
  std::shared_ptr<Connections> connections_;  // made when listening starts
};

// One connection of a BufferedServer as a request thread sees it: reads are served from its
// buffer first, then from the socket; is_readable() waits at most the server's read time-out and
// never past the minimum body rate.
class ConnectionStream : public httplib::Stream {
 public:
  // Bytes received and not read yet.
  virtual std::string_view buffered_bytes() const = 0;
  // Marks the first `size` of the buffered bytes as read.
  virtual void consume(std::size_t size) = 0;
  // Counts `size` bytes that the caller received from socket() itself.
  virtual void count_received(std::size_t size) = 0;
  // Ends the connection once the current answer is sent: what follows on it (an unread body, for
  // one) is never taken for a next request.
  void close_after_answer() { closing_ = true; }
  bool closing() const { return closing_; }

 protected:
  bool closing_ = false;
};

// The connection whose request the calling thread is handling, when that request came through a
// BufferedServer; null anywhere else. A handler may read its request's body straight from it (in
// pieces as large as it likes, or the buffered bytes and then from the socket itself) instead of
// through the library's 4 KiB body reader, as long as it reads exactly the body's Content-Length
// bytes and no more.
ConnectionStream* current_connection_stream();

}  // namespace corvane::api
