/*
 * Linux answers to the platform queries: the user data and executable locations, file stamps, the
 * CPU count, loading modules with dlopen, figures on the process's reads and memory, and thread
 * names and priority. The functions share no state. Failure gives an empty value or false, or is
 * ignored, except in load_module, which throws.
 */
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <pwd.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/platform/platform.h"

namespace corvane::core::platform {
namespace {

std::filesystem::path home_dir(const EnvLookup& env) {
  // A set, non-empty HOME wins. Otherwise the password database entry is used, and "/" when
  // neither is known.
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return std::filesystem::path("/");
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path per_user_data_dir(const EnvLookup& env, const std::string& app_name) {
#ifdef __APPLE__
  return home_dir(env) / "Library" / "Application Support" / app_name;
#else
  std::filesystem::path base;
  // With XDG_STATE_HOME unset and HOME=/home/u, the app "x" maps to /home/u/.local/state/x.
  if (auto state = env("XDG_STATE_HOME"); state && !state->empty()) {
    base = *state;
  } else {
    base = home_dir(env) / ".local" / "state";
  }
  return base / app_name;
#endif
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The path is empty when /proc/self/exe cannot be read, and executable_dir then falls back to
  // the working directory.
  return ec ? std::filesystem::path() : exe;
}

std::filesystem::path executable_dir() {
  const auto exe = executable_path();
  return exe.empty() ? std::filesystem::current_path() : exe.parent_path();
}

std::optional<std::string> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The stamp is "size/seconds.nanoseconds". The nanoseconds are not zero-padded, so the text is
  // fit for equality checks, not for ordering.
  return std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// hardware_concurrency answers 0 when the count is unknown.
unsigned logical_cpu_count() { return std::thread::hardware_concurrency(); }

std::string kestrix_module_file_name() {
#if defined(__x86_64__)
  return "kestrix.abi1-x86_64-linux.so";
#elif defined(__aarch64__)
  return "kestrix.abi1-aarch64-linux.so";
#else
  return "kestrix.abi1-linux.so";
#endif
}

std::string kestrix_module_soname() { return "libkestrix.so.1"; }

void* load_module(const std::string& name_or_path) {
  // This clears any stale error, so the dlerror after a failed dlopen reports this call.
  dlerror();
  // RTLD_NOW resolves every symbol at load time, so a missing symbol fails here and not at its
  // first call. RTLD_LOCAL keeps the module's symbols out of other libraries' lookups.
  void* handle = dlopen(name_or_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = dlerror();
    throw std::runtime_error(err != nullptr ? err : name_or_path + ": cannot be loaded");
  }
  return handle;
}

std::optional<std::int64_t> process_bytes_read() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  // /proc/self/io holds "key: value" pairs. Input that cannot be parsed ends the loop with
  // nullopt.
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return std::nullopt;
}

std::optional<std::int64_t> process_peak_rss_kib() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  // On Linux, ru_maxrss is counted in kibibytes.
  return usage.ru_maxrss;
}

void* module_symbol(void* module, const char* symbol) { return dlsym(module, symbol); }

void set_current_thread_name(std::string name) {
  constexpr std::size_t kThreadNameMax = 15;  // Linux limit without the terminating NUL
  // A longer name makes pthread_setname_np fail, so the name is cut instead; the call's result is
  // ignored.
  if (name.size() > kThreadNameMax) name.resize(kThreadNameMax);
  pthread_setname_np(pthread_self(), name.c_str());
}

std::string current_thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

bool lower_current_thread_priority() {
  // On Linux the nice value belongs to the thread (its kernel task id) and is copied to threads it
  // creates.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  // -1 is a valid nice value, so only errno, cleared above, tells a failure apart.
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return false;
  // Adds 5 and stops at 19, the weakest nice value: 0 becomes 5, and 17 becomes 19.
  return ::setpriority(PRIO_PROCESS, tid, std::min(current + 5, 19)) == 0;
}

}  // namespace corvane::core::platform
