// UTF-8 <-> UTF-16 for the Windows platform files: the program's texts are UTF-8, the system's
// wide calls take UTF-16 (std::filesystem::path(std::string) would decode with the ANSI code
// page instead). Also the error codes of the system's last error and the "\\?\" form of long
// absolute paths. Only the files of platform/windows include this header. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::core::platform::windows {

// Invalid sequences become U+FFFD.
std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

// The path as the wide system calls take it: an absolute path of MAX_PATH characters or more gets
// the "\\?\" prefix (or "\\?\UNC\" for a share), so that it opens whatever its length.
std::wstring system_path(const std::filesystem::path& path);
std::wstring system_path(std::wstring path);

// The calling thread's last system error (GetLastError), and a given one, as error codes whose
// message() is the system's text.
std::error_code last_error();
std::error_code system_error_code(unsigned long error);

}  // namespace corvane::core::platform::windows
