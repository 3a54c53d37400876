// Windows: standard error read back where it is a disk file (a helper process's, see
// isolated_call_windows.cpp): its size is the mark, and a second handle on the same file
// (ReOpenFile) reads from the mark without moving the writers' position.
#include <windows.h>

#include <algorithm>

#include "core/platform/standard_error_output.h"

namespace corvane::core::platform {
namespace {

HANDLE disk_standard_error() {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK) return nullptr;
  return handle;
}

}  // namespace

std::int64_t standard_error_mark() {
  const HANDLE handle = disk_standard_error();
  LARGE_INTEGER size{};
  if (handle == nullptr || !::GetFileSizeEx(handle, &size)) return -1;
  return size.QuadPart;
}

std::string standard_error_since(std::int64_t mark) {
  if (mark < 0) return {};
  const HANDLE handle = disk_standard_error();
  LARGE_INTEGER size{};
  if (handle == nullptr || !::GetFileSizeEx(handle, &size) || size.QuadPart <= mark) return {};
  std::string out(static_cast<std::size_t>(std::min<std::int64_t>(size.QuadPart - mark, 64 * 1024)), '\0');
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(mark));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(mark) >> 32);
  DWORD got = 0;
  const HANDLE reader =
      ::ReOpenFile(handle, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (reader != INVALID_HANDLE_VALUE) {
    if (!::ReadFile(reader, out.data(), static_cast<DWORD>(out.size()), &got, &at)) got = 0;
    ::CloseHandle(reader);
  } else {
    // A positioned read on the writers' handle moves its file pointer: put it back at the end.
    if (!::ReadFile(handle, out.data(), static_cast<DWORD>(out.size()), &got, &at)) got = 0;
    LARGE_INTEGER zero{};
    ::SetFilePointerEx(handle, zero, nullptr, FILE_END);
  }
  out.resize(got);
  return out;
}

bool standard_error_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace corvane::core::platform
