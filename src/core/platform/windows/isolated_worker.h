// The helper-process side of run_isolated() on Windows, where there is no fork: run_isolated()
// starts this program again as
//   <program> --isolated-work <name> <module> <offset>
// with the request as its standard input, and the helper answers on its standard output. The
// work is found as the parent found it: `module` is "-" for the program itself or the path of
// the loaded module that holds the work's function, `offset` (hexadecimal) the function's place
// in that module, which is the same in every process of the same files.
//
// The program's main() must call run_isolated_worker() before anything else and end with the
// code it answers when it answers one:
//   if (const auto code = corvane::core::platform::run_isolated_worker()) return *code;
// (on Linux the call would answer nullopt: the child there is a fork and needs no entry).
// Called once, on the thread that runs main().
#pragma once

#include <optional>

namespace corvane::core::platform {

// Runs the work the process's command line names when it is a helper's command line, writing the
// answer to standard output, and answers the exit code; nullopt for any other command line.
std::optional<int> run_isolated_worker();

}  // namespace corvane::core::platform
