// Load for the task API while a check runs: N clients, each on its own keep-alive connection,
// alternately poll a task's status and the task list with a pause between requests, until the
// time budget is spent or (with --until-done) the task has finished. Prints the request count,
// errors, and the latency percentiles over all requests.
//
// Usage: api_load_bench --port P --task ID [--clients N] [--seconds S] [--interval-ms I]
//                       [--until-done] [--close] [--dribblers D]
//   --close      a new connection per request instead of keep-alive
//   --dribblers  also hold D connections open that send a request head one byte per second (each
//                is reopened when the server closes it), and every 200 ms let a new client open a
//                connection and ask for the runtime options: prints that new client's latency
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
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/app_constants.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = corvane::core::kDefaultPort;
  std::string task;
  int clients = 50;
  double seconds = 60;
  int interval_ms = 100;
  bool until_done = false;
  bool close = false;
  int dribblers = 0;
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
    else if (arg == "--dribblers")
      o.dribblers = std::stoi(value());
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

// A connection to the server that sends "GET / HTTP/1.1\r\nX-Slow: " and then one byte at a time.
int open_dribbler(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string head = "GET /api/v1/checkers/tasks HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nX-Slow: ";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) <= 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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
  clients.reserve(static_cast<std::size_t>(options.clients) + 2);
  // Dribblers and the new-client probe.
  std::vector<double> probe_ms;
  long probe_failures = 0;
  long reopened = 0;
  if (options.dribblers > 0) {
    clients.emplace_back([&] {
      std::vector<int> fds;
      for (int i = 0; i < options.dribblers; ++i) fds.push_back(open_dribbler(options.port));
      while (!stop && Clock::now() < deadline) {
        for (auto& fd : fds) {
          if (fd < 0 || ::send(fd, "a", 1, MSG_NOSIGNAL) <= 0) {
            if (fd >= 0) ::close(fd);
            fd = open_dribbler(options.port);
            ++reopened;
          }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      for (const int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    });
    clients.emplace_back([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));  // the dribblers are open
      while (!stop && Clock::now() < deadline) {
        httplib::Client client("127.0.0.1", options.port);
        client.set_keep_alive(false);
        client.set_read_timeout(std::chrono::seconds(30));
        const auto t0 = Clock::now();
        const auto res = client.Get("/api/v1/checkers/runtime-options");
        probe_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!res || res->status != 200) ++probe_failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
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
  if (options.dribblers > 0) {
    std::sort(probe_ms.begin(), probe_ms.end());
    std::printf("dribblers %d reopened %ld\n", options.dribblers, reopened);
    std::printf("new_client_ms requests %zu failures %ld p50 %.2f p99 %.2f max %.2f\n", probe_ms.size(),
                probe_failures, percentile(probe_ms, 50), percentile(probe_ms, 99),
                probe_ms.empty() ? 0.0 : probe_ms.back());
  }
  // The clients share the machine with the server and the check: their own processor time.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("client_cpu_seconds %.2f (%.0f %% of one core)\n", cpu, cpu / wall * 100);
  return errors.load() == 0 && probe_failures == 0 ? 0 : 1;
}
