// Linux: an open(2) descriptor; read(2) and pread(2) retried when a signal interrupts them,
// posix_fadvise for the read-ahead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/platform/file_reader.h"

namespace corvane::core::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

FileReader::FileReader(const std::filesystem::path& path) : path_(path) {
  // fail throws with path_ already set, so the exception text names the file.
  handle_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle_ < 0) fail(last_error());
}

FileReader::FileReader(const std::filesystem::path& path, std::error_code& error) noexcept {
  error.clear();
  // Opens before copying the path, so a failed open leaves the reader closed (kClosed) and touches
  // nothing else.
  handle_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle_ < 0) {
    error = last_error();
    handle_ = kClosed;
    return;
  }
  try {
    path_ = path;
  } catch (...) {
    close();
    error = std::make_error_code(std::errc::not_enough_memory);
  }
}

FileReader::~FileReader() { close(); }

// The source is left holding kClosed, so its destructor closes nothing and is_open() on it is
// false.
FileReader::FileReader(FileReader&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  // Without this guard a self-move would close the descriptor and then take kClosed from itself.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
  }
  return *this;
}

void FileReader::close() noexcept {
  if (handle_ != kClosed) ::close(static_cast<int>(std::exchange(handle_, kClosed)));
}

// std::system_error adds ": " and the system's text to what(), giving "<path>: No such file or
// directory".
void FileReader::fail(std::error_code error) const { throw std::system_error(error, path_.string()); }

std::uint64_t FileReader::size() const {
  struct stat status {};
  if (::fstat(static_cast<int>(handle_), &status) != 0) fail(last_error());
  // A negative st_size is answered as 0.
  return status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

bool FileReader::is_directory() const {
  struct stat status {};
  if (::fstat(static_cast<int>(handle_), &status) != 0) fail(last_error());
  return S_ISDIR(status.st_mode);
}

void FileReader::advise_sequential() noexcept {
  ::posix_fadvise(static_cast<int>(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
}

// One successful read(2), which may bring fewer bytes than asked; 0 means the end of the file.
// EINTR is retried, any other error throws.
std::size_t FileReader::read_some(void* buffer, std::size_t count) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), buffer, count);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) fail(last_error());
  }
}

std::size_t FileReader::read(void* buffer, std::size_t count) {
  auto* out = static_cast<char*>(buffer);
  std::size_t filled = 0;
  // Loops until count is filled or the end is met, so it is short only at the end: a 300000-byte
  // file read in 65537-byte chunks gives four full chunks, then 37852 bytes, then 0.
  while (filled < count) {
    const std::size_t got = read_some(out + filled, count - filled);
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

std::size_t FileReader::read_at(std::uint64_t offset, void* buffer, std::size_t count) const {
  std::error_code error;
  // The throwing form runs the error_code form and throws if it set an error.
  const std::size_t got = read_at(offset, buffer, count, error);
  if (error) fail(error);
  return got;
}

std::size_t FileReader::read_at(std::uint64_t offset, void* buffer, std::size_t count,
                                std::error_code& error) const noexcept {
  error.clear();
  auto* out = static_cast<char*>(buffer);
  std::size_t filled = 0;
  while (filled < count) {
    // pread leaves the file offset alone, so read_at does not move read()'s position and can be
    // const.
    const ssize_t got =
        ::pread(static_cast<int>(handle_), out + filled, count - filled, static_cast<off_t>(offset + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = last_error();
      break;
    }
    // An offset at or past the end answers 0 with no error; offset size-5 with count 100 answers
    // 5.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

}  // namespace corvane::core::platform
