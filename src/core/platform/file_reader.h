// A file opened read-only for reading its bytes: front to back (hashing, parsing) or at any offset
// (decoders). The file is closed when the reader is destroyed. Each failure carries a
// std::error_code whose message() is the system's text for it (ENOENT's "No such file or
// directory" on Linux); the throwing calls throw std::system_error with that code and the path as
// given as its what() prefix ("<path>: <system text>"). The non-throwing forms set the code and
// leave the reader closed or answer what was read before the failure.
// Opening a directory succeeds (its reads fail, EISDIR on Linux); is_directory() tells it first.
// A reader is used by one thread at a time, except read_at(), which several threads may call at
// once on the same reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace corvane::core::platform {

class FileReader {
 public:
  // A closed reader.
  FileReader() = default;
  // Opens `path` for reading; throws std::system_error.
  explicit FileReader(const std::filesystem::path& path);
  // Opens `path` for reading; on failure sets `error` and the reader stays closed.
  FileReader(const std::filesystem::path& path, std::error_code& error) noexcept;
  ~FileReader();
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  bool is_open() const { return handle_ != kClosed; }
  // Closes the file now (errors ignored: nothing was written).
  void close() noexcept;

  // The file's size in bytes as its status tells it now (a file may change while it is read).
  // Throws std::system_error.
  std::uint64_t size() const;
  // Whether the opened file is a directory. Throws std::system_error.
  bool is_directory() const;

  // Tells the system the file is read front to back, so it reads ahead further. Best effort.
  void advise_sequential() noexcept;

  // Reads up to `count` bytes at the current position and moves it on; fewer bytes than asked
  // may come before the end; 0 only at the end of the file. Throws std::system_error.
  std::size_t read_some(void* buffer, std::size_t count);
  // Reads until `count` bytes are read or the file ends; answers the bytes read. Throws
  // std::system_error.
  std::size_t read(void* buffer, std::size_t count);
  // Reads until `count` bytes at `offset` are read or the file ends; answers the bytes read. Where
  // read_some()/read() continue afterwards is not defined, so a reader uses either these or those.
  // Throws std::system_error.
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t count) const;
  // The same; on a failure sets `error` and answers the bytes read before it.
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t count, std::error_code& error) const noexcept;

  // The path the reader was opened with, as given.
  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr std::intptr_t kClosed = -1;

  [[noreturn]] void fail(std::error_code error) const;

  std::intptr_t handle_ = kClosed;  // the system's handle (a descriptor on Linux)
  std::filesystem::path path_;
};

}  // namespace corvane::core::platform
