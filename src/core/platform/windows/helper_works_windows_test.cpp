#include "core/platform/windows/helper_works_windows_test.h"

#include <windows.h>

#include <cstdio>

#include "core/platform/platform.h"
#include "core/platform/windows/isolated_worker.h"
#include "core/platform/windows/instance_lock_windows.h"
#include "core/platform/windows/utf16.h"

namespace corvane::core::platform::windows::testing {
namespace {

// A helper process of these tests runs its work and ends before any test starts, whatever main()
// the test program has (one that runs every test again would start helpers without end).
const bool kHelperRan = [] {
  if (const auto code = run_isolated_worker()) ::ExitProcess(static_cast<UINT>(*code));
  return false;
}();

}  // namespace

const IsolatedWork kSleepWork{"sleep", [](const std::string&) {
                                ::Sleep(30000);
                                return std::string();
                              }};
const IsolatedWork kProbeWork{"probe", [](const std::string&) {
                                return process_env("CORVANE_PROBE").value_or("<unset>");
                              }};
const IsolatedWork kLockWork{"lock", [](const std::string& name) {
                               return std::string(detail::try_instance_mutex(to_utf16(name)) ? "held" : "refused");
                             }};

std::vector<std::string> helper_argv(const IsolatedWork& work) {
  HMODULE module = ::GetModuleHandleW(nullptr);
  char offset[32];
  std::snprintf(offset, sizeof offset, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(work.run)) -
                                                reinterpret_cast<std::uintptr_t>(module)));
  return {to_utf8(executable_path().native()), "--isolated-work", work.name, "-", offset};
}

}  // namespace corvane::core::platform::windows::testing
