#include "engine/issue_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Links are resolved whichever part of the path they are: a linked file or folder inside the
// dataset names its target, a link leading out of it gives the link's own name. The folder of each
// path is resolved once and reused, so these also check that the reuse keeps the answers.
TEST(IssuePathNormalizer, ResolvesLinksLikeTheCanonicalPath) {
  testing::TempDir root;
  testing::TempDir other;
  write_file(root / "a" / "b.png", "x");
  write_file(other / "out.png", "x");
  fs::create_symlink(root / "a" / "b.png", root / "a" / "to_b.png");
  fs::create_symlink(other / "out.png", root / "a" / "to_out.png");
  fs::create_symlink(root / "a", root / "folder_link");
  fs::create_symlink(other.path(), root / "outside_link");
  fs::create_symlink(root.path(), other / "root_link");

  const std::pair<fs::path, std::string> cases[] = {
      {root / "a" / "b.png", "a/b.png"},
      {root / "a" / "to_b.png", "a/b.png"},
      {root / "a" / "to_out.png", "to_out.png"},
      {root / "folder_link" / "b.png", "a/b.png"},
      {root / "folder_link" / "r.jsonl:3", "a/r.jsonl:3"},
      {root / "outside_link" / "out.png", "out.png"},
      {root / "a" / ".." / "a" / "b.png", "a/b.png"},
      {root / "a" / ".", "a"},
      {root / "a" / "gone" / "deeper.txt", "a/gone/deeper.txt"},
  };
  for (const auto& base : {root.path(), other / "root_link"}) {
    IssuePathNormalizer normalizer(base.string());
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& [input, expected] : cases) EXPECT_EQ(normalizer.relative(input.string()), expected) << input;
  }
  IssuePathNormalizer missing_root((root / "nowhere").string());
  EXPECT_EQ(missing_root.relative((root / "a" / "b.png").string()), "b.png");
}

}  // namespace
}  // namespace corvane::engine
