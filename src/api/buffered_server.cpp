#include "api/buffered_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/json_writer.h"
#include "core/logging.h"

// The connection thread waits with epoll(7) and is woken through a pipe; a Windows port needs
// WSAPoll (or I/O completion ports) and a loopback socket pair in their place.

namespace corvane::api {
namespace {

using Clock = std::chrono::steady_clock;

int to_ms(time_t sec, time_t usec) {
  return static_cast<int>(std::clamp<time_t>(sec * 1000 + usec / 1000, 0, INT_MAX));
}

// Waits up to `timeout_ms` until `sock` is ready for `events`: > 0 ready (or closed, or failed,
// which the next read or send reports), 0 time-out, < 0 error.
int wait_socket(socket_t sock, short events, int timeout_ms) {
  pollfd entry{sock, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready >= 0 || errno != EINTR) return ready;
  }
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

// A connection's read buffer, mapped straight from the system: its pages are taken only as bytes
// arrive and all of them go back when the connection ends or is trimmed, whatever the allocator
// would have kept.
class ConnectionBuffer {
 public:
  ConnectionBuffer() {
    void* mapped = ::mmap(nullptr, kConnectionBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(mapped);
  }
  ~ConnectionBuffer() { ::munmap(data_, kConnectionBufferBytes); }
  ConnectionBuffer(const ConnectionBuffer&) = delete;
  ConnectionBuffer& operator=(const ConnectionBuffer&) = delete;
  char* data() const { return data_; }
  // Gives the pages back; the buffer reads as zeros afterwards.
  void trim() { ::madvise(data_, kConnectionBufferBytes, MADV_DONTNEED); }

 private:
  char* data_ = nullptr;
};

// One accepted connection as an httplib::Stream: reads are served from a buffer refilled by one
// receive of up to kConnectionBufferBytes, writes go straight to the socket. Every wait on the
// socket honours the server's read or write time-out, and body waits the minimum rate.
class BufferedSocketStream final : public ConnectionStream {
 public:
  BufferedSocketStream(socket_t sock, int read_timeout_ms, int write_timeout_ms)
      : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}
  ~BufferedSocketStream() override { httplib::detail::close_socket(sock_); }
  BufferedSocketStream(const BufferedSocketStream&) = delete;
  BufferedSocketStream& operator=(const BufferedSocketStream&) = delete;

  bool is_readable() const override {
    if (buffered() > 0) return true;
    // The client may keep us waiting kBodyGrace plus the time its bytes so far were worth.
    const auto allowed = std::chrono::duration_cast<std::chrono::milliseconds>(kBodyGrace).count() +
                         static_cast<long long>(received_ * 1000 / kMinBodyBytesPerSecond) - waited_ms_;
    if (allowed <= 0) return false;
    const auto started = Clock::now();
    const int ready = wait_socket(sock_, POLLIN, static_cast<int>(std::min<long long>(allowed, read_timeout_ms_)));
    waited_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    return ready > 0;
  }

  std::string_view buffered_bytes() const override { return {buffer_.data() + begin_, buffered()}; }
  void consume(std::size_t size) override { begin_ += std::min(size, buffered()); }
  void count_received(std::size_t size) override { received_ += size; }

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
      if (size >= kConnectionBufferBytes) return counted(httplib::detail::read_socket(sock_, ptr, size, 0));
      const auto got = counted(httplib::detail::read_socket(sock_, buffer_.data(), kConnectionBufferBytes, 0));
      if (got <= 0) return got;
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    const auto n = std::min(size, buffered());
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return httplib::detail::send_socket(sock_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

  // Bytes received and not read yet.
  std::size_t buffered() const { return end_ - begin_; }
  bool full() const { return begin_ == 0 && end_ == kConnectionBufferBytes; }

  // Receives what has arrived without waiting (connection thread): > 0 bytes added, 0 the peer
  // closed, < 0 nothing now (errno EAGAIN) or an error.
  ssize_t receive_now() {
    if (end_ == kConnectionBufferBytes && begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == kConnectionBufferBytes) return -1;
    const auto got = ::recv(sock_, buffer_.data() + end_, kConnectionBufferBytes - end_, MSG_DONTWAIT);
    if (got > 0) end_ += static_cast<std::size_t>(got);
    return got;
  }

  // Puts `text` into the buffered bytes at `offset` (from the first unread byte).
  void insert(std::size_t offset, std::string_view text) {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ + text.size() > kConnectionBufferBytes) throw std::length_error("connection buffer full");
    std::memmove(buffer_.data() + offset + text.size(), buffer_.data() + offset, end_ - offset);
    std::memcpy(buffer_.data() + offset, text.data(), text.size());
    end_ += text.size();
  }

  // A request is taken up by a request thread: the body rate is counted from here.
  void start_request() {
    waited_ms_ = 0;
    received_ = buffered();
    closing_ = false;
  }

  // Forgets the buffered bytes and gives the buffer's pages back (an idle or closing connection).
  void drop_buffer() {
    begin_ = end_ = 0;
    buffer_.trim();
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
  ConnectionBuffer buffer_;
  std::size_t begin_ = 0;  // next unread byte of buffer_
  std::size_t end_ = 0;    // end of the received bytes in buffer_
  // Body rate of the current request: bytes received and milliseconds spent waiting for them.
  mutable long long waited_ms_ = 0;
  std::size_t received_ = 0;
};

thread_local ConnectionStream* t_current_stream = nullptr;

std::string refusal_answer(const HeadRefusal& refusal) {
  core::Json body = core::Json::object();
  body["detail"] = refusal.detail;
  const std::string text = core::dump_json(body);
  const char* reason = refusal.status == 413   ? "Payload Too Large"
                       : refusal.status == 414 ? "URI Too Long"
                       : refusal.status == 431 ? "Request Header Fields Too Large"
                       : refusal.status == 411 ? "Length Required"
                                               : "Bad Request";
  return "HTTP/1.1 " + std::to_string(refusal.status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nX-Content-Type-Options: " + kContentTypeOptions + "\r\nX-Frame-Options: " + kFrameOptions +
         "\r\nContent-Security-Policy: " + kContentSecurityPolicy + "\r\nConnection: close\r\n\r\n" + text;
}

std::shared_ptr<spdlog::logger> log() { return core::get_logger("corvane.api.http"); }

}  // namespace

// The connection thread and the request threads of one listening BufferedServer.
class BufferedServer::Connections {
 public:
  using Serve = std::function<bool(BufferedSocketStream&, bool last, bool& connection_closed)>;

  struct Options {
    std::size_t request_threads;
    int read_timeout_ms;
    int write_timeout_ms;
    std::chrono::seconds idle_time;
    std::size_t keep_alive_requests;
    HeadCheck head_check;
    Serve serve;
  };

  explicit Connections(Options options) : options_(std::move(options)) {
    if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    // Every connection holds a descriptor; keep room for the store, the files and the children.
    rlimit files{};
    max_connections_ = kMaxConnections;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
      max_connections_ = std::clamp<std::size_t>(files.rlim_cur > 256 ? files.rlim_cur - 256 : 16, 16, kMaxConnections);
    poller_ = std::thread([this] { poll_loop(); });
    for (std::size_t i = 0; i < options_.request_threads; ++i) workers_.emplace_back([this] { work_loop(); });
  }

  ~Connections() {
    stop();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  // From the accepting thread: a new connection to wait on.
  void adopt(socket_t sock) {
    std::unique_ptr<BufferedSocketStream> stream;
    try {
      stream = std::make_unique<BufferedSocketStream>(sock, options_.read_timeout_ms, options_.write_timeout_ms);
    } catch (const std::exception& e) {
      // No buffer could be had: the connection is refused by closing it.
      log()->warn("connection dropped: {}", e.what());
      httplib::detail::close_socket(sock);
      return;
    }
    hand_to_poller({std::move(stream), Clock::now() + kHeadDeadline, options_.keep_alive_requests, Phase::IDLE});
  }

  // Ends the connection thread (closing what it holds) and, once their requests are answered,
  // the request threads. Idempotent.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake();
    work_ready_.notify_all();
    if (poller_.joinable()) poller_.join();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    std::lock_guard lock(mutex_);
    incoming_.clear();
    work_.clear();
  }

 private:
  enum class Phase { IDLE, HEAD, LINGER };

  struct Connection {
    std::unique_ptr<BufferedSocketStream> stream;
    Clock::time_point deadline;  // of the phase: idle time, head deadline or linger time
    std::size_t requests_left = 0;
    Phase phase = Phase::IDLE;
    int socket = -1;  // while held by the connection thread
  };

  void wake() {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
  }

  // To the connection thread (from the accepting thread or a request thread).
  void hand_to_poller(Connection connection) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // the connection closes here
      incoming_.push_back(std::move(connection));
    }
    wake();
  }

  void poll_loop() {
    const int ready_set = ::epoll_create1(EPOLL_CLOEXEC);
    if (ready_set < 0) {
      log()->error("connection wait set failed: {}", std::strerror(errno));
      return;
    }
    const auto watch = [ready_set](int fd, std::uint64_t key) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = key;
      return ::epoll_ctl(ready_set, EPOLL_CTL_ADD, fd, &event) == 0;
    };
    watch(wake_[0], 0);
    // Held connections by arrival (key 0 is the wake pipe). Only this thread changes the wait set;
    // a connection leaves it before its socket is handed on or closed.
    std::map<std::uint64_t, Connection> held;
    std::uint64_t arrivals = 0;
    const auto release = [&](std::map<std::uint64_t, Connection>::iterator it) {
      ::epoll_ctl(ready_set, EPOLL_CTL_DEL, it->second.socket, nullptr);
      return held.erase(it);
    };
    std::vector<Connection> arrived;
    std::array<epoll_event, 256> events{};
    auto next_sweep = Clock::now();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        arrived.swap(incoming_);
      }
      for (auto& connection : arrived) {
        connection.socket = connection.stream->socket();
        const auto key = ++arrivals;
        if (!watch(connection.socket, key)) continue;  // closes it
        auto it = held.emplace(key, std::move(connection)).first;
        // A connection back from a request thread may hold the next request already.
        if (it->second.stream->buffered() > 0) examine(it->second, Clock::now());
        if (!it->second.stream) release(it);
      }
      arrived.clear();
      make_room(held, release);

      const int ready = ::epoll_wait(ready_set, events.data(), static_cast<int>(events.size()), 100);
      if (ready < 0 && errno != EINTR) {
        log()->error("connection wait failed: {}", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const auto now = Clock::now();
      for (int i = 0; i < ready; ++i) {
        const auto key = events[static_cast<std::size_t>(i)].data.u64;
        if (key == 0) {
          char drain[256];
          while (::read(wake_[0], drain, sizeof drain) > 0) {
          }
          continue;
        }
        const auto it = held.find(key);
        if (it == held.end()) continue;
        on_readable(it->second, now);
        if (!it->second.stream) release(it);
      }
      if (now >= next_sweep) {  // deadlines are seconds long: a look every 100 ms is enough
        next_sweep = now + std::chrono::milliseconds(100);
        for (auto it = held.begin(); it != held.end();) it = now >= it->second.deadline ? release(it) : std::next(it);
      }
    }
    held.clear();  // closes them
    ::close(ready_set);
  }

  // Beyond the limit, connections close oldest first: lingering ones, then idle ones, then those
  // still sending a head.
  template <typename Release>
  void make_room(std::map<std::uint64_t, Connection>& held, const Release& release) {
    const std::size_t busy = busy_.load();
    if (held.size() + busy <= max_connections_) return;
    std::size_t excess = held.size() + busy - max_connections_;
    for (const Phase phase : {Phase::LINGER, Phase::IDLE, Phase::HEAD}) {
      for (auto it = held.begin(); it != held.end() && excess > 0;) {
        if (it->second.phase == phase) {
          it = release(it);
          --excess;
        } else {
          ++it;
        }
      }
    }
  }

  void on_readable(Connection& connection, Clock::time_point now) {
    auto& stream = *connection.stream;
    if (connection.phase == Phase::LINGER) {
      // Read and drop until the client closes or the linger time ends.
      for (;;) {
        const auto got = stream.receive_now();
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          connection.stream.reset();
          return;
        }
        if (got < 0) return;
        stream.drop_buffer();
      }
    }
    const auto got = stream.receive_now();
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && !stream.full())) {
      connection.stream.reset();
      return;
    }
    examine(connection, now);
  }

  // Decides on a connection with bytes buffered: wait for more, refuse, or serve.
  void examine(Connection& connection, Clock::time_point now) {
    auto& stream = *connection.stream;
    if (stream.buffered() == 0) return;
    if (connection.phase == Phase::IDLE) {
      connection.phase = Phase::HEAD;
      connection.deadline = now + kHeadDeadline;
    }
    const auto scan = scan_request_head(stream.buffered_bytes());
    if (scan.state == HeadState::REFUSED) return refuse(connection, scan.refusal, now);
    if (scan.state == HeadState::INCOMPLETE) return;
    const RequestHead& head = scan.head;
    const HeadVerdict verdict = options_.head_check ? options_.head_check(head) : HeadVerdict{};
    if (verdict.refusal) return refuse(connection, *verdict.refusal, now);
    // A small body is received here too, so that a slow one holds no request thread.
    if (!verdict.upload && head.content_length && !head.expect_continue && *head.content_length <= kGatheredBodyBytes &&
        stream.buffered() < head.leading + head.size + *head.content_length)
      return;
    stream.consume(head.leading);
    stream.start_request();
    const bool body_method =
        head.method == "POST" || head.method == "PUT" || head.method == "PATCH" || head.method == "DELETE";
    if (body_method && !head.content_length && !head.chunked) {
      // Without framing a request has no body; the library would read one until the client
      // closes, so it is told so.
      try {
        stream.insert(head.size - 2, "Content-Length: 0\r\n");
      } catch (const std::length_error&) {
        return refuse(connection, {431, "request header fields too large"}, now);
      }
    } else if (head.has_body() && !body_method) {
      // A body the library leaves unread (a GET's) must never be taken for a next request.
      stream.close_after_answer();
    }
    {
      std::lock_guard lock(mutex_);
      work_.push_back(std::move(connection));
      ++busy_;
    }
    work_ready_.notify_one();
    connection.stream.reset();  // moved away; dropped from the held list
  }

  void refuse(Connection& connection, const HeadRefusal& refusal, Clock::time_point now) {
    auto& stream = *connection.stream;
    const std::string answer = refusal_answer(refusal);
    // A fresh connection's send buffer takes a short answer whole.
    [[maybe_unused]] const auto sent =
        ::send(stream.socket(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(stream.socket(), SHUT_WR);
    stream.drop_buffer();
    connection.phase = Phase::LINGER;
    connection.deadline = now + kLingerTime;
  }

  void work_loop() {
    for (;;) {
      Connection connection;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
        if (stopping_) return;
        connection = std::move(work_.front());
        work_.pop_front();
      }
      serve(connection);
      --busy_;
    }
  }

  void serve(Connection& connection) {
    auto& stream = *connection.stream;
    bool closed = false;
    t_current_stream = &stream;
    bool served = false;
    try {
      served = options_.serve(stream, connection.requests_left <= 1, closed);
    } catch (const std::exception& e) {
      log()->error("request failed outside its handler: {}", e.what());
    }
    t_current_stream = nullptr;
    --connection.requests_left;
    const auto now = Clock::now();
    if (!served || closed || stream.closing() || connection.requests_left == 0) {
      ::shutdown(stream.socket(), SHUT_WR);
      stream.drop_buffer();
      connection.phase = Phase::LINGER;
      connection.deadline = now + kLingerTime;
    } else {
      stream.trim_if_empty();
      connection.phase = Phase::IDLE;
      connection.deadline = now + options_.idle_time;
    }
    hand_to_poller(std::move(connection));
  }

  Options options_;
  std::size_t max_connections_ = kMaxConnections;
  int wake_[2] = {-1, -1};
  std::thread poller_;
  std::vector<std::thread> workers_;
  std::atomic<std::size_t> busy_{0};  // connections on request threads or waiting for one
  std::mutex mutex_;                  // guards stopping_, incoming_ and work_
  std::condition_variable work_ready_;
  bool stopping_ = false;
  std::vector<Connection> incoming_;  // to the connection thread
  std::deque<Connection> work_;       // heads complete, waiting for a request thread
};

namespace {

// The accepting loop hands every connection to the queue's enqueue() on its own thread; this one
// passes it on at once to the connection thread, and its shutdown() ends all connections.
class HandOverQueue final : public httplib::TaskQueue {
 public:
  explicit HandOverQueue(std::shared_ptr<BufferedServer::Connections> connections)
      : connections_(std::move(connections)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override;

 private:
  std::shared_ptr<BufferedServer::Connections> connections_;
};

}  // namespace

void HandOverQueue::shutdown() { connections_->stop(); }

ConnectionStream* current_connection_stream() { return t_current_stream; }

BufferedServer::BufferedServer(std::size_t request_threads) : request_threads_(request_threads) {
  set_socket_options([](socket_t sock) {
    // Rebinding a port whose earlier connections linger in TIME_WAIT, never a port in use.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  set_keep_alive_max_count(kKeepAliveRequests);
  // Made when listening starts, after the socket is bound.
  new_task_queue = [this]() -> httplib::TaskQueue* {
    // The library listens with a backlog of 5; a burst of new clients must not be turned away.
    ::listen(svr_sock_, SOMAXCONN);
    connections_ = std::make_shared<Connections>(Connections::Options{
        request_threads_, to_ms(read_timeout_sec_, read_timeout_usec_), to_ms(write_timeout_sec_, write_timeout_usec_),
        std::chrono::seconds(keep_alive_timeout_sec_), keep_alive_max_count_, head_check_,
        [this](BufferedSocketStream& stream, bool last, bool& closed) { return serve(stream, last, closed); }});
    return new HandOverQueue(connections_);
  };
}

BufferedServer::~BufferedServer() {
  if (connections_) connections_->stop();
}

bool BufferedServer::serve(httplib::Stream& stream, bool last, bool& connection_closed) {
  return process_request(stream, last, connection_closed, nullptr);
}

bool BufferedServer::process_and_close_socket(socket_t sock) {
  if (connections_) {
    connections_->adopt(sock);
  } else {
    httplib::detail::close_socket(sock);
  }
  return true;
}

}  // namespace corvane::api
