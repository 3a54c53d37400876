/*
 * Lends and takes back idle database connections under one mutex. take() and give() each look up
 * the file's identity first, then call follow(), which starts a new generation whenever the path
 * or identity differs from the last one seen. open_connection() falls back to a new Connection and
 * reports the generation that give() later checks.
 */
#include "store/connection_pool.h"

#include <utility>

namespace corvane::store {

ConnectionPool::Taken ConnectionPool::take(const std::filesystem::path& path) {
  // The identity is looked up before the lock is taken, so the file system is queried outside the
  // mutex.
  const auto identity = core::platform::file_identity(path);
  std::vector<Connection> dropped;  // closed after the lock is released
  std::lock_guard lock(mutex_);
  follow(path, identity, dropped);
  Taken taken{std::nullopt, generation_};
  // A missing file has no identity and gets no connection, but it still receives the generation
  // label.
  if (identity && !idle_.empty()) {
    taken.conn = std::move(idle_.back());
    idle_.pop_back();
  }
  return taken;
}

void ConnectionPool::give(const std::filesystem::path& path, Connection conn, std::uint64_t generation) {
  const auto identity = core::platform::file_identity(path);
  std::vector<Connection> dropped;
  std::lock_guard lock(mutex_);
  follow(path, identity, dropped);
  if (identity && generation == generation_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

void ConnectionPool::follow(const std::filesystem::path& path,
                            const std::optional<core::platform::FileIdentity>& identity,
                            std::vector<Connection>& dropped) {
  // Two lookups of the same missing path both give nullopt and count as the same file, so no
  // generation starts.
  if (path == path_ && identity == identity_) return;
  path_ = path;
  identity_ = identity;
  ++generation_;
  // idle_ is left empty. Its connections go to the caller's dropped vector and are destroyed after
  // the lock is released.
  dropped.swap(idle_);
}

ConnectionPool& idle_connections() {
  static auto* pool = new ConnectionPool();
  return *pool;
}

Connection open_connection(const std::filesystem::path& path, std::uint64_t& generation) {
  auto taken = idle_connections().take(path);
  generation = taken.generation;
  if (taken.conn) return std::move(*taken.conn);
  return Connection(path);
}

}  // namespace corvane::store
