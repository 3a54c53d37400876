#include "core/platform/file_identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace corvane::core::platform {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Two names of one file (a hard link, a symbolic link) share its identity; a file made again
// under the same name, or another file, has its own; a missing file has none.
TEST(FileIdentity, NamesOneFileAndTellsAReplacedOneApart) {
  TempDir tmp;
  write_file(tmp / "a.db", "a");
  write_file(tmp / "b.db", "b");
  fs::create_hard_link(tmp / "a.db", tmp / "hard.db");
  fs::create_symlink(tmp / "a.db", tmp / "soft.db");

  const auto a = file_identity(tmp / "a.db");
  ASSERT_TRUE(a);
  EXPECT_EQ(file_identity(tmp / "hard.db"), a);
  EXPECT_EQ(file_identity(tmp / "soft.db"), a);
  EXPECT_NE(file_identity(tmp / "b.db"), a);

  // Made again while the old file lives on under another name, so its number cannot be reused.
  fs::rename(tmp / "a.db", tmp / "old.db");
  write_file(tmp / "a.db", "a");
  EXPECT_NE(file_identity(tmp / "a.db"), a);
  EXPECT_EQ(file_identity(tmp / "missing.db"), std::nullopt);
}

}  // namespace
}  // namespace corvane::core::platform
