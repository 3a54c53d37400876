/*
 * Implements the buffered stream's waits, reads and writes. read() serves what is left in the
 * buffer and refills it with one socket receive only once it is empty, while the connection thread
 * appends with receive_now() without waiting and insert() edits the unread bytes. Unread bytes lie
 * in [begin_, end_), and every receive through read() adds to received_, which together with
 * waited_ms_ bounds how long is_readable() may still wait.
 */
#include "api/buffered_socket_stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/platform/socket_io.h"
#include "core/platform/socket_readiness.h"

namespace corvane::api {

namespace {

using Clock = std::chrono::steady_clock;
using core::platform::SocketWait;
using core::platform::wait_socket;

}  // namespace

bool BufferedSocketStream::is_readable() const {
  if (buffered() > 0) return true;
  // The client may keep us waiting kBodyGrace plus the time its bytes so far were worth.
  const auto allowed = std::chrono::duration_cast<std::chrono::milliseconds>(kBodyGrace).count() +
                       static_cast<long long>(received_ * 1000 / kMinBodyBytesPerSecond) - waited_ms_;
  // For example, with 8192 bytes received and 3000 ms already waited, 5000 + 2000 - 3000 leaves
  // 4000 ms; at zero or below the read fails without waiting.
  if (allowed <= 0) return false;
  const auto started = Clock::now();
  const int ready =
      wait_socket(sock_, SocketWait::READ, static_cast<int>(std::min<long long>(allowed, read_timeout_ms_)));
  // The time actually spent is charged even when the wait times out, so repeated waits use up the
  // allowance.
  waited_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  return ready > 0;
}

bool BufferedSocketStream::is_writable() const {
  if (wait_socket(sock_, SocketWait::SEND, write_timeout_ms_) <= 0) return false;
  // A readable socket whose one-byte peek gets nothing has been closed by the peer, so it is
  // reported as not writable.
  const int readable = wait_socket(sock_, SocketWait::READ, 0);
  if (readable == 0) return true;
  char byte = 0;
  return readable > 0 && httplib::detail::read_socket(sock_, &byte, 1, MSG_PEEK) > 0;
}

ssize_t BufferedSocketStream::read(char* ptr, size_t size) {
  if (buffered() == 0) {
    if (!is_readable()) return -1;
    // A read as large as the buffer goes straight into the caller's memory, skipping a copy.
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

ssize_t BufferedSocketStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  return core::platform::send_some(sock_, ptr, size);
}

void BufferedSocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  core::platform::socket_address(sock_, true, ip, port);
}

void BufferedSocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  core::platform::socket_address(sock_, false, ip, port);
}

std::ptrdiff_t BufferedSocketStream::receive_now() {
  // Compacts only once the tail reaches the buffer's end, so a buffer full from byte zero returns
  // kNothingReceived.
  if (end_ == kConnectionBufferBytes && begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == kConnectionBufferBytes) return core::platform::kNothingReceived;
  const auto got = core::platform::receive_now(sock_, buffer_.data() + end_, kConnectionBufferBytes - end_);
  if (got > 0) end_ += static_cast<std::size_t>(got);
  return got;
}

void BufferedSocketStream::insert(std::size_t offset, std::string_view text) {
  // Compaction puts the first unread byte at index 0, so `offset` becomes an index into buffer_.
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

}  // namespace corvane::api
