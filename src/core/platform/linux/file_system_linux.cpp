// Linux: a file system is told by the magic number statfs reports; a named file is checked with
// stat before it is opened (so that opening a device has no effect at all), opened non-blocking,
// and checked again on the opened descriptor before a byte is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/platform/file_system.h"

namespace corvane::core::platform {
namespace {

// The kernel-made file systems a path can reach. devtmpfs is missing on purpose: it reports the
// tmpfs magic, and its regular files are ordinary stored content.
// clang-format off
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 27> kPseudoFileSystems{{
    {0x9fa0, "proc"},
    {0x62656572, "sysfs"},
    {0x1cd1, "devpts"},
    {0x64626720, "debugfs"},
    {0x74726163, "tracefs"},
    {0x27e0eb, "cgroup"},
    {0x63677270, "cgroup2"},
    {0x73636673, "securityfs"},
    {0x62656570, "configfs"},
    {0x6165676c, "pstore"},
    {0xcafe4a11, "bpf"},
    {0xde5e81e4, "efivarfs"},
    {0x65735543, "fusectl"},
    {0x19800202, "mqueue"},
    {0x42494e4d, "binfmt_misc"},
    {0x6e736673, "nsfs"},
    {0xf97cff8c, "selinuxfs"},
    {0x43415d53, "smackfs"},
    {0x5a3c69f0, "apparmorfs"},
    {0x7655821, "resctrl"},
    {0x67596969, "rpc_pipefs"},
    {0xa501fcf5, "functionfs"},
    {0x6c6f6f70, "binder"},
    {0xabba1974, "xenfs"},
    {0x9fa1, "openpromfs"},
    {0x09041934, "anon_inodefs"},
    {0x50494446, "pidfs"},
}};
// clang-format on

std::optional<std::string_view> pseudo_name(const struct statfs& info) {
  const auto type = static_cast<std::uint32_t>(info.f_type);
  const auto found = std::find_if(kPseudoFileSystems.begin(), kPseudoFileSystems.end(),
                                  [type](const auto& known) { return known.first == type; });
  if (found == kPseudoFileSystems.end()) return std::nullopt;
  return found->second;
}

// Closes the descriptor on every exit path.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), path.string());
}

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why) {
  throw FileReadRefused(path.string() + ": " + why);
}

// Refuses what is not a small regular file of stored content; `pseudo` names the file system.
void require_readable(const std::filesystem::path& path, const struct stat& status,
                      const std::optional<std::string_view>& pseudo, std::uint64_t max_bytes) {
  if (S_ISDIR(status.st_mode)) fail(EISDIR, path);
  if (!S_ISREG(status.st_mode)) refuse(path, "not a regular file");
  if (pseudo) refuse(path, "not read: a file of the kernel's " + std::string(*pseudo) + " file system");
  if (static_cast<std::uint64_t>(status.st_size) > max_bytes)
    refuse(path, "file too large: " + std::to_string(status.st_size) + " bytes, at most " +
                     std::to_string(max_bytes) + " are read");
}

}  // namespace

std::optional<std::string_view> pseudo_file_system_of(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) throw std::system_error(errno, std::generic_category(), "fstatfs");
  return pseudo_name(info);
}

std::optional<std::string_view> pseudo_file_system_of(const char* path) {
  struct statfs info {};
  if (::statfs(path, &info) != 0) throw std::system_error(errno, std::generic_category(), path);
  return pseudo_name(info);
}

std::string read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Look before opening: opening a device or a FIFO is refused without touching it.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) fail(errno, path);
  struct statfs named_fs {};
  if (S_ISREG(named.st_mode) && ::statfs(path.c_str(), &named_fs) != 0) fail(errno, path);
  require_readable(path, named, S_ISREG(named.st_mode) ? pseudo_name(named_fs) : std::nullopt, max_bytes);

  // The name may have been pointed elsewhere meanwhile: check what was opened, by its descriptor.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) fail(errno, path);
  struct stat status {};
  struct statfs fs {};
  if (::fstat(file.get(), &status) != 0 || ::fstatfs(file.get(), &fs) != 0) fail(errno, path);
  require_readable(path, status, pseudo_name(fs), max_bytes);
  if (status.st_dev != named.st_dev || status.st_ino != named.st_ino)
    refuse(path, "file changed while opened");

  std::string data;
  data.reserve(static_cast<std::size_t>(status.st_size));
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    // Ask for one byte beyond the limit, so that a file grown past it is noticed.
    const std::uint64_t room = max_bytes - std::min<std::uint64_t>(max_bytes, data.size()) + 1;
    const ssize_t n = ::read(file.get(), buffer.data(),
                             static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), room)));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) refuse(path, "read would wait for data that is not there");
      fail(errno, path);
    }
    if (n == 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(n));
    if (data.size() > max_bytes)
      refuse(path, "file too large: more than " + std::to_string(max_bytes) + " bytes, at most " +
                       std::to_string(max_bytes) + " are read");
  }
  return data;
}

}  // namespace corvane::core::platform
