// HashUtil: pinned digests of small trees (markers, ordering, unreadable entries, the dataset-hash
// construction), independence from chunk size and location, the two path errors and names that are not
// UTF-8.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kestrix/kestrix.hpp"
#include "temp_dir.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::kind_of;
using testing::TempDir;
using testing::Thrown;

// SHA-256 texts of the markers.
constexpr const char* kEmptyDirectory = "8bf2f3ede2f7fcfe37413cc68be3c70ffb51945156144de63399d1eb38966174";
// This is the value get_dirs_hash returns for an empty list.
constexpr const char* kEmptyList = "a6695c098416929a1042136538597fd9cbe2730580d97987bfacd161b66d1be6";

// Folders holding no files add nothing, so nested empty folders still give the empty-directory
// marker.
TEST(DirHash, EmptyTreesGiveTheMarkers) {
  TempDir dir;
  EXPECT_EQ(HashUtil::get_dir_files_hash(dir.str()), kEmptyDirectory);
  fs::create_directories(dir / "a/b/c");
  fs::create_directories(dir / "d");
  EXPECT_EQ(HashUtil::get_dir_files_hash(dir.str()), kEmptyDirectory);
  EXPECT_EQ(HashUtil::get_dirs_hash({}), kEmptyList);
}

// Each case is one tree, written as relative path and content pairs, with the digests it must
// give.
struct PinnedCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  const char* dir_files_hash;  // nullptr: not pinned
  const char* dirs_hash;       // nullptr: not pinned
};
// Shown by its name in test listings, not as a dump of its bytes.
void PrintTo(const PinnedCase& c, std::ostream* out) { *out << c.name; }

class DirHashPinned : public ::testing::TestWithParam<PinnedCase> {};

// The test builds the case's tree, then compares only the digests that the case pins.
TEST_P(DirHashPinned, MatchesTheConstruction) {
  TempDir dir;
  for (const auto& [path, content] : GetParam().files) dir.write(path, content);
  if (GetParam().dir_files_hash != nullptr) {
    EXPECT_EQ(HashUtil::get_dir_files_hash(dir.str()), GetParam().dir_files_hash);
  }
  if (GetParam().dirs_hash != nullptr) {
    EXPECT_EQ(HashUtil::get_dirs_hash({dir.str()}), GetParam().dirs_hash);
  }
}

// inner = SHA-256(path1 | digest1 | path2 | digest2 ...), dirs hash = SHA-256(hex(inner)).
INSTANTIATE_TEST_SUITE_P(
    Trees, DirHashPinned,
    ::testing::Values(PinnedCase{"one_file",
                                 {{"a.txt", "abc"}},
                                 "bdf8ff99119b2260e8163115ece7d5959e72db7c23459f9d3bef99cdb4335260",
                                 "46404d817af4114937e1f9e45ee81b7cf0bca69e8394fe8e7e8e5fde6b0e265f"},
                      PinnedCase{"empty_file_in_subfolder",
                                 {{"b/c.txt", ""}, {"a.txt", "abc"}},
                                 "cbd809772c4557c3ca14e0b97f91dac026973d2440ee06dee9562a4334d18e26",
                                 "be1623c5ccb6c3b0ed6071a3cef75044024a91222c5601fdcf6452704e9fffc7"},
                      // Code-point order of whole paths: "B" < "a", "-" < "/".
                      PinnedCase{"code_point_order",
                                 {{"a/b", "3"}, {"a-b", "2"}, {"B.txt", "1"}},
                                 "1c8177f0cb5608b9154ec5489ec5ae522954d7d242f4483aa368adb4e119928e",
                                 nullptr},
                      // A backslash in a name becomes "/", and the file is then looked up under that path.
                      PinnedCase{"backslash_in_name",
                                 {{"a\\b", "content"}},
                                 "e7521721592913ee797a681920510f33e1c51dd70b216f577f12ca5834d2d6d8",
                                 nullptr}),
    [](const ::testing::TestParamInfo<PinnedCase>& c) { return std::string(c.param.name); });

// The link is counted as a file that could not be read, not raised as an error. The pinned value
// catches any change in how such an entry is encoded.
TEST(DirHash, DanglingLinkCountsAsUnreadableFile) {
  TempDir dir;
  dir.write("ok.txt", "ok");
  fs::create_symlink(dir / "missing-target", dir / "dangling");
  EXPECT_EQ(HashUtil::get_dir_files_hash(dir.str()),
            "264c015d7f94d722bc9668d729c119b9bda3938df4986ecb1679afa2b2c95745");
}

// A link to a file is hashed under the link's own name with the target's content, and a folder
// link is skipped. This tree therefore matches one holding two plain copies.
TEST(DirHash, LinksToFilesAreFilesLinksToFoldersAreLeftOut) {
  TempDir outside;
  outside.write("x/inner.txt", "inner");
  outside.write("target.txt", "abc");
  TempDir with_links;
  with_links.write("real.txt", "abc");
  fs::create_directory_symlink(outside / "x", with_links / "linked-folder");
  fs::create_symlink(outside / "target.txt", with_links / "z-link.txt");
  TempDir plain;
  plain.write("real.txt", "abc");
  plain.write("z-link.txt", "abc");
  EXPECT_EQ(HashUtil::get_dir_files_hash(with_links.str()), HashUtil::get_dir_files_hash(plain.str()));
}

TEST(DirHash, IndependentOfChunkSizeAndLocation) {
  TempDir first;
  TempDir second;
  // The 100000 bytes cycle through 0 to 250, so data split at any chunk boundary still differs
  // from shifted or repeated data.
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  for (const auto* dir : {&first, &second}) {
    dir->write("data/big.bin", big);
    dir->write("data/sub/deeper/small.txt", "small");
    dir->write("中文/文件.json", "{}");
  }
  const auto reference = HashUtil::get_dir_files_hash(first.str());
  // The sizes range from one byte at a time to a size far beyond the file, which is then read in
  // one piece.
  for (const std::int64_t chunk : std::vector<std::int64_t>{1, 3, 4096, 65536, std::int64_t{1} << 40}) {
    EXPECT_EQ(HashUtil::get_dir_files_hash(first.str(), chunk), reference) << chunk;
    EXPECT_EQ(HashUtil::get_dir_files_hash(second.str(), chunk), reference) << chunk;
  }
  // Digests depend only on paths relative to the tree, not on where the tree lives.
  EXPECT_EQ(HashUtil::get_dirs_hash({first.str()}), HashUtil::get_dirs_hash({second.str()}, 7));
  // A trailing slash, "./data/.." and a doubled slash are all normalised to the same folder.
  EXPECT_EQ(HashUtil::get_dirs_hash({first.str()}), HashUtil::get_dirs_hash({first.str() + "/"}));
  EXPECT_EQ(HashUtil::get_dirs_hash({first.str()}), HashUtil::get_dirs_hash({first.str() + "/./data/.."}));
  EXPECT_EQ(HashUtil::get_dirs_hash({first.str()}), HashUtil::get_dirs_hash({first.str() + "//"}));
  // A chunk size of zero is refused as a value error.
  EXPECT_EQ(kind_of([&] { HashUtil::get_dir_files_hash(first.str(), 0); }), ErrorKind::value_error);
}

TEST(DirHash, ChangesFollowContentAndNamesNotTimes) {
  TempDir dir;
  dir.write("a/one.txt", "one");
  dir.write("two.txt", "two");
  const auto reference = HashUtil::get_dir_files_hash(dir.str());

  // Moving the modification time back five hours leaves the digest unchanged.
  fs::last_write_time(dir / "two.txt", fs::last_write_time(dir / "two.txt") - std::chrono::hours(5));
  EXPECT_EQ(HashUtil::get_dir_files_hash(dir.str()), reference);

  // The content keeps its length but one byte changes, and the digest follows the content.
  dir.write("two.txt", "twO");
  EXPECT_NE(HashUtil::get_dir_files_hash(dir.str()), reference);
  dir.write("two.txt", "two");
  EXPECT_EQ(HashUtil::get_dir_files_hash(dir.str()), reference);

  fs::rename(dir / "two.txt", dir / "three.txt");
  EXPECT_NE(HashUtil::get_dir_files_hash(dir.str()), reference);
  // Moving the file into a subfolder changes its relative path, so the digest changes again.
  fs::rename(dir / "three.txt", dir / "a/two.txt");
  EXPECT_NE(HashUtil::get_dir_files_hash(dir.str()), reference);
  fs::rename(dir / "a/two.txt", dir / "two.txt");
  EXPECT_EQ(HashUtil::get_dir_files_hash(dir.str()), reference);

  // Empty folders are ignored, but an empty file inside them counts.
  fs::create_directories(dir / "empty/folder");
  EXPECT_EQ(HashUtil::get_dir_files_hash(dir.str()), reference);
  dir.write("empty/folder/zero", "");
  EXPECT_NE(HashUtil::get_dir_files_hash(dir.str()), reference);
}

// The directory hash of `dir` computed as an unprivileged user (uid/gid 65534), so that folder
// permissions bind even when the tests run as root; nullopt when privileges cannot be dropped.
std::optional<std::string> hash_as_nobody(const std::string& dir) {
  // The child writes its digest to fds[1], and the parent reads it from fds[0].
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // setgroups and setgid must come before setuid, since an unprivileged process can no longer
    // change them. Exit code 77 tells the parent that dropping privileges failed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    // The child ends only through _exit, so an exception never unwinds into the child's copy of
    // the test runner.
    try {
      const std::string hash = HashUtil::get_dir_files_hash(dir);
      ::_exit(::write(fds[1], hash.data(), hash.size()) == static_cast<ssize_t>(hash.size()) ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  ::close(fds[1]);
  std::string text;
  char buffer[128];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // A failed fork also lands here: nothing was read, and pid < 0 short-circuits before waitpid is
  // called.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 77)
    return std::nullopt;
  // Any other non-zero exit fails the test, but the text read so far is still returned.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged hash failed";
  return text;
}

TEST(DirHash, FolderThatCannotBeListedContributesNothing) {
  TempDir dir;
  // The root is readable and enterable by others, so the unprivileged child can list it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  dir.write("keep.txt", "keep");
  const auto reference = HashUtil::get_dir_files_hash(dir.str());
  dir.write("locked/secret.txt", "secret");
  // With no permissions the folder cannot be listed, and it must drop out of the hash rather than
  // make it fail.
  fs::permissions(dir / "locked", fs::perms::none);
  // Root bypasses permission bits, so under root the check runs in a child as uid 65534.
  if (geteuid() != 0) {
    EXPECT_EQ(HashUtil::get_dir_files_hash(dir.str()), reference);
  } else {
    const auto unprivileged = hash_as_nobody(dir.str());
    if (!unprivileged) GTEST_SKIP() << "privileges could not be dropped";
    EXPECT_EQ(*unprivileged, reference);
  }
  // Owner access is restored so the locked folder can be listed and deleted again.
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

TEST(DirHash, ListsSortAndKeepDuplicates) {
  TempDir a;
  TempDir b;
  a.write("x.txt", "x");
  b.write("y.txt", "y");
  // The list is sorted before hashing, so its order does not matter, but a repeated entry counts
  // twice.
  const auto both = HashUtil::get_dirs_hash({a.str(), b.str()});
  EXPECT_EQ(HashUtil::get_dirs_hash({b.str(), a.str()}), both);
  EXPECT_NE(HashUtil::get_dirs_hash({a.str(), a.str()}), HashUtil::get_dirs_hash({a.str()}));
  EXPECT_NE(both, HashUtil::get_dirs_hash({a.str()}));
  // The empty directory inside a list contributes the text of its marker.
  TempDir empty;
  // The empty folder contributes its marker text, so the result equals neither marker.
  const auto with_empty = HashUtil::get_dirs_hash({empty.str()});
  EXPECT_NE(with_empty, kEmptyList);
  EXPECT_NE(with_empty, kEmptyDirectory);
}

TEST(DirHash, MissingPathAndFilePathFailWithTheirTexts) {
  TempDir dir;
  const auto file = dir.write("file.txt", "x").string();
  const auto missing = (dir / "missing").string();
  // The message is a fixed prefix followed by the path exactly as given.
  EXPECT_EQ(error_of([&] { HashUtil::get_dir_files_hash(missing); }),
            (Thrown{ErrorKind::not_found, "目录不存在: " + missing}));
  EXPECT_EQ(error_of([&] { HashUtil::get_dir_files_hash(file); }),
            (Thrown{ErrorKind::not_a_directory, "路径不是目录: " + file}));
  // An empty path is reported as not found, with nothing after the prefix.
  EXPECT_EQ(error_of([&] { HashUtil::get_dir_files_hash(""); }),
            (Thrown{ErrorKind::not_found, "目录不存在: "}));
  // Through a list, the errors name the normalised path.
  EXPECT_EQ(error_of([&] {
              // The first entry is valid. The second is normalised before it is reported, so
              // "//./missing/" becomes "/missing".
              HashUtil::get_dirs_hash({dir.str(), dir.str() + "//./missing/"});
            }),
            (Thrown{ErrorKind::not_found, "目录不存在: " + missing}));
  // "x/../" is resolved in the text even though x does not exist, and the path it leaves is a
  // file.
  EXPECT_EQ(error_of([&] { HashUtil::get_dirs_hash({dir.str() + "/x/../file.txt"}); }),
            (Thrown{ErrorKind::not_a_directory, "路径不是目录: " + file}));
  // A dangling link to a folder does not exist; a link to a folder is one.
  fs::create_directory_symlink(dir / "gone", dir / "dangling");
  // A dangling folder link is reported as not_found, not as not_a_directory.
  EXPECT_EQ(error_of([&] { HashUtil::get_dir_files_hash((dir / "dangling").string()); }),
            (Thrown{ErrorKind::not_found, "目录不存在: " + (dir / "dangling").string()}));
  fs::create_directory_symlink(dir.path(), dir / "self");
  // A link to a folder is followed and gives the same digest as the folder itself.
  EXPECT_EQ(HashUtil::get_dir_files_hash((dir / "self").string()), HashUtil::get_dir_files_hash(dir.str()));
}

TEST(DirHash, NameThatIsNotUtf8FailsWithTheFirstBadPath) {
  TempDir dir;
  dir.write("a.txt", "a");
  dir.write("z\xff", "z");
  dir.write("sub/\xfe.txt", "s");
  // Paths are checked in sorted order, so "sub/..." is reported before "z...", with the bad byte
  // shown as \xfe.
  EXPECT_EQ(error_of([&] { HashUtil::get_dir_files_hash(dir.str()); }),
            (Thrown{ErrorKind::value_error, "a file path under " + dir.str() +
                                                " is not valid UTF-8: sub/\\xfe.txt"}));
}

}  // namespace
}  // namespace kestrix
