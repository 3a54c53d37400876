/*
 * Shared helpers for the tests: a temporary folder that is removed with its contents, whole-file
 * reads and writes, settings read over a fresh data folder, a manifest JSON builder, and child
 * runs of the corvane binary or other programs. The remaining helpers serve permission and socket
 * tests. One runs work in a forked child as uid and gid 65534, and one scopes root's
 * file-permission bypass off and back on. The socket helpers listen on, connect to and exchange
 * raw bytes with loopback ports.
 */
#include "support/test_support.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/process.h"
#include "core/settings.h"

namespace corvane::testing {

TempDir::TempDir() {
  // mkdtemp rewrites the six X's in place, so after the call the string's buffer holds the name of
  // the folder it created.
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Errors go into `ec` rather than being thrown, since a destructor must not throw; cleanup is best
// effort.
TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions that a test may have removed, so cleanup can descend.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped because permissions() follows them and would otherwise change targets
    // outside the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // Parent folders are created first so tests can write nested paths into a fresh TempDir;
  // create_directories throws on failure.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

// A file that cannot be opened yields no characters, so it reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TestSettings::TestSettings(const std::map<std::string, std::string>& overrides) {
  core::SettingsContext context = core::process_settings_context();
  const auto data = dir_.path().string();
  // Lookups see only the overrides and APP_DATA_DIR, never the real environment, and an override
  // of APP_DATA_DIR wins over the temporary folder. The lambda copies `data` and `overrides`, so
  // it holds no references to the constructor's locals.
  context.env = [data, overrides](const std::string& name) -> std::optional<std::string> {
    if (const auto it = overrides.find(name); it != overrides.end()) return it->second;
    if (name == "APP_DATA_DIR") return data;
    return std::nullopt;
  };
  settings_ = core::read_settings(context);
  // The engine configuration is derived after the settings, so it reflects the overrides.
  engine_ = engine::engine_config_from(settings_);
}

core::Settings process_settings() {
  core::SettingsContext context = core::process_settings_context();
  context.create_folders = false;
  return core::read_settings(context);
}

media::MediaConfig process_media_config() { return media::media_config_from(process_settings()); }

std::string manifest_json(const std::map<std::string, std::string>& overrides, const std::string& metadata_json) {
  // Values are raw JSON text, with strings already carrying their quotes.
  std::map<std::string, std::string> base = {
      {"dataset_id", "\"ds-1\""},
      {"dataset_name", "\"测试数据集\""},
      {"modal_type", "\"text\""},
      {"data_scale", "{\"min\": 0, \"max\": 10}"},
      {"data_scale_unit", "\"MB\""},
      {"file_corruption_tolerance", "0.0"},
      {"data_duplication_tolerance", "0.0"},
  };
  // Overrides replace or add keys, and their values are inserted verbatim, so each must already be
  // valid JSON.
  for (const auto& [k, v] : overrides) base[k] = v;
  std::string fields;
  // std::map iterates in key order, so the fields come out sorted, e.g.
  // "data_duplication_tolerance": 0.0, then "data_scale": {...}, then "data_scale_unit": "MB".
  for (const auto& [k, v] : base) fields += (fields.empty() ? "" : ", ") + ("\"" + k + "\": " + v);
  return "{\"dataset\": {\"base_info\": {" + fields + "}, \"metadata\": " + metadata_json +
         "}, \"security\": {\"public_key\": \"not a key\"}, \"client\": {\"name\": \"platform\", "
         "\"version\": \"2.0\"}}";
}

CommandResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::filesystem::path& working_dir) {
  core::ProcessCommand command;
  command.argv = argv;
  auto environment = core::current_environment();
  // Entries in `env` replace same-named variables inherited from this process.
  for (const auto& [k, v] : env) environment[k] = v;
  command.environment = std::move(environment);
  command.working_dir = working_dir.string();
  const auto outcome = core::run_process(command);
  return {outcome.status_code(), outcome.out, outcome.err};
}

CommandResult run_corvane(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          const std::filesystem::path& working_dir) {
  std::vector<std::string> argv{CORVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env, working_dir);
}

#ifdef KESTRIX_TOOL
CommandResult run_kestrix_tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{KESTRIX_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}
#endif

namespace {

// A port of 0 lets the kernel pick any free port at bind time.
sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

std::optional<std::string> output_as_nobody(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Supplementary groups and the gid are dropped before the uid, because without root the later
    // calls would fail. Exit code 77 marks a failed drop, and the parent answers nullopt so the
    // caller can skip.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    try {
      // The whole output goes out in one write, and a short write exits with 1.
      const std::string text = work();
      ::_exit(::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    } catch (const std::exception& e) {
      const std::string text = std::string("the unprivileged work threw: ") + e.what() + "\n";
      // Errors go to standard error because the pipe carries only the work's output.
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
      ::_exit(2);
    } catch (...) {
      ::_exit(2);
    }
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // This loop ends at end of file, which arrives only once the child's write end closes, since the
  // parent closed its own copy above.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return std::nullopt;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  // Any other exit (1, 2 or a signal) fails the test, but the text read so far is still answered.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged child failed, status " << status;
  return text;
}

// Only the effective set loses CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, so root's reads obey
// permission bits while the permitted set keeps them for the destructor. For example, cap 2 clears
// bit 1<<2 of data[0].
RootReadsChecked::RootReadsChecked() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  std::memcpy(saved_, data, sizeof data);
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
  active_ = ::syscall(SYS_capset, &header, data) == 0;
}

RootReadsChecked::~RootReadsChecked() {
  // Restoring happens only when the capset call succeeded.
  if (!active_) return;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  std::memcpy(data, saved_, sizeof data);
  ::syscall(SYS_capset, &header, data);
}

// The socket is bound to port 0 to learn a free port, then closed, and the port number is
// answered.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("cannot open a socket");
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  const bool found = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!found) throw std::runtime_error("cannot find a free loopback port");
  return ntohs(addr.sin_port);
}

// `port` is in and out: 0 picks a free port, and the chosen one is written back. On any failure
// the socket is closed and -1 is answered.
int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopback_address(port);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_loopback(int port, int receive_wait_s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = loopback_address(port);
  // The receive timeout makes recv give up after `receive_wait_s` seconds of silence instead of
  // blocking forever.
  timeval wait{receive_wait_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// Answers "" when the connection fails. Otherwise it reads until the peer closes or 5 s pass
// without data.
std::string raw_exchange(int port, const std::string& requests) {
  const int fd = connect_loopback(port, 5);
  std::string answer;
  if (fd < 0) return answer;
  for (std::size_t sent = 0; sent < requests.size();) {
    const auto n = ::send(fd, requests.data() + sent, requests.size() - sent, 0);
    // A send error stops sending, but whatever reply has arrived is still read.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

}  // namespace corvane::testing
