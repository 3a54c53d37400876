// The small platform layer of the core: what differs between Windows and Linux for settings,
// resource lookup and loadable modules. One implementation file per platform
// (platform/linux/*.cpp, platform/windows/*.cpp); callers never test the platform themselves.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/platform/instance_lock.h"

namespace corvane::core::platform {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

std::optional<std::string> process_env(const std::string& name);

// The per-user folder under which APP_NAME's data lives (the APP_DATA_DIR default).
std::filesystem::path per_user_data_dir(const EnvLookup& env, const std::string& app_name);

// The folder holding the running program; resources (web UI, FFmpeg programs, libraries beside
// the program) are found relative to it.
std::filesystem::path executable_dir();
// The running program's own file (empty when the system cannot tell).
std::filesystem::path executable_path();

// "<size>/<seconds>.<nanoseconds>" of the file's size and modification time (links followed), the
// stamp by which a build of a program or module is told from another; nullopt when it cannot be read.
std::optional<std::string> file_stamp(const std::filesystem::path& path);

// Logical processors, or 0 when the system cannot tell.
unsigned logical_cpu_count();

// Names the calling thread for debuggers and profilers (cut to the system's limit). Best effort.
void set_current_thread_name(std::string name);
// The calling thread's name as the system holds it (empty when it cannot tell).
std::string current_thread_name();

// Lowers the calling thread's scheduling priority a little (threads it starts afterwards inherit
// it), so that background work such as a running check yields the processor to request threads.
// Best effort: false when the system refused.
bool lower_current_thread_priority();

// File name of the kestrix library beside the program, tagged with ABI and platform.
std::string kestrix_module_file_name();
// Name under which the system loader finds the kestrix library.
std::string kestrix_module_soname();

// Bytes this process has read through the system so far, and its peak resident memory in KiB;
// nullopt where the platform does not tell. For the stage logs and the benchmarks.
std::optional<std::int64_t> process_bytes_read();
std::optional<std::int64_t> process_peak_rss_kib();

// Stop requests from outside (SIGINT, SIGTERM): block_stop_signals() keeps them from the calling
// thread and every thread it starts afterwards and routes them to wait_stop_signal(), which
// answers the request's signal number. A thread that libraries start before main() still has them
// unblocked: a request it receives is routed the same way instead of ending the program.
// unblock_stop_signals() lets the calling thread take them again (through the same route), e.g. a
// GUI thread whose child processes must not inherit a blocked mask.
void block_stop_signals();
void unblock_stop_signals();
int wait_stop_signal();

// Sends the termination signal to the other members of the program's process group (its child
// processes, such as the FFmpeg programs, which stay in the group), at exit. Does nothing unless
// the program leads its group, so that a program started inside another's group (a shell script's)
// never signals its parent's processes. Answers whether the group was signalled. Uses only
// async-signal-safe calls.
bool terminate_own_process_group();

// Opaque loaded module. load_module throws std::runtime_error with the loader's text.
void* load_module(const std::string& name_or_path);
void* module_symbol(void* module, const char* symbol);

}  // namespace corvane::core::platform
