// The running program's process id, as the system numbers it: for names that must differ between
// two copies of the program running at once. Thread-safe.
#pragma once

#include <cstdint>

namespace corvane::core::platform {

std::uint64_t current_process_id();

}  // namespace corvane::core::platform
