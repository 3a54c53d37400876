// Paths as text. A path becomes UTF-8 text (a report, a store row, an API answer, a log line) and
// text becomes a path only through path_to_utf8 and path_from_utf8: std::filesystem::path's own
// string conversions use the ANSI code page on Windows, where "测试.txt" would not survive.
// normalize_path_text gives the normalised form the API stores for a path a client named: one
// kind of separator, repeated separators and "." components removed, no trailing separator.
// Pure functions; thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::core {

// The path named by UTF-8 `text`.
std::filesystem::path path_from_utf8(std::string_view text);
// `path` as UTF-8 text.
std::string path_to_utf8(const std::filesystem::path& path);

// The normalised form by POSIX rules: "/" only; "" becomes ".".
std::string normalize_posix_path_text(std::string_view path);
// The normalised form by Windows rules: "\" and "/" both separate and "\" is written; a drive
// ("C:"), a UNC share ("\\server\share") or a long-path prefix ("\\?\") is kept as the start;
// a drive's root keeps its separator ("C:\"); "" becomes ".".
std::string normalize_windows_path_text(std::string_view path);
// Whether Windows takes the file name `name` for a device ("CON", "nul.txt", "COM1.log", "LPT9",
// "CONIN$", case aside): such a name opens the device, not a file.
bool is_windows_device_name(std::string_view name);

// This platform's normalised form (core/platform/<os>/path_text_<os>.cpp).
std::string normalize_path_text(std::string_view path);

}  // namespace corvane::core
