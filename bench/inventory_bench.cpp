// Builds the file inventory of DIR N times (default 5) and prints the best wall time, the entry
// count and the memory the inventory keeps beyond its path texts, per entry, measured two ways:
//   bytes_per_entry_beyond_paths      the inventory's own count of what it holds (mapped blocks at
//                                     their full size, container capacities), less the path texts;
//   rss_bytes_per_entry_beyond_paths  the growth of the process's resident memory over the first
//                                     build (the inventory still alive), less the path texts; it
//                                     also counts what the build left behind in the heap.
// Path texts are counted with their NUL terminators.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "inventory/file_inventory.h"

namespace {

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total_pages = 0;
  std::size_t resident_pages = 0;
  statm >> total_pages >> resident_pages;
  return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

double per_entry(double bytes, std::size_t entries) {
  return bytes / static_cast<double>(std::max<std::size_t>(entries, 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DIR [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int runs = argc == 3 ? std::max(1, std::atoi(argv[2])) : 5;
  try {
    double best_seconds = 1e300;
    std::size_t entries = 0;
    std::size_t issues = 0;
    std::int64_t total_bytes = 0;
    double path_text = 0;
    double held_beyond_paths = 0;
    double resident_beyond_paths = 0;
    for (int run = 0; run < runs; ++run) {
      const std::size_t resident_before = resident_bytes();
      const auto start = std::chrono::steady_clock::now();
      const corvane::inventory::FileInventory inventory = corvane::inventory::build_file_inventory(dir);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      const std::size_t resident_after = resident_bytes();
      best_seconds = std::min(best_seconds, elapsed.count());
      if (run > 0) continue;

      entries = inventory.size();
      issues = inventory.scan_issues().size();
      total_bytes = inventory.total_size_bytes();
      for (const std::string_view path : inventory) path_text += static_cast<double>(path.size() + 1);
      held_beyond_paths = static_cast<double>(inventory.memory_bytes()) - path_text;
      resident_beyond_paths =
          static_cast<double>(resident_after) - static_cast<double>(resident_before) - path_text;
    }
    std::printf("entries %zu\n", entries);
    std::printf("scan_issues %zu\n", issues);
    std::printf("total_size_bytes %lld\n", static_cast<long long>(total_bytes));
    std::printf("best_seconds %.6f\n", best_seconds);
    std::printf("files_per_second %.0f\n", static_cast<double>(entries) / best_seconds);
    std::printf("path_text_bytes_per_entry %.1f\n", per_entry(path_text, entries));
    std::printf("bytes_per_entry_beyond_paths %.1f\n", per_entry(held_beyond_paths, entries));
    std::printf("rss_bytes_per_entry_beyond_paths %.1f\n", per_entry(resident_beyond_paths, entries));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "inventory_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
