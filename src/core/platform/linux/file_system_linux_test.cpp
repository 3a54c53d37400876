/*
 * Checks the pseudo file system lookup and read_regular_file against real files: /proc and /sys
 * paths, links into them from a temporary folder, and small files read at and past their limit.
 * The cases compare exact names and exact error texts, so changing a message breaks them.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/platform/file_system.h"
#include "support/test_support.h"

namespace corvane::core::platform {
namespace {

using corvane::testing::TempDir;
using corvane::testing::write_file;

// Kernel-made file systems are named, by path (links followed) and by open descriptor; files of
// stored content (the temporary folder, a link from there into it) are not.
TEST(PseudoFileSystem, KernelMadeFileSystemsAreNamedStoredContentIsNot) {
  TempDir tmp;
  write_file(tmp / "plain.txt", "x");
  // A link inside stored content that points into /proc must still be named proc, since statfs and
  // open follow links.
  std::filesystem::create_symlink("/proc/self/status", tmp / "status_link");
  std::filesystem::create_symlink(tmp / "plain.txt", tmp / "plain_link");
  struct Case {
    std::string path;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {"/proc/self/status", "proc"},
      {(tmp / "status_link").string(), "proc"},
      {"/sys/kernel", "sysfs"},
      {(tmp / "plain.txt").string(), std::nullopt},
      {(tmp / "plain_link").string(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Paths absent here, such as /sys in some containers, are skipped rather than failed.
    if (!std::filesystem::exists(c.path)) continue;  // no sysfs in this container
    EXPECT_EQ(pseudo_file_system_of(c.path.c_str()), c.name);
    // O_NONBLOCK keeps the open from waiting on any file it reaches.
    const int fd = ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pseudo_file_system_of(fd), c.name);
    ::close(fd);
  }
  EXPECT_THROW(pseudo_file_system_of((tmp / "missing").c_str()), std::system_error);
  // -1 is not a descriptor, so fstatfs fails and the lookup throws.
  EXPECT_THROW(pseudo_file_system_of(-1), std::system_error);
}

TEST(ReadRegularFile, ReadsUpToTheLimitAndNamesTheFileWhenItCannot) {
  TempDir tmp;
  write_file(tmp / "four.bin", std::string("a\0b\n", 4));
  write_file(tmp / "empty.bin", "");
  EXPECT_EQ(read_regular_file(tmp / "four.bin", 4), std::string("a\0b\n", 4));
  // A limit of 0 still reads an empty file: a size of 0 is not above 0, and the one byte asked
  // beyond the limit meets the end at once.
  EXPECT_EQ(read_regular_file(tmp / "empty.bin", 0), "");
  try {
    (void)read_regular_file(tmp / "four.bin", 3);
    ADD_FAILURE() << "a file above the limit was read";
  } catch (const FileReadRefused& e) {
    EXPECT_EQ(std::string(e.what()),
              (tmp / "four.bin").string() + ": file too large: 4 bytes, at most 3 are read");
  }
  try {
    (void)read_regular_file(tmp / "missing.bin", 10);
    ADD_FAILURE() << "a missing file was read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(std::string(e.what()), (tmp / "missing.bin").string() + ": No such file or directory");
  }
}

}  // namespace
}  // namespace corvane::core::platform
