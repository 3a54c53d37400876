// Windows: a CreateFileW handle (any sharing, so that a file being written or renamed elsewhere
// still reads; FILE_FLAG_BACKUP_SEMANTICS so that a directory opens) read with ReadFile,
// positioned reads through an OVERLAPPED offset. The sequential hint reopens the file with
// FILE_FLAG_SEQUENTIAL_SCAN at the same position.
#include <windows.h>

#include <limits>
#include <utility>

#include "core/platform/file_reader.h"
#include "core/platform/windows/utf16.h"

namespace corvane::core::platform {
namespace {

// Every share mode, so that a writer, renamer or deleter elsewhere neither blocks this open nor is
// blocked by it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::intptr_t open_file(const std::filesystem::path& path) {
  const HANDLE handle = ::CreateFileW(windows::system_path(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return reinterpret_cast<std::intptr_t>(handle);  // INVALID_HANDLE_VALUE is kClosed (-1)
}

// ReadFile takes a DWORD count, so each call asks for at most 1073741824 bytes; a 3 GiB request is
// read in pieces by the loops of read and read_at.
DWORD chunk(std::size_t count) { return static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30)); }

}  // namespace

// The throwing constructor: a failed open raises std::system_error that carries the path as UTF-8.
FileReader::FileReader(const std::filesystem::path& path) : path_(path) {
  handle_ = open_file(path);
  if (handle_ == kClosed) fail(windows::last_error());
}

// Reports a failed open in `error` and leaves the reader closed; an exception from the path
// conversion or copy is caught, any handle already opened is closed, and not_enough_memory is
// reported.
FileReader::FileReader(const std::filesystem::path& path, std::error_code& error) noexcept {
  error.clear();
  try {
    handle_ = open_file(path);
    if (handle_ == kClosed) {
      error = windows::last_error();
      return;
    }
    path_ = path;
  } catch (...) {
    close();
    error = std::make_error_code(std::errc::not_enough_memory);
  }
}

FileReader::~FileReader() { close(); }

// The moved-from reader is left closed, so its destructor closes nothing.
FileReader::FileReader(FileReader&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    // The current handle is closed before the other's is taken; the self check keeps a self-move
    // from closing the handle it would keep.
    close();
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
  }
  return *this;
}

void FileReader::close() noexcept {
  // Exchanging before CloseHandle leaves handle_ at kClosed, so a second close does nothing.
  if (handle_ != kClosed) ::CloseHandle(as_handle(std::exchange(handle_, kClosed)));
}

void FileReader::fail(std::error_code error) const {
  throw std::system_error(error, windows::to_utf8(path_.native()));
}

std::uint64_t FileReader::size() const {
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(as_handle(handle_), FileStandardInfo, &info, sizeof info))
    fail(windows::last_error());
  // A negative end of file is reported as 0.
  return info.EndOfFile.QuadPart > 0 ? static_cast<std::uint64_t>(info.EndOfFile.QuadPart) : 0;
}

bool FileReader::is_directory() const {
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(as_handle(handle_), FileStandardInfo, &info, sizeof info))
    fail(windows::last_error());
  return info.Directory != FALSE;
}

// The reopened handle has a position of its own, so the current one is read first and set on it;
// the old handle is replaced only after all three steps succeed, and any failure leaves the reader
// as it was.
void FileReader::advise_sequential() noexcept {
  LARGE_INTEGER position{};
  const LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(as_handle(handle_), zero, &position, FILE_CURRENT)) return;
  const HANDLE sequential = ::ReOpenFile(as_handle(handle_), GENERIC_READ, kShareAll, FILE_FLAG_SEQUENTIAL_SCAN);
  if (sequential == INVALID_HANDLE_VALUE) return;
  if (!::SetFilePointerEx(sequential, position, nullptr, FILE_BEGIN)) {
    ::CloseHandle(sequential);
    return;
  }
  ::CloseHandle(as_handle(handle_));
  handle_ = reinterpret_cast<std::intptr_t>(sequential);
}

std::size_t FileReader::read_some(void* buffer, std::size_t count) {
  DWORD got = 0;
  // One call may return fewer bytes than asked; 0 means the end of the file.
  if (!::ReadFile(as_handle(handle_), buffer, chunk(count), &got, nullptr)) fail(windows::last_error());
  return got;
}

std::size_t FileReader::read(void* buffer, std::size_t count) {
  auto* out = static_cast<char*>(buffer);
  std::size_t filled = 0;
  // Repeats until count bytes are read or a read returns 0, so a short result means the file
  // ended.
  while (filled < count) {
    const std::size_t got = read_some(out + filled, count - filled);
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

std::size_t FileReader::read_at(std::uint64_t offset, void* buffer, std::size_t count) const {
  std::error_code error;
  const std::size_t got = read_at(offset, buffer, count, error);
  if (error) fail(error);
  return got;
}

std::size_t FileReader::read_at(std::uint64_t offset, void* buffer, std::size_t count,
                                std::error_code& error) const noexcept {
  error.clear();
  auto* out = static_cast<char*>(buffer);
  std::size_t filled = 0;
  // Each piece gives its file offset through OVERLAPPED; ERROR_HANDLE_EOF ends the loop without an
  // error, so reading past the end returns the bytes found with `error` clear.
  while (filled < count) {
    const std::uint64_t at = offset + filled;
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at);
    // Splits the 64-bit offset: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!::ReadFile(as_handle(handle_), out + filled, chunk(count - filled), &got, &position)) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_HANDLE_EOF) error = windows::system_error_code(code);
      break;
    }
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

}  // namespace corvane::core::platform
