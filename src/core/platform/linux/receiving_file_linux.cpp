/*
 * Writes an incoming upload to a new file, moving bytes from a socket into the file through a
 * kernel pipe with splice so they need not pass through user memory. receive() fills the pipe from
 * the socket and records in held_ how much it holds. The code then expects store() or discard()
 * before the next receive(), because receive overwrites held_. When the file system refuses
 * splice, store() reads the pipe into a buffer and writes it with append(). Failures throw
 * std::system_error naming the path.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/platform/receiving_file.h"

namespace corvane::core::platform {
namespace {

// Pipe capacity asked for: one receive moves up to this much. Best effort: the system may cap it
// (fs.pipe-max-size, or the per-user pipe allowance when many uploads run at once).
constexpr int kPipeBytes = 1 << 20;

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

}  // namespace

ReceivingFile::ReceivingFile(const std::filesystem::path& path) : path_(path) {
  // O_EXCL makes creation fail when the path already exists; the mode 0666 is narrowed by the
  // umask.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) fail(errno, "cannot create", path_);
}

ReceivingFile::~ReceivingFile() {
  release_pipe();
  if (fd_ >= 0) ::close(fd_);
}

void ReceivingFile::append(const char* data, std::size_t size) {
  while (size > 0) {
    const auto written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write", path_);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

std::ptrdiff_t ReceivingFile::receive(std::intptr_t socket, std::size_t max_bytes) {
  if (pipe_[0] < 0) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) fail(errno, "cannot make a pipe to receive", path_);
    ::fcntl(pipe_[1], F_SETPIPE_SZ, kPipeBytes);
    const int capacity = ::fcntl(pipe_[1], F_GETPIPE_SZ);
    pipe_bytes_ = static_cast<std::size_t>(capacity > 0 ? capacity : 65536);
  }
  // One splice never asks for more than the pipe can hold: max_bytes of 4 MiB with a 1 MiB pipe
  // moves at most 1 MiB.
  const auto want = std::min(max_bytes, pipe_bytes_);
  for (;;) {
    const auto moved = ::splice(static_cast<int>(socket), nullptr, pipe_[1], nullptr, want, SPLICE_F_MOVE);
    if (moved < 0 && errno == EINTR) continue;
    // Zero (the peer closed) and errors leave held_ as it was and go back to the caller unchanged.
    if (moved > 0) held_ = static_cast<std::size_t>(moved);
    return moved;
  }
}

void ReceivingFile::store() {
  // Partial moves repeat until held_ reaches zero, or until splice is found unsupported and the
  // loop below takes the rest.
  while (held_ > 0 && splice_to_file_) {
    const auto moved = ::splice(pipe_[0], nullptr, fd_, nullptr, held_, SPLICE_F_MOVE);
    if (moved > 0) {
      held_ -= static_cast<std::size_t>(moved);
    } else if (moved < 0 && errno == EINTR) {
      continue;
    } else if (moved < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      splice_to_file_ = false;  // this file system takes written bytes only
    } else {
      fail(moved < 0 ? errno : EIO, "cannot write", path_);
    }
  }
  std::array<char, 65536> buffer;
  while (held_ > 0) {
    const auto got = ::read(pipe_[0], buffer.data(), std::min(held_, buffer.size()));
    if (got < 0 && errno == EINTR) continue;
    // A pipe that gives nothing while it should still hold held_ bytes is reported as EIO.
    if (got <= 0) fail(got < 0 ? errno : EIO, "cannot write", path_);
    append(buffer.data(), static_cast<std::size_t>(got));
    held_ -= static_cast<std::size_t>(got);
  }
}

void ReceivingFile::discard() {
  // A new pipe is cheaper and surer than draining the old one.
  if (held_ > 0) release_pipe();
}

void ReceivingFile::close() {
  release_pipe();
  const int fd = std::exchange(fd_, -1);
  // EINTR from close is not treated as an error, because on Linux the descriptor is released
  // anyway.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) fail(errno, "cannot write", path_);
}

void ReceivingFile::release_pipe() {
  for (int& end : pipe_) {
    if (end >= 0) ::close(std::exchange(end, -1));
  }
  // Bytes in a closed pipe are gone, so the count goes to zero with it; the next receive makes a
  // new pipe.
  held_ = 0;
}

}  // namespace corvane::core::platform
