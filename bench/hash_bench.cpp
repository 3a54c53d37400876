// Hashes every file of DIR the way a task does: the file inventory, precompute on the
// "file-hash" pool (FILE_HASH_WORKERS, FILE_HASH_BATCH_SIZE from the environment, or WORKERS),
// then the dataset hash from the cached digests. Prints the seconds of each stage and the
// precompute rate in files/s and MB/s (MiB of content per second), and the executor's own
// overhead: starting threads per run against reusing them, and the cost of one item.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/bounded_executor.h"
#include "core/settings.h"
#include "inventory/dataset_hash.h"
#include "inventory/file_inventory.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Microseconds per run of `workers` trivial items, with a new executor per run and with one
// reused; then microseconds per trivial item in one long run.
void executor_startup(std::size_t workers) {
  constexpr int kRuns = 300;
  const auto trivial = [](std::size_t index) { return index; };
  const auto ignore = [](std::size_t, std::size_t&&) {};
  auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    corvane::core::BoundedExecutor executor("bench", workers);
    executor.run<std::size_t>(workers, trivial, ignore, {});
  }
  const double fresh = seconds_since(start) / kRuns * 1e6;
  corvane::core::BoundedExecutor reused("bench", workers);
  start = Clock::now();
  for (int i = 0; i < kRuns; ++i) reused.run<std::size_t>(workers, trivial, ignore, {});
  const double kept = seconds_since(start) / kRuns * 1e6;
  constexpr std::size_t kItems = 100000;
  start = Clock::now();
  reused.run<std::size_t>(kItems, trivial, ignore, {});
  const double per_item = seconds_since(start) / kItems * 1e6;
  std::printf("executor_run_us_new_threads %.1f\nexecutor_run_us_reused_threads %.1f\n", fresh, kept);
  std::printf("executor_trivial_item_us %.2f\n", per_item);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DIR [WORKERS]\n", argv[0]);
    return 2;
  }
  try {
    corvane::core::SettingsContext context = corvane::core::process_settings_context();
    context.create_folders = false;
    corvane::core::Settings settings = corvane::core::read_settings(context);
    if (argc == 3) settings.FILE_HASH_WORKERS = std::max(1, std::atoi(argv[2]));

    auto start = Clock::now();
    const corvane::inventory::FileInventory inventory = corvane::inventory::build_file_inventory(argv[1]);
    const double scan_seconds = seconds_since(start);

    corvane::inventory::DatasetHashContext hash_context(inventory, argv[1]);
    hash_context.set_pool({settings.FILE_HASH_WORKERS, settings.FILE_HASH_BATCH_SIZE});
    start = Clock::now();
    hash_context.precompute();
    const double precompute_seconds = seconds_since(start);
    start = Clock::now();
    const std::string dataset_hash = hash_context.compute_dataset_hash();
    const double dataset_hash_seconds = seconds_since(start);

    const double mib = static_cast<double>(inventory.total_size_bytes()) / 1048576.0;
    const double files = static_cast<double>(inventory.size());
    std::printf("files %zu\nbytes %lld\nworkers %lld\nbatch_size %lld\n", inventory.size(),
                static_cast<long long>(inventory.total_size_bytes()),
                static_cast<long long>(settings.FILE_HASH_WORKERS),
                static_cast<long long>(settings.FILE_HASH_BATCH_SIZE));
    std::printf("scan_seconds %.3f\nprecompute_seconds %.3f\ndataset_hash_seconds %.3f\n", scan_seconds,
                precompute_seconds, dataset_hash_seconds);
    std::printf("precompute_files_per_second %.1f\nprecompute_mb_per_second %.1f\n",
                precompute_seconds > 0 ? files / precompute_seconds : 0.0,
                precompute_seconds > 0 ? mib / precompute_seconds : 0.0);
    std::printf("dataset_hash %s\n", dataset_hash.c_str());
    executor_startup(static_cast<std::size_t>(settings.FILE_HASH_WORKERS));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hash_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
