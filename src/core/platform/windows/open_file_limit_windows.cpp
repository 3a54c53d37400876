// Windows: handles (files, sockets, pipes) have no per-process limit to speak of (about 16
// million); the C runtime's stdio limit concerns only FILE streams, which the server does not use.
#include "core/platform/open_file_limit.h"

namespace corvane::core::platform {

std::optional<std::uint64_t> open_file_limit() { return std::nullopt; }

}  // namespace corvane::core::platform
