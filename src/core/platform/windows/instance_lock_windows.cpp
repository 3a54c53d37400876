// Windows: a named mutex, created not owned; when it existed already another copy holds it. The
// handle is closed when the lock ends (or by the system when the process ends, even by a crash).
// A kernel handle's value fits the lock's int (the system keeps them within 32 bits).
#include "core/platform/windows/instance_lock_windows.h"

#include <windows.h>

#include <cstdint>
#include <cwctype>
#include <system_error>

#include "core/platform/platform.h"
#include "core/platform/windows/utf16.h"

namespace corvane::core::platform {
namespace detail {
namespace {

std::wstring folded(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::wstring text = std::filesystem::weakly_canonical(dir, ignored).lexically_normal().native();
  if (ignored) text = dir.lexically_normal().native();
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  for (auto& c : text) c = c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c));
  return text;
}

}  // namespace

std::wstring instance_mutex_name(const std::filesystem::path& dir, const std::filesystem::path& default_dir) {
  const std::wstring folder = folded(dir);
  if (folder == folded(default_dir)) return kSingleInstanceMutex;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the UTF-16 units
  for (const wchar_t c : folder) {
    hash ^= static_cast<std::uint16_t>(c);
    hash *= 1099511628211ull;
  }
  wchar_t suffix[17] = {};
  for (int i = 15; i >= 0; --i, hash >>= 4) suffix[i] = L"0123456789abcdef"[hash & 15];
  return std::wstring(kSingleInstanceMutex) + L"-" + suffix;
}

std::unique_ptr<InstanceLock> try_instance_mutex(const std::wstring& name) {
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  const DWORD error = ::GetLastError();
  if (mutex == nullptr)
    throw std::system_error(windows::system_error_code(error), "cannot lock " + windows::to_utf8(name));
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return nullptr;
  }
  return std::make_unique<InstanceLock>(static_cast<int>(reinterpret_cast<std::intptr_t>(mutex)));
}

}  // namespace detail

InstanceLock::~InstanceLock() {
  if (handle_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle_)));
}

std::unique_ptr<InstanceLock> try_single_instance_lock(const std::filesystem::path& dir) {
  // The default data folder as the settings make it when APP_NAME and APP_DATA_DIR are not given
  // otherwise.
  const auto app_name = process_env("APP_NAME");
  const auto default_dir = per_user_data_dir(process_env, app_name && !app_name->empty() ? *app_name : "corvane");
  return detail::try_instance_mutex(detail::instance_mutex_name(dir, default_dir));
}

}  // namespace corvane::core::platform
