// What CreateProcessW takes instead of an argument vector and an environment: one command line,
// quoted so that the child's C runtime (CommandLineToArgvW rules) splits it back into the same
// arguments, and a UTF-16 environment block sorted as Windows wants it. Also the program's lookup
// along PATH (".exe" and ".com" only: nothing that needs a shell). Thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core::platform::windows {

// `argument` as one argument of a command line: unchanged when it has no blank, tab, line break
// or quote and is not empty; else in quotes, with each quote escaped and the backslashes before
// a quote (or before the closing one) doubled.
std::wstring quote_argument(std::wstring_view argument);
// The command line of `argv` (UTF-8): the program as given (in quotes when it has a blank), then
// each argument quoted.
std::wstring command_line(const std::vector<std::string>& argv);

// The environment block of `environment` (UTF-8 names and values): "NAME=value" entries, each
// ended by a NUL, sorted by name without regard to case, ended by one more NUL. Names that differ
// only in case are one variable on Windows; of such a group the entry whose value differs from
// `ours(name)` (the value this process has) is kept, else the last one.
std::wstring environment_block(const std::map<std::string, std::string>& environment,
                               std::string (*ours)(const std::string& name));

// The program file `program` names: a path as it stands (".exe" added when it names no file
// without), a bare name looked up in the folders of `path_list` (";"-separated) with ".exe" and
// ".com" tried; nullopt when nothing is found.
std::optional<std::wstring> find_program(const std::string& program, const std::string& path_list);

}  // namespace corvane::core::platform::windows
