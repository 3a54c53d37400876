// Load for the task API while a check runs: N clients, each on its own keep-alive connection,
// alternately poll a task's status and the task list with a pause between requests, until the
// time budget is spent or (with --until-done) the task has finished. Prints the request count,
// errors, and the latency percentiles over all requests.
//
// Usage: api_load_bench --port P --task ID [--clients N] [--seconds S] [--interval-ms I]
//                       [--until-done] [--close]
//   --close  a new connection per request instead of keep-alive
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 18000;
  std::string task;
  int clients = 50;
  double seconds = 60;
  int interval_ms = 100;
  bool until_done = false;
  bool close = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port")
      o.port = std::stoi(value());
    else if (arg == "--task")
      o.task = value();
    else if (arg == "--clients")
      o.clients = std::stoi(value());
    else if (arg == "--seconds")
      o.seconds = std::stod(value());
    else if (arg == "--interval-ms")
      o.interval_ms = std::stoi(value());
    else if (arg == "--until-done")
      o.until_done = true;
    else if (arg == "--close")
      o.close = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      std::exit(2);
    }
  }
  if (o.task.empty()) {
    std::fprintf(stderr,
                 "usage: api_load_bench --port P --task ID [--clients N] [--seconds S] "
                 "[--interval-ms I] [--until-done] [--close]\n");
    std::exit(2);
  }
  return o;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  const std::string status_path = "/api/v1/checkers/tasks/" + options.task + "/status";
  const std::string list_path = "/api/v1/checkers/tasks?limit=20";
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options.seconds));
  std::atomic<bool> stop{false};
  std::atomic<long> errors{0};
  std::mutex merged_mutex;  // guards merged
  std::vector<double> merged;
  const auto started = Clock::now();

  std::vector<std::thread> clients;
  for (int c = 0; c < options.clients; ++c) {
    clients.emplace_back([&, c] {
      std::vector<double> latencies;
      httplib::Client client("127.0.0.1", options.port);
      client.set_keep_alive(!options.close);
      client.set_read_timeout(std::chrono::seconds(30));
      // Spread the clients over one interval so that they do not poll in lock step.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(options.interval_ms * c / std::max(1, options.clients)));
      for (long n = 0; !stop && Clock::now() < deadline; ++n) {
        const auto& path = n % 2 == 0 ? status_path : list_path;
        const auto t0 = Clock::now();
        const auto res = client.Get(path);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!res || res->status != 200) {
          ++errors;
        } else if (options.until_done && c == 0 && n % 2 == 0 &&
                   (res->body.find("\"status\": \"success\"") != std::string::npos ||
                    res->body.find("\"status\": \"failed\"") != std::string::npos)) {
          stop = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(options.interval_ms));
      }
      std::lock_guard lock(merged_mutex);
      merged.insert(merged.end(), latencies.begin(), latencies.end());
    });
  }
  for (auto& t : clients) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  std::sort(merged.begin(), merged.end());
  std::printf("load_clients %d interval_ms %d keep_alive %s\n", options.clients, options.interval_ms,
              options.close ? "no" : "yes");
  std::printf("load_requests %zu errors %ld seconds %.1f rps %.0f\n", merged.size(), errors.load(), wall,
              static_cast<double>(merged.size()) / wall);
  std::printf("latency_ms p50 %.2f p90 %.2f p99 %.2f max %.2f\n", percentile(merged, 50),
              percentile(merged, 90), percentile(merged, 99), merged.empty() ? 0.0 : merged.back());
  // The clients share the machine with the server and the check: their own processor time.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("client_cpu_seconds %.2f (%.0f %% of one core)\n", cpu, cpu / wall * 100);
  return errors.load() == 0 ? 0 : 1;
}
