// The pool of idle connections to the task store's database file, handed from finished sessions
// to later ones (opening a connection costs more than most requests' queries). Each connection is
// labelled with the generation of the file it was opened on; a generation ends when the file
// changes (another path, or the same name with another file identity: the file was replaced).
// Connections of an ended generation are dropped, idle or returning, so no session ever reaches a
// removed file through an old connection. Every call is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "core/platform/file_identity.h"
#include "store/sqlite_db.h"

namespace corvane::store {

class ConnectionPool {
 public:
  struct Taken {
    std::optional<Connection> conn;  // an idle connection, when there was one
    std::uint64_t generation = 0;    // the label of a connection opened now
  };

  // An idle connection to `path` when there is one, and the current generation's label.
  Taken take(const std::filesystem::path& path);
  // Keeps `conn` (opened on `path` in `generation`) idle for a later take(), unless the file
  // changed meanwhile or enough connections are idle already.
  void give(const std::filesystem::path& path, Connection conn, std::uint64_t generation);

  static constexpr std::size_t kMaxIdle = 8;

 private:
  // Starts a new generation when the file is not the one of the current generation.
  void follow(const std::filesystem::path& path, const std::optional<core::platform::FileIdentity>& identity,
              std::vector<Connection>& dropped);

  std::mutex mutex_;  // guards the members below
  std::filesystem::path path_;
  std::optional<core::platform::FileIdentity> identity_;
  std::uint64_t generation_ = 0;
  std::vector<Connection> idle_;
};

// The process's pool. Never destroyed: sessions may end on threads that outlive static destruction.
ConnectionPool& idle_connections();

// An idle connection to `path` from the process's pool, or a new one; `generation` receives its label.
Connection open_connection(const std::filesystem::path& path, std::uint64_t& generation);

}  // namespace corvane::store
