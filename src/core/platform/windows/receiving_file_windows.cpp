// Windows: no splice. A receive reads the socket's bytes into memory and writes them at the end
// of the file without counting them as stored: store() keeps them, discard() cuts the file back
// to what was stored. The file is a CreateFileW handle (CREATE_NEW), kept in the object's
// descriptor field (a kernel handle's value fits an int).
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "core/platform/receiving_file.h"
#include "core/platform/windows/utf16.h"

namespace corvane::core::platform {
namespace {

// One receive moves up to this much.
constexpr std::size_t kReceiveBytes = std::size_t{1} << 20;

HANDLE as_handle(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

[[noreturn]] void fail(std::error_code error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, what + " " + windows::to_utf8(path.native()));
}

void write_all(HANDLE file, const char* data, std::size_t size, const std::filesystem::path& path) {
  while (size > 0) {
    DWORD written = 0;
    if (!::WriteFile(file, data, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &written, nullptr))
      fail(windows::last_error(), "cannot write", path);
    data += written;
    size -= written;
  }
}

}  // namespace

ReceivingFile::ReceivingFile(const std::filesystem::path& path) : path_(path) {
  const HANDLE file = ::CreateFileW(windows::system_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail(windows::last_error(), "cannot create", path_);
  fd_ = static_cast<int>(reinterpret_cast<std::intptr_t>(file));
}

ReceivingFile::~ReceivingFile() {
  if (fd_ != -1) ::CloseHandle(as_handle(fd_));
}

void ReceivingFile::append(const char* data, std::size_t size) { write_all(as_handle(fd_), data, size, path_); }

std::ptrdiff_t ReceivingFile::receive(std::intptr_t socket, std::size_t max_bytes) {
  static thread_local std::vector<char> buffer(kReceiveBytes);
  const int want = static_cast<int>(std::min(max_bytes, kReceiveBytes));
  const int got = ::recv(static_cast<SOCKET>(socket), buffer.data(), want, 0);
  if (got <= 0) return got < 0 ? -1 : 0;
  write_all(as_handle(fd_), buffer.data(), static_cast<std::size_t>(got), path_);
  held_ = static_cast<std::size_t>(got);
  return got;
}

void ReceivingFile::store() { held_ = 0; }

void ReceivingFile::discard() {
  if (held_ == 0) return;
  LARGE_INTEGER back{};
  back.QuadPart = -static_cast<LONGLONG>(held_);
  held_ = 0;
  if (!::SetFilePointerEx(as_handle(fd_), back, nullptr, FILE_CURRENT) || !::SetEndOfFile(as_handle(fd_)))
    fail(windows::last_error(), "cannot write", path_);
}

void ReceivingFile::close() {
  held_ = 0;
  const int fd = std::exchange(fd_, -1);
  if (fd == -1) return;
  if (!::CloseHandle(as_handle(fd))) fail(windows::last_error(), "cannot write", path_);
}

void ReceivingFile::release_pipe() { held_ = 0; }

}  // namespace corvane::core::platform
