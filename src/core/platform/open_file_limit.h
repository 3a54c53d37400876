// How many files (sockets and pipes included) this process may hold open at once, so that a
// server can keep room for its store, its files and its child processes. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane::core::platform {

// The process's present limit on open files; nullopt when it has none or the system cannot tell.
std::optional<std::uint64_t> open_file_limit();

}  // namespace corvane::core::platform
