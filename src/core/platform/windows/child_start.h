// Starting a child process on Windows the one way the program does it: CreateProcessW suspended,
// with only the given standard handles inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST, so that a
// child started at the same time on another thread inherits none of them), put into a job of its
// own whose handle only this process holds (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: when this process
// ends in any way, the child and everything it started end too), then resumed. Every running
// child is registered, so that terminate_own_process_group() can end them all at exit.
// Only the files of platform/windows include this header. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::core::platform::windows {

struct ChildStart {
  std::wstring program;       // the program file
  std::wstring command_line;  // see command_line.h
  const std::wstring* environment = nullptr;  // a block of environment_block(); null: ours
  std::wstring working_dir;   // empty: ours
  void* standard_input = nullptr;   // inheritable handles the child gets; null: none
  void* standard_output = nullptr;
  void* standard_error = nullptr;
  bool no_window = false;             // CREATE_NO_WINDOW
  bool new_process_group = false;     // CREATE_NEW_PROCESS_GROUP (its own Ctrl+C / Ctrl+Break group)
  std::uint64_t memory_limit = 0;     // JOB_OBJECT_LIMIT_PROCESS_MEMORY when > 0
};

struct StartedChild {
  void* process = nullptr;  // the process handle (the caller closes it)
  void* job = nullptr;      // its job (the caller closes it after forget_child); null: no job
  unsigned long pid = 0;
};

// Starts the child; throws std::system_error "cannot start <what>" with the system's error.
StartedChild start_child(const ChildStart& start, const std::string& what);

// Ends the child's job (or the child alone when it has none) with `exit_code`.
void kill_child(const StartedChild& child, unsigned exit_code);

// Takes the child out of the registry; to be called before its handles are closed.
void forget_child(const StartedChild& child);

// Ends every registered child (their whole jobs); a child without a job is ended with its
// descendants by "taskkill /F /T /PID <pid>". Answers whether there was any to end.
bool end_registered_children();

// Whether the program runs under Wine (ntdll exports wine_get_version): some job behaviour of
// real Windows is missing there.
bool running_under_wine();

}  // namespace corvane::core::platform::windows
