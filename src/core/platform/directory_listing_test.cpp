#include "core/platform/directory_listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "support/test_support.h"

namespace corvane::core::platform {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Every entry of an open listing by name with its kind; the listing's own status is taken where
// the kind is not told.
std::map<std::string, EntryKind> kinds_of(DirectoryListing& listing) {
  std::map<std::string, EntryKind> kinds;
  std::error_code error;
  while (const DirectoryEntry* entry = listing.next(error)) {
    EntryKind kind = entry->status != nullptr ? entry->status->kind : entry->kind;
    EntryStatus status;
    if (kind == EntryKind::unknown && !listing.status(entry->name, false, status)) kind = status.kind;
    kinds[entry->name] = kind;
  }
  EXPECT_FALSE(error) << error.message();
  return kinds;
}

// A folder's entries come with their kinds and without "." and ".."; a subdirectory opens
// relative to its parent, a link to a directory there does not (while the starting path may be
// one); statuses are read relative to the directory, links followed or not.
TEST(DirectoryListing, ListsKindsOpensSubdirectoriesAndReadsStatuses) {
  TempDir tmp;
  write_file(tmp / "tree" / "a.txt", "12345");
  write_file(tmp / "tree" / "sub" / "b.bin", "xy");
  fs::create_symlink("a.txt", tmp / "tree" / "to_a");
  fs::create_directory_symlink("sub", tmp / "tree" / "to_sub");
  fs::create_directory_symlink(tmp / "tree", tmp / "tree_link");

  std::error_code error;
  DirectoryListing root((tmp / "tree_link").string(), error);
  ASSERT_TRUE(root.is_open()) << error.message();
  EXPECT_EQ(kinds_of(root), (std::map<std::string, EntryKind>{{"a.txt", EntryKind::regular},
                                                               {"sub", EntryKind::directory},
                                                               {"to_a", EntryKind::symlink},
                                                               {"to_sub", EntryKind::symlink}}));

  const DirectoryListing sub(root, "sub", error);
  ASSERT_TRUE(sub.is_open()) << error.message();
  const DirectoryListing through_link(root, "to_sub", error);
  EXPECT_FALSE(through_link.is_open());
  EXPECT_TRUE(error);
  const DirectoryListing missing(root, "missing", error);
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);

  EntryStatus link;
  EntryStatus target;
  EntryStatus file;
  ASSERT_FALSE(root.status("to_a", false, link));
  ASSERT_FALSE(root.status("to_a", true, target));
  ASSERT_FALSE(path_status(tmp / "tree" / "a.txt", false, file));
  EXPECT_EQ(link.kind, EntryKind::symlink);
  EXPECT_EQ(target.kind, EntryKind::regular);
  EXPECT_EQ(target.size, 5);
  EXPECT_EQ(target.identity, file.identity);
  EXPECT_NE(link.identity, file.identity);
  EXPECT_EQ(target.modified_ns, file.modified_ns);
  EXPECT_EQ(fs::file_time_type::clock::to_sys(fs::last_write_time(tmp / "tree" / "a.txt")).time_since_epoch(),
            std::chrono::nanoseconds(file.modified_ns));
  EntryStatus in_sub;
  ASSERT_FALSE(sub.status("b.bin", true, in_sub));
  EXPECT_EQ(in_sub.size, 2);
  EXPECT_EQ(root.status("missing", true, in_sub), std::errc::no_such_file_or_directory);

  fs::create_symlink("missing", tmp / "dangling");
  EXPECT_EQ(path_status(tmp / "dangling", true, in_sub), std::errc::no_such_file_or_directory);
  ASSERT_FALSE(path_status(tmp / "dangling", false, in_sub));
  EXPECT_EQ(in_sub.kind, EntryKind::symlink);

  const DirectoryListing not_a_folder((tmp / "tree" / "a.txt").string(), error);
  EXPECT_FALSE(not_a_folder.is_open());
  EXPECT_EQ(error, std::errc::not_a_directory);
}

}  // namespace
}  // namespace corvane::core::platform
