// Whole-file reading shared by the program's small-file readers (manifests, reports, the web
// entry page). Thread-safe.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::core {

// The file's bytes. Throws std::system_error whose message reads "<path>: <system text>".
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace corvane::core
