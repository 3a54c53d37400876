#include "store/connection_pool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/task_schema.h"
#include "support/test_support.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;

// How many connections a pool hands out before it has none left for `path`.
int drain(ConnectionPool& pool, const fs::path& path) {
  int count = 0;
  while (pool.take(path).conn) ++count;
  return count;
}

// Connections given back wait for the next sessions, up to the pool's limit, as long as the file
// stays the same; a file replaced under the same name, another file, or a connection of an ended
// generation is never handed out again; a missing file keeps none.
TEST(ConnectionPool, KeepsConnectionsOfTheCurrentFileOnly) {
  TempDir tmp;
  const fs::path db = tmp / "checker.db";
  const fs::path other = tmp / "other.db";
  init_db(db);
  init_db(other);
  ConnectionPool pool;

  const auto first = pool.take(db);
  EXPECT_FALSE(first.conn);
  for (std::size_t i = 0; i < ConnectionPool::kMaxIdle + 2; ++i) pool.give(db, Connection(db), first.generation);
  EXPECT_EQ(drain(pool, db), static_cast<int>(ConnectionPool::kMaxIdle));

  pool.give(db, Connection(db), first.generation);
  const auto elsewhere = pool.take(other);  // another file ends the generation
  EXPECT_FALSE(elsewhere.conn);
  EXPECT_NE(elsewhere.generation, first.generation);
  pool.give(other, Connection(other), elsewhere.generation);
  EXPECT_EQ(drain(pool, db), 0);

  const auto before = pool.take(db);
  pool.give(db, Connection(db), before.generation);
  const fs::path aside = tmp / "aside.db";
  fs::rename(db, aside);  // the old file lives on, so the new one cannot get its number
  init_db(db);
  pool.give(db, Connection(db), before.generation);  // opened on the old file
  const auto after = pool.take(db);
  EXPECT_FALSE(after.conn);
  EXPECT_NE(after.generation, before.generation);

  const fs::path missing = tmp / "missing.db";
  const auto none = pool.take(missing);
  pool.give(missing, Connection(aside), none.generation);
  EXPECT_EQ(drain(pool, missing), 0);
}

}  // namespace
}  // namespace corvane::store
