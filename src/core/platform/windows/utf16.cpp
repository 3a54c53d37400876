/*
 * Converts text between UTF-8 and UTF-16 through the system's MultiByteToWideChar and
 * WideCharToMultiByte, each in two passes: the first with no buffer to measure, the second to fill
 * a string of exactly that size. It also rewrites long paths into the "\\?\" form and wraps system
 * error numbers as std::error_code. The functions share no state.
 */
#include "core/platform/windows/utf16.h"

#include <windows.h>

#include <algorithm>
#include <limits>

namespace corvane::core::platform::windows {

std::wstring to_utf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The system calls count in int, so input beyond INT_MAX units is cut there and its tail is not
  // converted.
  const int length = static_cast<int>(std::min<std::size_t>(utf8.size(), std::numeric_limits<int>::max()));
  const int wide = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  // A failed measuring call returns 0, which yields an empty string instead of a negative size.
  std::wstring out(static_cast<std::size_t>(wide > 0 ? wide : 0), L'\0');
  if (wide > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, out.data(), wide);
  return out;
}

std::string to_utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int length = static_cast<int>(std::min<std::size_t>(utf16.size(), std::numeric_limits<int>::max()));
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::wstring system_path(std::wstring path) {
  // Short paths and paths already in the "\\?\" form come back unchanged, slashes included.
  if (path.size() < MAX_PATH || path.rfind(LR"(\\?\)", 0) == 0) return path;
  for (auto& c : path)
    if (c == L'/') c = L'\\';
  // A share such as "\\srv\s\f" becomes "\\?\UNC\srv\s\f": its two leading backslashes are
  // dropped.
  if (path.rfind(LR"(\\)", 0) == 0) return LR"(\\?\UNC\)" + path.substr(2);
  // Only a drive path such as "C:\..." gets the prefix; a long relative or drive-relative path
  // comes back with only its slashes turned.
  const bool drive_absolute = path.size() > 2 && path[1] == L':' && path[2] == L'\\';
  return drive_absolute ? LR"(\\?\)" + path : path;
}

std::wstring system_path(const std::filesystem::path& path) {
  std::wstring native = path.native();
  // A long relative path is first made absolute and lexically normalised, so that the prefix can
  // apply; if that fails, the path is kept as given.
  if (native.size() >= MAX_PATH && !path.is_absolute()) {
    std::error_code ignored;
    const auto absolute = std::filesystem::absolute(path, ignored);
    if (!ignored) native = absolute.lexically_normal().native();
  }
  return system_path(std::move(native));
}

std::error_code system_error_code(unsigned long error) {
  return {static_cast<int>(error), std::system_category()};
}

std::error_code last_error() { return system_error_code(::GetLastError()); }

}  // namespace corvane::core::platform::windows
