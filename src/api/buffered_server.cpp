#include "api/buffered_server.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/buffered_socket_stream.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "core/platform/open_file_limit.h"
#include "core/platform/socket_io.h"
#include "core/platform/socket_readiness.h"

namespace corvane::api {
namespace {

using Clock = std::chrono::steady_clock;

int to_ms(time_t sec, time_t usec) {
  return static_cast<int>(std::clamp<time_t>(sec * 1000 + usec / 1000, 0, INT_MAX));
}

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
    // Every connection holds a descriptor; keep room for the store, the files and the children.
    max_connections_ = kMaxConnections;
    if (const auto files = core::platform::open_file_limit())
      max_connections_ = std::clamp<std::size_t>(*files > 256 ? *files - 256 : 16, 16, kMaxConnections);
    poller_ = std::thread([this] { poll_loop(); });
    for (std::size_t i = 0; i < options_.request_threads; ++i) workers_.emplace_back([this] { work_loop(); });
  }

  ~Connections() { stop(); }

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

  void wake() { ready_set_.wake(); }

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
    // Held connections by arrival. Only this thread changes the wait set; a connection leaves it
    // before its socket is handed on or closed.
    std::map<std::uint64_t, Connection> held;
    std::uint64_t arrivals = 0;
    const auto release = [&](std::map<std::uint64_t, Connection>::iterator it) {
      ready_set_.forget(it->second.socket);
      return held.erase(it);
    };
    std::vector<Connection> arrived;
    std::vector<std::uint64_t> ready;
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
        if (!ready_set_.watch(connection.socket, key)) continue;  // closes it
        auto it = held.emplace(key, std::move(connection)).first;
        // A connection back from a request thread may hold the next request already.
        if (it->second.stream->buffered() > 0) examine(it->second, Clock::now());
        if (!it->second.stream) release(it);
      }
      arrived.clear();
      make_room(held, release);

      if (const auto error = ready_set_.wait(ready, std::chrono::milliseconds(100))) {
        log()->error("connection wait failed: {}", error.message());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const auto now = Clock::now();
      for (const auto key : ready) {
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
        if (got == 0 || got == core::platform::kReceiveFailed) {
          connection.stream.reset();
          return;
        }
        if (got < 0) return;
        stream.drop_buffer();
      }
    }
    const auto got = stream.receive_now();
    if (got == 0 || (got == core::platform::kReceiveFailed && !stream.full())) {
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
    [[maybe_unused]] const auto sent = core::platform::send_now(stream.socket(), answer.data(), answer.size());
    core::platform::shut_down_sending(stream.socket());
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
      core::platform::shut_down_sending(stream.socket());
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
  core::platform::SocketReadiness ready_set_;  // the held connections; woken for new arrivals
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
    core::platform::allow_address_reuse(sock);
  });
  set_keep_alive_max_count(kKeepAliveRequests);
  // Made when listening starts, after the socket is bound.
  new_task_queue = [this]() -> httplib::TaskQueue* {
    // The library listens with a backlog of 5; a burst of new clients must not be turned away.
    core::platform::listen_with_longest_backlog(svr_sock_);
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
