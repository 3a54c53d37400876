// Process-wide logging: one named logger per module, every line laid out as
//   2024-05-01 08:30:00 [INFO] desktop - desktop app starting
// written to a rotating file (APP_LOG_FILE, 5 MiB, generations .1 to .5) and to standard error.
// Loggers may be taken before setup_logging(); their lines reach the handlers once it has run.
// All functions are thread-safe; handlers serialise concurrent lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace corvane::core {

enum class LogLevel { kDebug, kInfo, kWarning, kError, kCritical };

inline constexpr std::uint64_t kLogFileMaxBytes = 5242880;
inline constexpr int kLogFileGenerations = 5;

// Installs the file (`log_file`, the APP_LOG_FILE setting) and console handlers once; a later call
// for the same file only changes the level.
// `console` false leaves standard error to the caller (the command line's progress display).
void setup_logging(LogLevel level, const std::filesystem::path& log_file, bool console = true);

// The logger of one module, created on first use.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Flushes and closes the handlers; called just before the process exits.
void shutdown_logging();

}  // namespace corvane::core
