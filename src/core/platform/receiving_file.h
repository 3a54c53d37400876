// A new file written front to back from memory or straight from a connected socket. On Linux the
// socket's bytes travel through a pipe with splice(2), so they are never copied through the
// program's memory and an upload reaches the disk at the speed of the page cache; where the file
// system cannot take spliced bytes, they are read out of the pipe and written instead.
// Receiving and storing are two steps, so that the caller can count (and refuse) what arrived
// before any of it reaches the file. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace corvane::core::platform {

class ReceivingFile {
 public:
  // Creates `path`, which must not exist yet; throws std::system_error.
  explicit ReceivingFile(const std::filesystem::path& path);
  // Closes the file (errors ignored) without removing it.
  ~ReceivingFile();
  ReceivingFile(const ReceivingFile&) = delete;
  ReceivingFile& operator=(const ReceivingFile&) = delete;

  // Appends `size` bytes from memory; throws std::system_error.
  void append(const char* data, std::size_t size);

  // Receives at most `max_bytes` from the connected, readable socket `socket` and holds them
  // until store() or discard(); nothing may be held already. Answers how many arrived; 0 when
  // the peer has closed its side; -1 on a receive error. Throws std::system_error when no pipe
  // can be made.
  std::ptrdiff_t receive(std::intptr_t socket, std::size_t max_bytes);
  // Appends the bytes receive() holds; throws std::system_error.
  void store();
  // Drops the bytes receive() holds.
  void discard();

  // Closes the file; throws std::system_error when the system reports a write error on closing.
  void close();

 private:
  void release_pipe();

  std::filesystem::path path_;
  int fd_ = -1;
  int pipe_[2] = {-1, -1};  // read and write end, made at the first receive()
  std::size_t pipe_bytes_ = 0;
  std::size_t held_ = 0;    // bytes in the pipe
  bool splice_to_file_ = true;
};

}  // namespace corvane::core::platform
