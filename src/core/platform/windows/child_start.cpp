/*
 * Starts child processes suspended, with only their standard handles inheritable, puts each into a
 * job that ends it when the job's last handle closes, and records it in a process-wide registry
 * before letting it run. kill_child ends one child; end_registered_children ends every child still
 * registered, by its job or, lacking one, by taskkill on its id. forget_child must take a child
 * out of the registry before its handles are closed, since the registry keeps the job handle for
 * later termination.
 */
#include "core/platform/windows/child_start.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/platform/windows/utf16.h"

namespace corvane::core::platform::windows {
namespace {

// A child as the registry keeps it: its job handle (may be null) and the process id that
// forget_child matches on.
struct Registered {
  HANDLE job;
  DWORD pid;
};

// Locked with a time limit: ending the children at exit must not wait for a thread that stopped
// while holding it.
std::timed_mutex registry_mutex;
std::vector<Registered> registry;  // guarded by registry_mutex

// Null when the job cannot be made or limited; start_child then goes on without a job, and
// kill_child falls back to ending the process alone.
HANDLE new_job(std::uint64_t memory_limit) {
  const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // The memory limit applies to each process in the job, not to the job as a whole; 0 leaves it
  // unlimited.
  if (memory_limit > 0) {
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.ProcessMemoryLimit = static_cast<SIZE_T>(memory_limit);
  }
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    ::CloseHandle(job);
    return nullptr;
  }
  return job;
}

}  // namespace

StartedChild start_child(const ChildStart& start, const std::string& what) {
  const auto fail = [&what](DWORD error) {
    throw std::system_error(system_error_code(error), "cannot start " + what);
  };
  // Each handle is listed once, since standard output and standard error are often the same
  // handle.
  std::vector<HANDLE> inherited;
  for (void* handle : {start.standard_input, start.standard_output, start.standard_error})
    if (handle != nullptr && std::find(inherited.begin(), inherited.end(), handle) == inherited.end())
      inherited.push_back(handle);

  // This first call only reports the size the list needs and fails by design, so its result is not
  // checked.
  SIZE_T attribute_bytes = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_bytes);
  std::vector<char> attribute_memory(attribute_bytes);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_bytes)) fail(::GetLastError());
  // Deletes the attribute list on every way out, including the exceptions fail() throws below.
  struct AttributeList {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeList() { ::DeleteProcThreadAttributeList(list); }
  } owned{attributes};
  if (!inherited.empty() && !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                          inherited.data(), inherited.size() * sizeof(HANDLE),
                                                          nullptr, nullptr))
    fail(::GetLastError());

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = start.standard_input;
  info.StartupInfo.hStdOutput = start.standard_output;
  info.StartupInfo.hStdError = start.standard_error;
  info.lpAttributeList = attributes;
  // Suspended so that the child runs no code before it is in its job and registered; the Unicode
  // flag matches the UTF-16 block from environment_block().
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (start.no_window) flags |= CREATE_NO_WINDOW;
  if (start.new_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
  std::wstring command_line = start.command_line;  // CreateProcessW may write into it
  const std::wstring program = system_path(start.program);
  const std::wstring working_dir = start.working_dir.empty() ? std::wstring() : system_path(start.working_dir);
  PROCESS_INFORMATION process{};
  // Inheritance is switched on only when there are handles to inherit, and then limited to the
  // handle list.
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                        flags, start.environment ? const_cast<wchar_t*>(start.environment->c_str()) : nullptr,
                        working_dir.empty() ? nullptr : working_dir.c_str(), &info.StartupInfo, &process))
    fail(::GetLastError());

  StartedChild child{process.hProcess, new_job(start.memory_limit), process.dwProcessId};
  if (child.job != nullptr && !::AssignProcessToJobObject(child.job, process.hProcess)) {
    // A system without nested jobs, while this process is in a job of its own: the child stays
    // in that job, and is ended on its own.
    ::CloseHandle(child.job);
    child.job = nullptr;
  }
  {
    std::lock_guard lock(registry_mutex);
    // Registered while the child is still suspended, so that end_registered_children can already
    // end it once it runs.
    registry.push_back({child.job, child.pid});
  }
  ::ResumeThread(process.hThread);
  ::CloseHandle(process.hThread);
  return child;
}

void kill_child(const StartedChild& child, unsigned exit_code) {
  // Without a job, or when ending the job fails, only the process itself is ended, not what it
  // started.
  if (child.job == nullptr || !::TerminateJobObject(child.job, exit_code)) ::TerminateProcess(child.process, exit_code);
}

void forget_child(const StartedChild& child) {
  std::lock_guard lock(registry_mutex);
  registry.erase(std::remove_if(registry.begin(), registry.end(),
                                [&child](const Registered& r) { return r.pid == child.pid; }),
                 registry.end());
}

bool end_registered_children() {
  // Waits at most one second for the lock; without it nothing is ended and the answer is false, as
  // if no child were registered.
  std::unique_lock lock(registry_mutex, std::chrono::seconds(1));
  if (!lock.owns_lock()) return false;
  bool any = false;
  for (const Registered& child : registry) {
    any = true;
    if (child.job != nullptr && ::TerminateJobObject(child.job, 1)) continue;
    // No job to end: the process tree by its id, the way the system's own tool does it.
    std::wstring command = L"taskkill /F /T /PID " + std::to_wstring(child.pid);
    STARTUPINFOW info{};
    info.cb = sizeof info;
    PROCESS_INFORMATION process{};
    wchar_t system_folder[MAX_PATH] = {};
    const UINT length = ::GetSystemDirectoryW(system_folder, MAX_PATH);
    // taskkill is taken from the system folder, not looked up along PATH; each run is waited for
    // up to two seconds.
    const std::wstring program = std::wstring(system_folder, length) + L"\\taskkill.exe";
    if (::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                         &info, &process)) {
      ::WaitForSingleObject(process.hProcess, 2000);
      ::CloseHandle(process.hThread);
      ::CloseHandle(process.hProcess);
    }
  }
  return any;
}

// GetModuleHandleW loads nothing; ntdll is mapped into every process, so a null answer means no
// such export check is possible.
bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace corvane::core::platform::windows
