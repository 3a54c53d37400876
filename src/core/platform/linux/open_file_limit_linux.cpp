/*
 * Reports the soft limit on open files, or nothing when getrlimit fails or the limit is unlimited.
 */
#include <sys/resource.h>

#include "core/platform/open_file_limit.h"

namespace corvane::core::platform {

std::optional<std::uint64_t> open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(files.rlim_cur);
}

}  // namespace corvane::core::platform
