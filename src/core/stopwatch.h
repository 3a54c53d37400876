// Times one stage of work for its log line ("elapsed_seconds=%.3f files_per_second=%.1f") on the
// monotonic clock. A plain value; one thread uses it.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane::core {

class Stopwatch {
 public:
  Stopwatch() : started_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }
  // `count` per elapsed second; 0.0 when no time has elapsed.
  static double rate(std::int64_t count, double seconds) {
    return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
  }

 private:
  std::chrono::steady_clock::time_point started_;
};

}  // namespace corvane::core
