// Template part of BoundedExecutor (included by bounded_executor.h): typed results on top of the
// type-erased core. A finished item's result waits in a small map (at most 2 × workers entries)
// until the calling thread hands it to `consume`.
#pragma once

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace corvane::core {

template <typename Result>
void BoundedExecutor::run(std::size_t count, const std::function<Result(std::size_t index)>& produce,
                          const std::function<void(std::size_t index, Result&& result)>& consume,
                          const std::function<void()>& tick, const std::function<void()>& idle) {
  std::mutex results_mutex;  // guards results
  std::unordered_map<std::size_t, Result> results;
  results.reserve(2 * (workers_ == 0 ? 1 : workers_));
  const std::function<void(std::size_t)> work = [&](std::size_t index) {
    Result result = produce(index);
    std::lock_guard lock(results_mutex);
    results.insert_or_assign(index, std::move(result));
  };
  const std::function<void(std::size_t)> done = [&](std::size_t index) {
    std::optional<Result> result;
    {
      std::lock_guard lock(results_mutex);
      auto it = results.find(index);
      result.emplace(std::move(it->second));
      results.erase(it);
    }
    consume(index, std::move(*result));
  };
  run_erased(count, work, done, tick, idle);
}

template <typename Result>
bool map_bounded(const std::string& pool_name, std::size_t workers, std::size_t count,
                 const std::function<Result(std::size_t index)>& produce,
                 const std::function<void(std::size_t index, Result&& result)>& consume,
                 const std::function<void()>& tick, const std::function<void()>& idle) {
  if ((workers <= 1 || count <= 1) && !idle) {
    for (std::size_t i = 0; i < count; ++i) {
      if (tick) tick();
      consume(i, produce(i));
    }
    return false;
  }
  BoundedExecutor pool(pool_name, workers);
  pool.run<Result>(count, produce, consume, tick, idle);
  return true;
}

}  // namespace corvane::core
