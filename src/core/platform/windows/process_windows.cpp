// Windows side of the child-process runner: CreateProcessW of the program found along PATH with a
// quoted command line and a UTF-16 environment block, in a kill-on-close job of its own (see
// child_start.h). Captured output comes through pipes, each read on a thread of its own into a
// buffer that the waiting thread takes from; a reader pauses while much is left untaken. Windows
// has no termination request a windowless child would hear: terminate() ends the child's job,
// reported as ended by SIGTERM, and kill as by SIGKILL.
//
// The system's state of a child lives beside the object (a ChildProcess never moves), found by
// its address.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/logging.h"
#include "core/platform/windows/child_start.h"
#include "core/platform/windows/command_line.h"
#include "core/platform/windows/utf16.h"
#include "core/process.h"

namespace corvane::core {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace win = platform::windows;

constexpr milliseconds kPollSlice{250};
// A reader stops taking output while this much waits to be taken.
constexpr std::size_t kMaxPendingBytes = std::size_t{4} << 20;
// Exit codes of a child ended here, told apart from its own by `ended_by_us`.
constexpr unsigned kTerminatedCode = 128 + 15;
constexpr unsigned kKilledCode = 128 + 9;

struct Output {
  HANDLE read = nullptr;
  std::string pending;  // read, not taken yet
  bool ended = false;   // the pipe reported its end (or failed)
  std::size_t dropped_after = std::string::npos;  // stop keeping bytes beyond this many in total
  std::size_t total = 0;
};

// What the reader threads and the object's thread share.
struct Shared {
  std::mutex mutex;  // guards `out`, `err` (pending, ended, total) and `stopping`
  std::condition_variable changed;
  Output out;
  Output err;
  bool stopping = false;
};

struct ChildState {
  win::StartedChild child;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::thread out_reader;
  std::thread err_reader;
  std::optional<unsigned> ended_by_us;  // kTerminatedCode or kKilledCode
};

std::mutex states_mutex;
std::unordered_map<const ChildProcess*, std::unique_ptr<ChildState>> states;  // guarded by states_mutex

ChildState& state_of(const ChildProcess* child) {
  std::lock_guard lock(states_mutex);
  return *states.at(child);
}

void read_output(std::shared_ptr<Shared> shared, Output Shared::*which) {
  Output& output = (*shared).*which;
  std::string buffer(65536, '\0');
  for (;;) {
    DWORD got = 0;
    const bool ok = ::ReadFile(output.read, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
    std::unique_lock lock(shared->mutex);
    if (!ok || got == 0) {
      output.ended = true;
      shared->changed.notify_all();
      return;
    }
    const std::size_t keep = output.total >= output.dropped_after
                                 ? 0
                                 : std::min<std::size_t>(got, output.dropped_after - output.total);
    output.total += got;
    output.pending.append(buffer.data(), keep);
    shared->changed.notify_all();
    shared->changed.wait(lock, [&] { return output.pending.size() < kMaxPendingBytes || shared->stopping; });
  }
}

// An inheritable pipe: the child writes into `child_end`; the read end stays here.
void make_pipe(HANDLE& read_end, HANDLE& child_end, const std::string& what) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!::CreatePipe(&read_end, &child_end, &inherit, 1 << 16))
    throw std::system_error(win::last_error(), "cannot start " + what);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
}

HANDLE open_null(const std::string& what) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE handle = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::system_error(win::last_error(), "cannot start " + what);
  return handle;
}

// The standard handle this process has, made inheritable for a child that inherits it.
HANDLE inherited_standard(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

std::string our_value(const std::string& name) {
  const std::wstring wide = win::to_utf16(name);
  const DWORD length = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (length == 0) return {};
  std::wstring value(length, L'\0');
  const DWORD written = ::GetEnvironmentVariableW(wide.c_str(), value.data(), length);
  value.resize(written);
  return win::to_utf8(value);
}

milliseconds remaining(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return milliseconds::max();
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return std::max(left, milliseconds(0));
}

}  // namespace

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const auto eq = text.find(L'=', 1);  // "=C:=C:\dir" entries start with '='
    if (eq == std::wstring_view::npos || text[0] == L'=') continue;
    out.emplace(win::to_utf8(text.substr(0, eq)), win::to_utf8(text.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

ChildProcess::ChildProcess(const ProcessCommand& command) {
  if (command.argv.empty()) throw std::invalid_argument("no program to start");
  const std::string& what = command.argv[0];
  std::string path_list;
  if (command.environment) {
    for (const auto& [name, value] : *command.environment)
      if (::CompareStringOrdinal(win::to_utf16(name).c_str(), -1, L"PATH", -1, TRUE) == CSTR_EQUAL) path_list = value;
  } else {
    path_list = our_value("PATH");
  }
  const auto program = win::find_program(what, path_list);
  if (!program)
    throw std::system_error(win::system_error_code(ERROR_FILE_NOT_FOUND), "cannot start " + what);

  auto state = std::make_unique<ChildState>();
  Shared& shared = *state->shared;
  std::vector<HANDLE> child_ends;
  const auto close_child_ends = [&child_ends] {
    for (HANDLE handle : child_ends) ::CloseHandle(handle);
    child_ends.clear();
  };
  win::ChildStart start;
  start.program = *program;
  start.command_line = win::command_line(command.argv);
  start.working_dir = win::to_utf16(command.working_dir);
  start.no_window = command.no_window;
  start.new_process_group = command.own_process_group;
  std::wstring environment;
  if (command.environment) {
    environment = win::environment_block(*command.environment, &our_value);
    start.environment = &environment;
  }
  try {
    HANDLE null_device = open_null(what);
    child_ends.push_back(null_device);
    start.standard_input = null_device;
    const auto handle_for = [&](OutputMode mode, Output& output, DWORD which) -> HANDLE {
      if (mode == OutputMode::DISCARD) return null_device;
      if (mode == OutputMode::INHERIT) {
        HANDLE ours = inherited_standard(which);
        if (ours != nullptr) child_ends.push_back(ours);
        return ours;
      }
      HANDLE child_end = nullptr;
      make_pipe(output.read, child_end, what);
      child_ends.push_back(child_end);
      return child_end;
    };
    start.standard_output = handle_for(command.stdout_mode, shared.out, STD_OUTPUT_HANDLE);
    start.standard_error = handle_for(command.stderr_mode, shared.err, STD_ERROR_HANDLE);
    shared.err.dropped_after = kMaxCapturedErrorBytes;
    state->child = win::start_child(start, what);
  } catch (...) {
    close_child_ends();
    for (HANDLE read : {shared.out.read, shared.err.read})
      if (read != nullptr) ::CloseHandle(read);
    throw;
  }
  close_child_ends();  // the child holds its own copies; the pipes end when it (and its children) end
  if (shared.out.read != nullptr) state->out_reader = std::thread(read_output, state->shared, &Shared::out);
  if (shared.err.read != nullptr) state->err_reader = std::thread(read_output, state->shared, &Shared::err);
  out_fd_ = shared.out.read != nullptr ? 1 : -1;  // whether each output is still to be taken
  err_fd_ = shared.err.read != nullptr ? 2 : -1;
  pid_ = static_cast<int>(state->child.pid);
  const std::wstring& file = *program;
  name_ = win::to_utf8(file.substr(file.find_last_of(L"\\/") + 1));
  std::lock_guard lock(states_mutex);
  states.emplace(this, std::move(state));
}

ChildProcess::~ChildProcess() {
  std::unique_ptr<ChildState> state;
  {
    std::lock_guard lock(states_mutex);
    const auto found = states.find(this);
    if (found == states.end()) return;
    state = std::move(found->second);
    states.erase(found);
  }
  // Ends the child if it still runs, and whatever it started that may still hold a pipe.
  win::kill_child(state->child, kKilledCode);
  if (!ended_) ::WaitForSingleObject(state->child.process, 5000);
  {
    std::lock_guard lock(state->shared->mutex);
    state->shared->stopping = true;
  }
  state->shared->changed.notify_all();
  for (std::thread* reader : {&state->out_reader, &state->err_reader}) {
    if (!reader->joinable()) continue;
    // Without a job a descendant outside our reach may hold the pipe: the reader is left to end.
    if (state->child.job != nullptr) {
      reader->join();
    } else {
      reader->detach();
    }
  }
  win::forget_child(state->child);
  if (state->child.job != nullptr) ::CloseHandle(state->child.job);
  ::CloseHandle(state->child.process);
  if (state->child.job != nullptr) {
    for (HANDLE read : {state->shared->out.read, state->shared->err.read})
      if (read != nullptr) ::CloseHandle(read);
  }
}

bool ChildProcess::reap(bool block, ProcessOutcome& outcome) {
  if (!ended_) {
    ChildState& state = state_of(this);
    if (::WaitForSingleObject(state.child.process, block ? INFINITE : 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    ::GetExitCodeProcess(state.child.process, &code);
    ended_ = true;
    if (state.ended_by_us && code == *state.ended_by_us) {
      ended_outcome_.term_signal = code == kKilledCode ? 9 : SIGTERM;
    } else {
      ended_outcome_.exit_code = static_cast<int>(code);
    }
  }
  outcome.exit_code = ended_outcome_.exit_code;
  outcome.term_signal = ended_outcome_.term_signal;
  return true;
}

bool ChildProcess::wait_for_end(milliseconds budget, ProcessOutcome& outcome) {
  ChildState& state = state_of(this);
  if (!ended_) ::WaitForSingleObject(state.child.process, static_cast<DWORD>(std::min<std::int64_t>(budget.count(), INFINITE - 1)));
  return reap(false, outcome);
}

// Takes what the readers have within `budget`, closing each output at its end. Standard output
// goes to the line callback of `limits` when there is one, else into `outcome.out`.
void ChildProcess::pump(milliseconds budget, ProcessOutcome& outcome, const ProcessLimits* limits) {
  if (out_fd_ < 0 && err_fd_ < 0) return;
  Shared& shared = *state_of(this).shared;
  std::string out;
  std::string err;
  bool out_ended = false;
  bool err_ended = false;
  {
    std::unique_lock lock(shared.mutex);
    const auto ready = [&] {
      return (out_fd_ >= 0 && (!shared.out.pending.empty() || shared.out.ended)) ||
             (err_fd_ >= 0 && (!shared.err.pending.empty() || shared.err.ended));
    };
    shared.changed.wait_for(lock, budget, ready);
    if (out_fd_ >= 0) {
      out.swap(shared.out.pending);
      out_ended = shared.out.ended;
    }
    if (err_fd_ >= 0) {
      err.swap(shared.err.pending);
      err_ended = shared.err.ended;
    }
  }
  shared.changed.notify_all();  // a reader waiting for room goes on
  if (outcome.err.size() < kMaxCapturedErrorBytes)
    outcome.err.append(std::string_view(err).substr(0, kMaxCapturedErrorBytes - outcome.err.size()));
  if (err_ended) err_fd_ = -1;
  if (limits && limits->on_stdout_line) {
    line_buffer_.append(out);
    std::size_t start = 0;
    for (std::size_t eol; (eol = line_buffer_.find('\n', start)) != std::string::npos; start = eol + 1) {
      std::string_view line(line_buffer_.data() + start, eol - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      limits->on_stdout_line(line);
    }
    line_buffer_.erase(0, start);
    if (out_ended && !line_buffer_.empty()) {
      std::string last = std::move(line_buffer_);
      line_buffer_.clear();
      limits->on_stdout_line(last);
    }
  } else {
    outcome.out.append(out);
  }
  if (out_ended) out_fd_ = -1;
}

ProcessOutcome ChildProcess::wait(const ProcessLimits& limits) {
  ProcessOutcome outcome;
  const auto deadline = limits.timeout.count() > 0 ? Clock::now() + limits.timeout : Clock::time_point::max();
  try {
    for (;;) {
      if (limits.cancel) limits.cancel();
      if (Clock::now() >= deadline) {
        outcome.timed_out = true;
        break;
      }
      const auto slice = std::min(kPollSlice, remaining(deadline));
      if (out_fd_ >= 0 || err_fd_ >= 0) {
        pump(slice, outcome, &limits);
        if (out_fd_ < 0 && err_fd_ < 0 && reap(false, outcome)) break;
      } else if (wait_for_end(slice, outcome)) {
        break;
      }
    }
  } catch (...) {
    if (!stop(limits.terminate_wait, limits.kill_wait))
      get_logger("corvane.core.process")->warn("{} process did not stop promptly during cancellation", name_);
    throw;
  }
  if (outcome.timed_out) {
    ChildState& state = state_of(this);
    if (!ended_) {
      state.ended_by_us = kKilledCode;
      win::kill_child(state.child, kKilledCode);
    }
    reap(true, outcome);
  } else if (!ended_) {
    reap(true, outcome);
  }
  // Output written just before the end: take what is left, without waiting on a descendant that
  // may still hold a pipe open.
  const auto drain_until = Clock::now() + milliseconds(200);
  while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < drain_until)
    pump(std::min(milliseconds(50), remaining(drain_until)), outcome, nullptr);
  out_fd_ = -1;
  err_fd_ = -1;
  outcome.exit_code = ended_outcome_.exit_code;
  outcome.term_signal = ended_outcome_.term_signal;
  return outcome;
}

std::optional<std::string> ChildProcess::read_line(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto eol = line_buffer_.find('\n'); eol != std::string::npos) {
      std::string line = line_buffer_.substr(0, eol);
      line_buffer_.erase(0, eol + 1);
      return line;
    }
    if (out_fd_ < 0 || Clock::now() >= deadline) return std::nullopt;
    Shared& shared = *state_of(this).shared;
    bool ended = false;
    {
      std::unique_lock lock(shared.mutex);
      shared.changed.wait_for(lock, remaining(deadline),
                              [&] { return !shared.out.pending.empty() || shared.out.ended; });
      line_buffer_.append(shared.out.pending);
      shared.out.pending.clear();
      ended = shared.out.ended;
    }
    shared.changed.notify_all();
    if (ended && line_buffer_.find('\n') == std::string::npos) {
      out_fd_ = -1;
      if (line_buffer_.empty()) return std::nullopt;
      std::string last = std::move(line_buffer_);
      line_buffer_.clear();
      return last;
    }
  }
}

std::optional<ProcessOutcome> ChildProcess::terminate(milliseconds wait) {
  ProcessOutcome outcome;
  if (!ended_) {
    ChildState& state = state_of(this);
    if (!state.ended_by_us) {
      state.ended_by_us = kTerminatedCode;
      win::kill_child(state.child, kTerminatedCode);
    }
  }
  if (!wait_for_end(wait, outcome)) return std::nullopt;
  return outcome;
}

bool ChildProcess::stop(milliseconds terminate_wait, milliseconds kill_wait) {
  if (terminate(terminate_wait)) return true;
  ChildState& state = state_of(this);
  state.ended_by_us = kKilledCode;
  win::kill_child(state.child, kKilledCode);
  ProcessOutcome ignored;
  return wait_for_end(kill_wait, ignored);
}

ProcessOutcome run_process(const ProcessCommand& command, const ProcessLimits& limits) {
  ChildProcess child(command);
  return child.wait(limits);
}

}  // namespace corvane::core
