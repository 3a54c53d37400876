/*
 * Reads back what this process wrote to standard error since a mark. This works only when standard
 * error is a seekable file; elsewhere lseek answers -1, and standard_error_since then returns an
 * empty string.
 */
#include <unistd.h>

#include <algorithm>

#include "core/platform/standard_error_output.h"

namespace corvane::core::platform {

std::int64_t standard_error_mark() { return ::lseek(STDERR_FILENO, 0, SEEK_END); }

std::string standard_error_since(std::int64_t mark) {
  if (mark < 0) return {};
  const off_t end = ::lseek(STDERR_FILENO, 0, SEEK_END);
  if (end <= mark) return {};
  // At most 64 KiB, starting at the mark: 100 KiB written since then gives only its first 64 KiB.
  std::string out(std::size_t(std::min<off_t>(end - mark, 64 * 1024)), '\0');
  const ssize_t n = ::pread(STDERR_FILENO, out.data(), out.size(), mark);
  out.resize(n > 0 ? std::size_t(n) : 0);
  return out;
}

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

}  // namespace corvane::core::platform
