/*
 * Configures process-wide spdlog logging. Every named logger writes into one shared distributing
 * sink, which setup_logging fills with a size-rotating file sink and, optionally, a stderr sink,
 * both formatted by LineFormatter. The shared state lives in a never-freed LoggingState whose
 * mutex serialises setup, logger creation and shutdown. Loggers may be fetched before setup
 * because they hold the root sink, whose contents change later; shutdown_logging flushes that sink
 * and then empties it.
 */
#include "core/logging.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>


namespace corvane::core {
namespace {

namespace fs = std::filesystem;

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    default:
      return "CRITICAL";
  }
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return spdlog::level::debug;
    case LogLevel::kInfo:
      return spdlog::level::info;
    case LogLevel::kWarning:
      return spdlog::level::warn;
    case LogLevel::kError:
      return spdlog::level::err;
    case LogLevel::kCritical:
      break;
  }
  return spdlog::level::critical;
}

// "%Y-%m-%d %H:%M:%S [LEVEL] name - message" in local time, one line per record.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(msg.time);
    std::tm local{};
    // localtime_r fills the caller's tm, so records formatted on different threads do not share
    // one static result.
    localtime_r(&seconds, &local);
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    dest.append(stamp, stamp + n);
    dest.append(std::string_view(" ["));
    const auto level = level_name(msg.level);
    dest.append(level.data(), level.data() + level.size());
    dest.append(std::string_view("] "));
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.append(std::string_view(" - "));
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Appends to `path`; before a line that would bring the file to kLogFileMaxBytes it shifts the
// generations (.4 → .5, …, the file itself → .1) and starts an empty file.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(fs::path path) : path_(std::move(path)) { open(); }
  ~RotatingFileSink() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  const fs::path& path() const { return path_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A line is never split. Rotation happens before writing when the file is non-empty and the
    // line would bring it to the limit; a line that alone exceeds the limit is still written into
    // an empty file.
    if (size_ > 0 && size_ + line.size() >= kLogFileMaxBytes) rotate();
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
    size_ += line.size();
  }
  void flush_() override { std::fflush(file_); }

 private:
  fs::path generation(int n) const { return fs::path(path_.string() + "." + std::to_string(n)); }

  void open() {
    file_ = std::fopen(path_.c_str(), "ab");
    if (file_ == nullptr) throw std::system_error(errno, std::generic_category(), path_.string());
    std::error_code ec;
    const auto existing = fs::file_size(path_, ec);
    // Append mode continues an existing file, so its current size seeds the counter; if the size
    // can't be read, counting starts at zero.
    size_ = ec ? 0 : existing;
  }

  void rotate() {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    // The oldest generation is deleted first so no rename lands on an existing file. For example,
    // if kLogFileGenerations is 5: .4 → .5, .3 → .4, down to .1 → .2, then the live file → .1.
    // Errors are collected in ec and do not stop the rotation.
    fs::remove(generation(kLogFileGenerations), ec);
    for (int n = kLogFileGenerations - 1; n >= 1; --n) {
      if (fs::exists(generation(n), ec)) fs::rename(generation(n), generation(n + 1), ec);
    }
    fs::rename(path_, generation(1), ec);
    open();
  }

  fs::path path_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

struct LoggingState {
  std::mutex mutex;  // guards loggers, file_sink, level
  std::shared_ptr<spdlog::sinks::dist_sink_mt> root = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::shared_ptr<RotatingFileSink> file_sink;
  spdlog::level::level_enum level = spdlog::level::info;
};

LoggingState& state() {
  static LoggingState* s = new LoggingState();  // outlives every static logger user
  return *s;
}

}  // namespace

void setup_logging(LogLevel level, const fs::path& log_file, bool console) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (log_file.has_parent_path()) fs::create_directories(log_file.parent_path());
  s.level = to_spdlog(level);
  // Loggers created earlier take the new level too.
  for (auto& [name, logger] : s.loggers) logger->set_level(s.level);
  const fs::path absolute = fs::absolute(log_file);
  // A repeat setup with the same absolute path only updates the level and adds no sinks.
  if (s.file_sink && s.file_sink->path() == absolute) return;
  auto file = std::make_shared<RotatingFileSink>(absolute);
  file->set_formatter(std::make_unique<LineFormatter>());
  s.root->add_sink(file);
  if (console) {
    auto stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    stderr_sink->set_formatter(std::make_unique<LineFormatter>());
    s.root->add_sink(stderr_sink);
  }
  s.file_sink = file;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // operator[] inserts an empty pointer for a new name, which is then filled; later calls with
  // that name return the same logger.
  auto& logger = s.loggers[name];
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(name, s.root);
    logger->set_level(s.level);
    // Flushing at trace level flushes every record as soon as it is logged.
    logger->flush_on(spdlog::level::trace);
  }
  return logger;
}

void shutdown_logging() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.root->flush();
  // Every logger loses its file and stderr output here; records go nowhere until setup_logging
  // adds sinks again.
  s.root->set_sinks({});
  s.file_sink.reset();
}

}  // namespace corvane::core
