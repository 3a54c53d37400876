/*
 * Returns the process ID from getpid, widened to 64 bits.
 */
#include <unistd.h>

#include "core/platform/process_id.h"

namespace corvane::core::platform {

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace corvane::core::platform
