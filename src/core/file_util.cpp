/*
 * Reads a file in binary mode, 64 KiB at a time, into one string, turning open or read failures
 * into std::system_error named by the path.
 */
#include "core/file_util.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace corvane::core {

std::string read_whole_file(const std::filesystem::path& path) {
  const auto fail = [&path] {
    throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), path.string());
  };
  // errno is cleared so no stale value is reported; if the failing call left it zero, EIO is used.
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.string().c_str(), "rb"), &std::fclose);
  if (!file) fail();
  std::string data;
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    data.append(buffer.data(), n);
    if (n == buffer.size()) continue;
    if (std::ferror(file.get())) fail();
    break;
  }
  return data;
}

}  // namespace corvane::core
