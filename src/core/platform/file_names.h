// What this platform refuses as a file name in a folder the program writes into (an upload
// session): on Windows the device names ("CON", "nul.txt", ...), which open a device instead of a
// file; nothing on Linux. Pure; thread-safe.
#pragma once

#include <string_view>

namespace corvane::core::platform {

bool is_reserved_file_name(std::string_view name);

}  // namespace corvane::core::platform
