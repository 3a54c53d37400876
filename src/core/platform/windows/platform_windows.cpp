// Windows: the environment through the wide calls (values are UTF-8 here), the per-user folder
// under LOCALAPPDATA, modules through LoadLibraryExW, thread names through SetThreadDescription
// (looked up at run time: older systems lack it).
#include <windows.h>
#include <psapi.h>
#include <shlobj.h>

#include <stdexcept>
#include <thread>

#include "core/platform/platform.h"
#include "core/platform/windows/file_information.h"
#include "core/platform/windows/utf16.h"

namespace corvane::core::platform {
namespace {

// Converting through UTF-16 keeps non-ASCII names intact, such as the Chinese folder names in the
// tests.
std::filesystem::path from_utf8(const std::string& text) { return std::filesystem::path(windows::to_utf16(text)); }

// Returns an empty path on failure. CoTaskMemFree runs even when the call fails, as
// SHGetKnownFolderPath requires, and it accepts a null pointer.
std::filesystem::path known_folder(const KNOWNFOLDERID& id) {
  PWSTR folder = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &folder))) out = folder;
  ::CoTaskMemFree(folder);
  return out;
}

// FOLDERID_Profile, spelled out so that the program needs no uuid library.
constexpr KNOWNFOLDERID kProfileFolder = {0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};

// Tries USERPROFILE when it is set and not empty, then the profile known folder, and finally "C:\"
// as a last resort.
std::filesystem::path home_dir(const EnvLookup& env) {
  if (auto home = env("USERPROFILE"); home && !home->empty()) return from_utf8(*home);
  auto profile = known_folder(kProfileFolder);
  return profile.empty() ? std::filesystem::path(L"C:\\") : profile;
}

// Gives, for example, "C:\no\such\kestrix.dll: " followed by the system's message for the error
// code, which is the prefix the tests check.
std::string module_error_text(const std::string& name, DWORD error) {
  return name + ": " + windows::system_error_code(error).message();
}

// Looks the function up at run time, so the program still loads on systems whose kernel32 lacks
// it; the result is nullptr when the function is missing.
template <typename Function>
Function kernel_function(const char* name) {
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  return kernel != nullptr ? reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)))
                           : nullptr;
}

}  // namespace

// The last error is cleared first because a length of 0 means either a missing variable or an
// empty one: only ERROR_ENVVAR_NOT_FOUND yields nullopt, and anything else yields an empty string.
std::optional<std::string> process_env(const std::string& name) {
  const std::wstring wide = windows::to_utf16(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD length = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (length == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The first call returns the size including the terminating null, and the second returns the
  // length without it. For "值" that is 2 and then 1, so the resize drops the null.
  std::wstring value(length, L'\0');
  length = ::GetEnvironmentVariableW(wide.c_str(), value.data(), length);
  value.resize(length);
  return windows::to_utf8(value);
}

std::filesystem::path per_user_data_dir(const EnvLookup& env, const std::string& app_name) {
  std::filesystem::path base;
  if (auto local = env("LOCALAPPDATA"); local && !local->empty()) {
    base = from_utf8(*local);
  } else {
    base = home_dir(env) / "AppData" / "Local";
  }
  return base / from_utf8(app_name);
}

std::filesystem::path executable_path() {
  std::wstring file(MAX_PATH, L'\0');
  for (;;) {
    // Same doubling as module_file: a truncated path returns the buffer size, so the call is
    // retried with twice the room.
    const DWORD length = ::GetModuleFileNameW(nullptr, file.data(), static_cast<DWORD>(file.size()));
    if (length == 0) return {};
    if (length < file.size()) {
      file.resize(length);
      return std::filesystem::path(file);
    }
    file.resize(file.size() * 2);
  }
}

std::filesystem::path executable_dir() {
  const auto exe = executable_path();
  // Falls back to the current directory when the executable's path cannot be obtained.
  return exe.empty() ? std::filesystem::current_path() : exe.parent_path();
}

std::optional<std::string> file_stamp(const std::filesystem::path& path) {
  windows::FileInformation info;
  if (windows::file_information(windows::system_path(path), true, info)) return std::nullopt;
  // The stamp joins size, seconds and nanoseconds: 4096 bytes with modified_ns 5'250'000'000 gives
  // "4096/5.250000000".
  const std::int64_t seconds = info.modified_ns / 1'000'000'000;
  const std::int64_t nanoseconds = info.modified_ns % 1'000'000'000;
  return std::to_string(info.size) + "/" + std::to_string(seconds) + "." + std::to_string(nanoseconds);
}

unsigned logical_cpu_count() {
  // Counts processors across all processor groups, so machines with more than 64 are counted
  // fully; 0 means failure, and the standard library's count is used instead.
  const DWORD count = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return count > 0 ? count : std::thread::hardware_concurrency();
}

std::string kestrix_module_file_name() { return "kestrix.abi1-win_amd64.dll"; }

std::string kestrix_module_soname() { return "kestrix.dll"; }

void* load_module(const std::string& name_or_path) {
  const std::wstring name = windows::to_utf16(name_or_path);
  // A path: the module's own folder is searched for the modules it needs.
  const bool is_path = name.find_first_of(L"\\/") != std::wstring::npos;
  // LOAD_WITH_ALTERED_SEARCH_PATH makes the loader look for the module's dependencies in the
  // module's own folder.
  const HMODULE module =
      ::LoadLibraryExW(is_path ? windows::system_path(std::filesystem::path(name)).c_str() : name.c_str(), nullptr,
                       is_path ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (module == nullptr) throw std::runtime_error(module_error_text(name_or_path, ::GetLastError()));
  return module;
}

// Returns nullptr when the module has no such symbol, as the test shows with "NoSuchEntryPoint".
void* module_symbol(void* module, const char* symbol) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), symbol));
}

std::optional<std::int64_t> process_bytes_read() {
  IO_COUNTERS counters{};
  if (!::GetProcessIoCounters(::GetCurrentProcess(), &counters)) return std::nullopt;
  // Counts the bytes read by all of the process's read operations, not only file reads.
  return static_cast<std::int64_t>(counters.ReadTransferCount);
}

std::optional<std::int64_t> process_peak_rss_kib() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return std::nullopt;
  // Peak working set in KiB, rounded down: 10'485'760 bytes gives 10240.
  return static_cast<std::int64_t>(counters.PeakWorkingSetSize / 1024);
}

void set_current_thread_name(std::string name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // The function-local static does the lookup once, and its initialization is thread-safe.
  static const auto set_description = kernel_function<SetDescription>("SetThreadDescription");
  if (set_description != nullptr) set_description(::GetCurrentThread(), windows::to_utf16(name).c_str());
}

std::string current_thread_name() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get_description = kernel_function<GetDescription>("GetThreadDescription");
  if (get_description == nullptr) return {};
  PWSTR description = nullptr;
  if (FAILED(get_description(::GetCurrentThread(), &description))) return {};
  std::string name = description != nullptr ? windows::to_utf8(description) : std::string();
  ::LocalFree(description);
  return name;
}

bool lower_current_thread_priority() {
  // Windows gives a new thread normal priority whatever its creator's: this lowers the calling
  // thread only.
  return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) != FALSE;
}

}  // namespace corvane::core::platform
