// Windows: the work runs in a helper process of this program (isolated_worker.h) started in a
// kill-on-close job that also caps its committed memory (JOB_OBJECT_LIMIT_PROCESS_MEMORY: the
// budget plus what a freshly started program needs). The request, the answer and the helper's
// standard error travel through temporary files that the system removes when their last handle
// closes; the parent waits for the helper's end in quarter-second steps, asking `cancel` between.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "core/platform/isolated_call.h"
#include "core/platform/windows/child_start.h"
#include "core/platform/windows/command_line.h"
#include "core/platform/windows/isolated_worker.h"
#include "core/platform/windows/utf16.h"

namespace corvane::core::platform {
namespace {

// The option that marks a helper's command line; run_isolated_worker() acts only when it is the
// first argument and exactly three arguments follow it.
constexpr wchar_t kWorkerOption[] = L"--isolated-work";
// Committed memory a freshly started program needs before the work asks for any.
constexpr std::uint64_t kStartMemory = std::uint64_t{128} << 20;
// Exit code given to a helper that is killed on timeout or when `cancel` throws; the outcome
// reports a timeout through its flags, not through this number.
constexpr unsigned kKilledCode = 128 + 9;

// Owns one handle of a temporary file that carries the request, the answer or the helper's
// standard error. Because the handle is inheritable, the helper can use it as a standard stream.
// Delete-on-close removes the file once the parent and the helper have both closed their handles,
// so an early return needs no cleanup.
class TempFile {
 public:
  // A new temporary file, removed when its last handle closes; inheritable when `inherit`.
  explicit TempFile(bool inherit) {
    wchar_t folder[MAX_PATH + 1] = {};
    wchar_t name[MAX_PATH + 1] = {};
    // On failure `handle_` stays invalid and ok() reports false; run_isolated checks ok() before
    // it uses the file.
    if (::GetTempPathW(MAX_PATH + 1, folder) == 0 || ::GetTempFileNameW(folder, L"cvi", 0, name) == 0) return;
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, inherit ? TRUE : FALSE};
    // GetTempFileNameW with a unique value of 0 has already created an empty file under `name`;
    // CREATE_ALWAYS reopens it with the temporary and delete-on-close flags.
    handle_ = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            &security, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    // Removes the empty file that GetTempFileNameW left behind when the reopen fails.
    if (handle_ == INVALID_HANDLE_VALUE) ::DeleteFileW(name);
  }
  ~TempFile() {
    if (ok()) ::CloseHandle(handle_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

  // Everything written to the file, from its start.
  std::string read_all() const {
    std::string all;
    LARGE_INTEGER start{};
    // The helper's inherited handle shares this file's position, so the position sits at the end
    // after its writes; reading starts from byte 0 again.
    if (!::SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN)) return all;
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(handle_, buffer, sizeof buffer, &got, nullptr) && got > 0) all.append(buffer, got);
    return all;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

bool write_all(HANDLE file, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    // Each WriteFile takes at most 1 GiB so that the count fits a DWORD; a 3 GiB request goes out
    // in three writes. A partial write continues from `done`, and a write of 0 bytes counts as
    // failure so the loop cannot spin forever.
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

// In the helper, standard input is the parent's input temp file, so reading stops at that file's
// end.
std::string read_standard_input() {
  std::string all;
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) all.append(buffer, got);
  return all;
}

std::wstring module_file(HMODULE module) {
  std::wstring file(MAX_PATH, L'\0');
  for (;;) {
    // When the path is truncated, the returned length equals the buffer size, so the buffer
    // doubles and the call is repeated. A 300-character path gives 260 on the first try and fits
    // at 520. A failure gives an empty path.
    const DWORD length = ::GetModuleFileNameW(module, file.data(), static_cast<DWORD>(file.size()));
    if (length == 0) return {};
    if (length < file.size()) return file.substr(0, length);
    file.resize(file.size() * 2);
  }
}

// The last non-empty line of what the helper wrote to its standard error.
std::string last_error_line(const TempFile& errors) {
  std::string all = errors.read_all();
  // Only the last 4096 bytes are searched, so a helper that floods its standard error costs little
  // here.
  if (all.size() > 4096) all.erase(0, all.size() - 4096);
  while (!all.empty() && (all.back() == '\n' || all.back() == '\r' || all.back() == ' ')) all.pop_back();
  const std::size_t start = all.rfind('\n');
  return start == std::string::npos ? all : all.substr(start + 1);
}

std::string ending_of(DWORD code) {
  // Codes at or above 0xC0000000 are printed in hexadecimal as exceptions; lower codes are shown
  // as decimal exit statuses, such as 3 after abort() in the tests.
  if (code >= 0xC0000000u) {  // an exception the helper did not survive (access violation, ...)
    char text[64];
    std::snprintf(text, sizeof text, "stopped with exception 0x%08lX", static_cast<unsigned long>(code));
    return text;
  }
  return "exited with status " + std::to_string(code);
}

}  // namespace

// The helper needs the work's address in its own process, where the module may load at another
// base. So the parent sends the path of the module that holds `work.run` and the function's offset
// inside it, and the helper adds that offset to its own base for the module.
IsolatedOutcome run_isolated(const IsolatedWork& work, const std::string& request,
                             const std::function<void()>& cancel, const IsolationLimits& limits) {
  IsolatedOutcome outcome;
  // Every failure before the helper runs returns through this lambda, with `started` false and the
  // reason.
  const auto not_started = [&outcome](const std::string& why) {
    outcome.started = false;
    outcome.start_error = why;
    return outcome;
  };
  HMODULE module = nullptr;
  // The UNCHANGED_REFCOUNT flag leaves the module's reference count as it was, so no FreeLibrary
  // is owed.
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(work.run)), &module))
    return not_started("cannot find the module of work " + std::string(work.name));
  const std::wstring program = module_file(nullptr);
  // "-" tells the helper that the work lives in the executable itself; otherwise it gets the path
  // of the module to load.
  const std::wstring holder = module == ::GetModuleHandleW(nullptr) ? L"-" : module_file(module);
  // With `work.run` at 0x7FF600012340 in a module based at 0x7FF600000000, the offset is 0x12340
  // and it is sent as "12340".
  const auto offset = reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(work.run)) -
                      reinterpret_cast<std::uintptr_t>(module);
  TempFile input(true);
  TempFile answer(true);
  TempFile errors(true);
  if (!input.ok() || !answer.ok() || !errors.ok())
    return not_started("cannot create a temporary file: " + windows::last_error().message());
  LARGE_INTEGER start_of_file{};
  // Rewinds the request file, whose position the helper's inherited handle shares, so the helper
  // reads from the first byte.
  if (!write_all(input.get(), request) || !::SetFilePointerEx(input.get(), start_of_file, nullptr, FILE_BEGIN))
    return not_started("cannot write the request: " + windows::last_error().message());

  wchar_t offset_text[32];
  // Hexadecimal digits without a "0x" prefix; the worker parses them with base 16 and rejects any
  // leftover character.
  std::swprintf(offset_text, 32, L"%llx", static_cast<unsigned long long>(offset));
  windows::ChildStart start;
  start.program = program;
  start.command_line = windows::quote_argument(program) + L" " + kWorkerOption + L" " +
                       windows::quote_argument(windows::to_utf16(work.name)) + L" " +
                       windows::quote_argument(holder) + L" " + offset_text;
  start.standard_input = input.get();
  start.standard_output = answer.get();
  start.standard_error = errors.get();
  start.no_window = true;
  // A 64 MiB budget gives a job limit of 192 MiB; a budget of 0 leaves the helper's memory
  // uncapped.
  if (limits.memory_budget > 0) start.memory_limit = limits.memory_budget + kStartMemory;
  windows::StartedChild child;
  try {
    child = windows::start_child(start, "a helper process");
  } catch (const std::system_error& e) {
    return not_started(e.what());
  }
  // Called on every path after a successful start; closing the kill-on-close job also ends
  // anything still running in it.
  const auto release = [&child] {
    windows::forget_child(child);
    if (child.job != nullptr) ::CloseHandle(child.job);
    ::CloseHandle(child.process);
  };
  // With a time limit of 0 the deadline is never checked (see the condition in the loop), so only
  // `cancel` can stop the wait.
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  bool timed_out = false;
  try {
    // Each wait lasts at most 250 ms, so `cancel` runs about four times a second. An exception
    // from `cancel` reaches the catch below, which kills the helper, waits up to 5 s, releases the
    // handles and rethrows.
    while (::WaitForSingleObject(child.process, 250) == WAIT_TIMEOUT) {
      if (cancel) cancel();
      if (limits.time_limit.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
        // After the kill, the helper gets up to 5 s to end so that its exit code and answer file
        // settle before they are read.
        windows::kill_child(child, kKilledCode);
        ::WaitForSingleObject(child.process, 5000);
        timed_out = true;
        break;
      }
    }
  } catch (...) {
    windows::kill_child(child, kKilledCode);
    ::WaitForSingleObject(child.process, 5000);
    release();
    throw;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(child.process, &code);
  release();
  // Read only after the helper has ended, so the file holds the whole reply.
  const std::string received = answer.read_all();
  if (timed_out) {
    outcome.killed = true;
    outcome.timed_out = true;
  } else if (code == 0 && !received.empty() && received[0] == '=') {
    outcome.answer = received.substr(1);
  } else if (code == 0 && !received.empty()) {
    outcome.work_error = received.substr(1);
  } else {
    outcome.ending = ending_of(code);
    outcome.last_error_line = last_error_line(errors);
  }
  return outcome;
}

// Returns nullopt when the command line is not a helper's, so main() carries on normally.
// Otherwise it returns an exit status: 0 after the reply is written, 1 if writing fails and 2 if
// the work cannot be located.
std::optional<int> run_isolated_worker() {
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr) return std::nullopt;
  struct Args {
    LPWSTR* list;
    // Frees the argument list on every return path.
    ~Args() { ::LocalFree(list); }
  } owned{args};
  if (count != 5 || std::wstring_view(args[1]) != kWorkerOption) return std::nullopt;
  const std::wstring_view holder = args[3];
  // LoadLibraryW loads the module in the helper, possibly at a base other than the parent's; the
  // offset is applied to whatever base it gets.
  const HMODULE module = holder == L"-" ? ::GetModuleHandleW(nullptr) : ::LoadLibraryW(args[3]);
  wchar_t* end = nullptr;
  const unsigned long long offset = std::wcstoull(args[4], &end, 16);
  // `end == args[4]` means no digits were read, and a nonzero `*end` means trailing characters, so
  // "12g" is rejected.
  if (module == nullptr || end == args[4] || *end != L'\0') {
    std::fputs("isolated work: the module or the place of the work cannot be found\n", stderr);
    return 2;
  }
  // The place must lie inside the module's image.
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  // The DOS header's `e_lfanew` locates the NT headers, whose SizeOfImage bounds every offset that
  // lies inside the image.
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(module) + dos->e_lfanew);
  // Offset 0 would point at the image's header, so it is rejected along with offsets past the
  // image's end.
  if (offset == 0 || offset >= nt->OptionalHeader.SizeOfImage) {
    std::fputs("isolated work: the place of the work lies outside its module\n", stderr);
    return 2;
  }
  using Run = std::string (*)(const std::string&);
  const auto run = reinterpret_cast<Run>(reinterpret_cast<std::uintptr_t>(module) + offset);
  std::string reply;
  try {
    // The '=' prefix separates an answer from an error even when the answer is empty: a reply of
    // "=" alone is an empty answer.
    reply = "=" + run(read_standard_input());
  } catch (const std::exception& e) {
    reply = std::string("!") + e.what();
  } catch (...) {
    reply = "!unknown error";
  }
  // Flushing makes everything the work wrote to standard error reach the errors file before the
  // helper exits.
  std::fflush(stderr);
  return write_all(::GetStdHandle(STD_OUTPUT_HANDLE), reply) ? 0 : 1;
}

}  // namespace corvane::core::platform
