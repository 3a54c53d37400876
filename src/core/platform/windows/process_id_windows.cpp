/*
 * Reports the calling process's id from GetCurrentProcessId, widened to 64 bits.
 */
#include <windows.h>

#include "core/platform/process_id.h"

namespace corvane::core::platform {

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

}  // namespace corvane::core::platform
