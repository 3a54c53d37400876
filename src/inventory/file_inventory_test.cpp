/*
 * Tests build_file_inventory and the FileInventory it returns against real trees made in a
 * TempDir: files, subdirectories, symbolic links, FIFOs, unreadable folders and links into /proc
 * and /sys. Most expected orders are not written out by hand but taken from
 * std::filesystem::recursive_directory_iterator over the same tree, since both walk depth-first in
 * the system's listing order. describe() flattens an inventory into plain strings so one matcher
 * can check entries and issues together. open_fd_count() is read before and after a build to show
 * that no directory descriptor outlives it, including when cancellation throws partway.
 */
#include "inventory/file_inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/cancellation.h"
#include "core/text_util.h"
#include "support/test_support.h"

namespace corvane::inventory {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// What an inventory holds, one line per file ("file REL SIZE") and per issue ("OP REL: DETAIL").
std::vector<std::string> describe(const FileInventory& inventory) {
  // Files come first, in entry order, and then issues, so the lines show no interleaving of the
  // two; most tests therefore compare them unordered.
  std::vector<std::string> lines;
  for (const FileInventoryEntry& entry : inventory.entries())
    lines.push_back("file " + std::string(entry.relative_path()) + " " + std::to_string(entry.size_bytes()));
  for (const FileScanIssue& issue : inventory.scan_issues())
    lines.push_back(issue.operation + " " + issue.relative_path + ": " + issue.detail);
  return lines;
}

// describe() of the inventory built by a child process running as "nobody", so that permissions
// bite even when the tests run as root; nullopt when the privileges cannot be dropped.
std::optional<std::vector<std::string>> describe_as_nobody(const fs::path& root) {
  // The inventory cannot leave the child process, so its description comes back as newline-joined
  // text and is split into lines again below.
  const auto text = corvane::testing::output_as_nobody([&] {
    std::string out;
    for (const std::string& line : describe(build_file_inventory(root.string()))) out += line + "\n";
    return out;
  });
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::ptrdiff_t open_fd_count() {
  // The iterator holds a descriptor of its own while counting, but it does so on every call, so
  // comparing a count before a build with one after stays fair.
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

TEST(FileInventoryTest, EmptyFolderGivesAnEmptyInventory) {
  TempDir tmp;
  const FileInventory inventory = build_file_inventory(tmp.path());
  EXPECT_EQ(inventory.root(), tmp.path().string());
  EXPECT_EQ(inventory.size(), 0u);
  EXPECT_EQ(inventory.begin(), inventory.end());
  EXPECT_EQ(inventory.total_size_bytes(), 0);
  EXPECT_THAT(inventory.scan_issues(), IsEmpty());
  // A lookup of a path under the root that was never scanned yields nullptr rather than throwing.
  EXPECT_EQ(inventory.entry_for((tmp / "x").string()), nullptr);
}

TEST(FileInventoryTest, SuffixIsTheLowerCasedExtensionOfTheName) {
  struct Case {
    const char* relative;
    const char* suffix;
  };
  // Only the last name's final dot counts: "b.tar.Gz" gives ".gz" and the dot in "v1.0" is
  // ignored. A name whose only dot leads (".hidden") or ends it ("name.") gets no suffix, while
  // "..double" has its last dot at index 1 and gives ".double".
  const Case cases[] = {
      {"A.JPG", ".jpg"},       {"b.tar.Gz", ".gz"}, {"README", ""},
      {".hidden", ""},         {"name.", ""},       {"plain.png", ".png"},
      {"..double", ".double"}, {"v1.0/notes", ""},  {"v1.0/Photo.TIFF", ".tiff"},
  };
  TempDir tmp;
  for (const Case& c : cases) write_file(tmp / c.relative, "");
  const FileInventory inventory = build_file_inventory(tmp.path());
  // Nine regular files; the directory "v1.0" is not an entry.
  ASSERT_EQ(inventory.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const FileInventoryEntry* entry = inventory.entry_for((tmp / c.relative).string());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->suffix(), c.suffix);
    // For a path outside the inventory, suffix_for works from the name alone and must agree with
    // what the scan stored.
    EXPECT_EQ(inventory.suffix_for("/elsewhere/" + std::string(c.relative)), c.suffix);
  }
}

TEST(FileInventoryTest, PathsStartWithTheDatasetPathAsGiven) {
  TempDir tmp;
  write_file(tmp / "data" / "sub" / "deeper" / "file.ext", "abc");
  fs::create_directory_symlink("data", tmp / "data_link");
  const std::string base = tmp.path().string();
  // fs::relative works from the current working directory, which the build then uses to resolve
  // this relative root.
  const std::string relative = fs::relative(tmp / "data").string();
  // A trailing slash, "." and ".." components, a link to the folder and a relative path: each
  // spelling must survive unchanged in every entry's path.
  const std::string roots[] = {base + "/data", base + "/data/", base + "/./data/../data", base + "/data_link",
                               relative};
  for (const std::string& root : roots) {
    SCOPED_TRACE(root);
    const FileInventory inventory = build_file_inventory(root);
    EXPECT_EQ(inventory.root(), root);
    ASSERT_EQ(inventory.size(), 1u);
    // A root that already ends in "/" gets no second one: root "/t/data/" gives
    // "/t/data/sub/deeper/file.ext", while the relative path stays the same.
    const std::string prefix = root.back() == '/' ? root : root + "/";
    EXPECT_EQ(inventory[0], prefix + "sub/deeper/file.ext");
    EXPECT_EQ(inventory.entries()[0].relative_path(), "sub/deeper/file.ext");
    EXPECT_EQ(inventory.total_size_bytes(), 3);
  }
}

TEST(FileInventoryTest, WalkIsDepthFirstInListingOrder) {
  TempDir tmp;
  for (const char* dir : {"k", "b", "q", "e"}) {
    for (const char* sub : {"m", "c", "x"}) write_file(tmp / dir / sub / "leaf.txt", "");
    for (const char* file : {"z.txt", "a.txt", "n.txt"}) write_file(tmp / dir / file, "");
  }
  for (const char* file : {"y.txt", "d.txt", "p.txt"}) write_file(tmp / file, "");
  // std::filesystem walks depth-first too, each directory in the order the system lists it.
  std::vector<std::string> expected;
  // This iterator does not enter directory links by default, and the tree has none, so it lists
  // exactly the regular files the inventory should hold.
  for (const auto& item : fs::recursive_directory_iterator(tmp.path()))
    if (item.is_regular_file()) expected.push_back(item.path().string());

  const FileInventory inventory = build_file_inventory(tmp.path());
  // Building a vector from begin() and end() runs the path iterator the way standard algorithms
  // use it.
  EXPECT_THAT(std::vector<std::string>(inventory.begin(), inventory.end()), ElementsAreArray(expected));
  const FileInventoryPaths paths = inventory.paths();
  ASSERT_EQ(paths.size(), expected.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(paths[i], inventory[i]);
}

// A tree big enough that the files' status calls are spread over threads and that the walk settles
// its pending files several times on the way (more directories than it keeps open): entries and
// issues still come in walk order, each entry with its own file's size and identity, and no
// directory stays open.
TEST(FileInventoryTest, ManyFilesAndDirectoriesKeepWalkOrderAndTheirOwnStatus) {
  TempDir tmp;
  for (int d = 0; d < 300; ++d) {
    // Because 37 and 300 share no factor, (d * 37) % 300 gives every name d0 to d299 exactly once,
    // but in scrambled order: d = 1 gives d37 and d = 9 gives d33.
    const fs::path dir = tmp / ("d" + std::to_string((d * 37) % 300));
    // File sizes are d % 7 + f bytes (d = 3, f = 2 gives 5), so a status result attached to the
    // wrong entry would usually show up as a wrong size.
    for (int f = 0; f < 9; ++f) write_file(dir / ("f" + std::to_string(f) + ".bin"), std::string(d % 7 + f, 'x'));
    // d = 0, 50, …, 250 gives six dangling links, and d = 0, 60, …, 240 below gives five links
    // back to their own directory.
    if (d % 50 == 0) fs::create_symlink("missing", dir / "dangling");
    if (d % 60 == 0) fs::create_directory_symlink(".", dir / "self");
  }
  std::vector<std::string> expected_files;
  std::vector<std::string> expected_issues;
  for (const auto& item : fs::recursive_directory_iterator(tmp.path())) {
    // Dangling links become "stat" issues in the inventory. The self links are neither issues nor
    // files here, matching a scan that leaves links to directories out without a word.
    if (item.is_symlink() && !fs::exists(item.path())) expected_issues.push_back(item.path().string());
    else if (item.is_regular_file()) expected_files.push_back(item.path().string());
  }
  // 300 directories with 9 files each make 2700.
  ASSERT_GE(expected_files.size(), 2700u);

  const std::ptrdiff_t fds_before = open_fd_count();
  const FileInventory inventory = build_file_inventory(tmp.path(), {}, true);
  EXPECT_EQ(open_fd_count(), fds_before) << "a directory stayed open";
  EXPECT_THAT(std::vector<std::string>(inventory.begin(), inventory.end()), ElementsAreArray(expected_files));
  std::vector<std::string> issues;
  for (const FileScanIssue& issue : inventory.scan_issues()) {
    EXPECT_EQ(issue.operation, "stat");
    issues.push_back(issue.path);
  }
  EXPECT_THAT(issues, ElementsAreArray(expected_issues));
  ASSERT_EQ(inventory.identities().size(), inventory.size());
  for (std::size_t i = 0; i < inventory.size(); ++i) {
    struct stat status {};
    // ::stat follows links, just as the scan's own status call does, so the two see the same file.
    ASSERT_EQ(::stat(std::string(inventory[i]).c_str(), &status), 0);
    const FileIdentity& identity = inventory.identities()[i];
    EXPECT_EQ(inventory.entries()[i].size_bytes(), status.st_size) << inventory[i];
    EXPECT_EQ(identity.inode, status.st_ino) << inventory[i];
    EXPECT_EQ(identity.device, status.st_dev) << inventory[i];
    // Only the modification time is checked; ctime_ns is left unchecked.
    EXPECT_EQ(identity.mtime_ns, status.st_mtim.tv_sec * 1'000'000'000 + status.st_mtim.tv_nsec) << inventory[i];
  }
}

TEST(FileInventoryTest, UnreadableSubdirectoryGivesOneScandirIssueAndSiblingsAreListed) {
  TempDir tmp;
  write_file(tmp / "a.txt", "a");
  write_file(tmp / "locked" / "hidden.txt", "h");
  write_file(tmp / "open" / "b.txt", "bb");
  // Others get read and search rights on the temp folder so the unprivileged child can enter it,
  // while "locked" loses every permission, which makes its listing fail and leaves its siblings
  // readable.
  fs::permissions(tmp.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(tmp / "locked", fs::perms::none);

  std::vector<std::string> found;
  if (::geteuid() != 0) {
    found = describe(build_file_inventory(tmp.path()));
  } else if (auto as_nobody = describe_as_nobody(tmp.path())) {
    found = *as_nobody;
  } else {
    GTEST_SKIP() << "running as root and cannot drop privileges, so permissions do not apply";
  }
  EXPECT_THAT(found,
              UnorderedElementsAre("file a.txt 1", "file open/b.txt 2", "scandir locked: Permission denied"));
}

TEST(FileInventoryTest, LinksToFilesAreListedLinksToDirectoriesIgnoredDanglingLinksReported) {
  TempDir tmp;
  write_file(tmp / "target.bin", "12345");
  write_file(tmp / "dir" / "inner.txt", "x");
  fs::create_symlink("target.bin", tmp / "file_link");
  fs::create_directory_symlink("dir", tmp / "dir_link");
  fs::create_directory_symlink(".", tmp / "loop");
  fs::create_symlink("missing.bin", tmp / "dangling");
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0644), 0);

  const FileInventory inventory = build_file_inventory(tmp.path());
  // file_link counts its target's 5 bytes again. dir_link and loop are neither entered nor
  // reported, the FIFO is skipped silently and only the dangling link is an issue: 5 + 5 + 1 = 11
  // bytes.
  EXPECT_THAT(describe(inventory),
              UnorderedElementsAre("file target.bin 5", "file file_link 5", "file dir/inner.txt 1",
                                   "stat dangling: No such file or directory"));
  // The issue names the link itself, not its missing target.
  EXPECT_EQ(inventory.scan_issues().at(0).path, (tmp / "dangling").string());
  EXPECT_EQ(inventory.total_size_bytes(), 11);
}

// Files of kernel-made file systems are no dataset content: links to them are scan issues naming
// the link, while a link to an ordinary file outside the folder is still followed and a FIFO is
// still skipped without a word.
TEST(FileInventoryTest, LinksIntoKernelMadeFileSystemsAreScanIssuesTheRestIsIntact) {
  TempDir tmp;
  TempDir outside;
  write_file(tmp / "a.txt", "abc");
  write_file(tmp / "sub" / "b.txt", "de");
  write_file(outside / "elsewhere.bin", "12345");
  fs::create_symlink(outside / "elsewhere.bin", tmp / "outside_link");
  fs::create_symlink("/proc/self/environ", tmp / "environ");
  fs::create_symlink("/proc/self/status", tmp / "sub" / "status");
  fs::create_symlink("/proc/kmsg", tmp / "kmsg");  // a read of it would wait for the kernel's next message
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0644), 0);
  std::vector<std::string> expected = {"file a.txt 3", "file sub/b.txt 2", "file outside_link 5",
                                       "stat environ: special file skipped (proc file system)",
                                       "stat sub/status: special file skipped (proc file system)"};
  // Where /proc/kmsg is absent, the link simply dangles and gives the ordinary stat error instead.
  if (fs::exists("/proc/kmsg")) expected.push_back("stat kmsg: special file skipped (proc file system)");
  else expected.push_back("stat kmsg: No such file or directory");
  // The sysfs case is added only where that file exists, so the test holds on hosts without it.
  if (fs::is_regular_file("/sys/kernel/uevent_seqnum")) {
    fs::create_symlink("/sys/kernel/uevent_seqnum", tmp / "sub" / "seqnum");
    expected.push_back("stat sub/seqnum: special file skipped (sysfs file system)");
  }

  const FileInventory inventory = build_file_inventory(tmp.path(), {}, true);
  EXPECT_THAT(describe(inventory), ::testing::UnorderedElementsAreArray(expected));
  // 3 + 2 + 5 bytes; the skipped kernel files add nothing to the total.
  EXPECT_EQ(inventory.total_size_bytes(), 10);
  EXPECT_EQ(inventory.identities().size(), inventory.size());
  for (const FileScanIssue& issue : inventory.scan_issues())
    EXPECT_EQ(issue.path, (tmp / issue.relative_path).string());

  // A dataset path inside /proc is walked, but none of its files is taken in.
  const FileInventory proc = build_file_inventory("/proc/sys/kernel/random");
  EXPECT_EQ(proc.size(), 0u);
  EXPECT_FALSE(proc.scan_issues().empty());
  for (const FileScanIssue& issue : proc.scan_issues())
    EXPECT_EQ(issue.detail, "special file skipped (proc file system)") << issue.relative_path;
}

TEST(FileInventoryTest, RootMissingOrNotADirectoryGivesOneScandirIssue) {
  TempDir tmp;
  write_file(tmp / "file.txt", "x");
  const std::pair<std::string, std::string> cases[] = {
      {(tmp / "missing").string(), "No such file or directory"},
      {(tmp / "file.txt").string(), "Not a directory"},
  };
  for (const auto& [root, detail] : cases) {
    SCOPED_TRACE(root);
    const FileInventory inventory = build_file_inventory(root);
    EXPECT_EQ(inventory.size(), 0u);
    EXPECT_EQ(inventory.total_size_bytes(), 0);
    ASSERT_EQ(inventory.scan_issues().size(), 1u);
    const FileScanIssue& issue = inventory.scan_issues()[0];
    EXPECT_EQ(issue.path, root);
    EXPECT_EQ(issue.relative_path, ".");
    EXPECT_EQ(issue.operation, "scandir");
    // The detail is the system's error text for the failed listing of the root.
    EXPECT_EQ(issue.detail, detail);
  }
}

TEST(FileInventoryTest, CancellationIsAskedPerDirectoryAndEntryAndEndsTheBuild) {
  TempDir tmp;
  write_file(tmp / "top.txt", "");
  write_file(tmp / "sub" / "inner.txt", "");
  int calls = 0;
  build_file_inventory(tmp.path(), [&] { ++calls; });
  EXPECT_EQ(calls, 5);  // the folder, top.txt, sub as an entry, sub as a directory, inner.txt

  const std::ptrdiff_t fds_before = open_fd_count();
  // Every call position from the first to the fifth throws once, including the two calls for "sub"
  // as an entry and as a directory, so the exception must surface from each point in the walk.
  for (int stop_at = 1; stop_at <= calls; ++stop_at) {
    int seen = 0;
    const auto cancel = [&] {
      if (++seen == stop_at) throw core::TaskCancellationRequested();
    };
    EXPECT_THROW(build_file_inventory(tmp.path(), cancel), core::TaskCancellationRequested)
        << "at call " << stop_at;
  }
  // The descriptor count is checked only after all five cancelled builds, so a directory left open
  // by any one of them shows up here.
  EXPECT_EQ(open_fd_count(), fds_before) << "a directory stayed open";
}

TEST(FileInventoryTest, LookupsFindEveryEntryByItsPathAndSurviveAMove) {
  TempDir tmp;
  for (int i = 0; i < 300; ++i)
    write_file(tmp / std::string("d").append(std::to_string(i % 7)) /
                   std::string("f").append(std::to_string(i)).append(".Bin"),
               std::string(i % 13, 'x'));
  FileInventory built = build_file_inventory(tmp.path());
  // Move construction followed by move assignment; entries point into storage that moves along
  // with the inventory, so the pointer identity checked below still holds.
  FileInventory moved(std::move(built));
  FileInventory inventory;
  inventory = std::move(moved);
  EXPECT_TRUE(built.empty());  // NOLINT(bugprone-use-after-move): a moved-from inventory is empty
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  ASSERT_EQ(inventory.size(), 300u);
  for (const FileInventoryEntry& entry : inventory.entries()) {
    EXPECT_EQ(inventory.entry_for(entry.path()), &entry);
    EXPECT_EQ(inventory.size_for(entry.path()), entry.size_bytes());
    EXPECT_EQ(inventory.suffix_for(entry.path()), ".bin");
    EXPECT_EQ(inventory.relative_posix(entry.path()), entry.relative_path());
    // path().data() is NUL-terminated, ready for the system's file functions.
    EXPECT_EQ(static_cast<std::uintmax_t>(entry.size_bytes()), fs::file_size(entry.path().data()));
  }
  // Lookups compare full paths exactly, so a relative path alone finds nothing.
  EXPECT_EQ(inventory.entry_for(inventory.entries()[0].relative_path()), nullptr);
  const std::string outside = (tmp / "elsewhere" / "X.PNG").string();
  EXPECT_EQ(inventory.entry_for(outside), nullptr);
  EXPECT_EQ(inventory.size_for(outside), std::nullopt);
  EXPECT_EQ(inventory.relative_posix(outside), std::nullopt);
  EXPECT_EQ(inventory.suffix_for(outside), ".png");
  EXPECT_EQ(inventory.suffix_for("notes/README"), "");
}

TEST(FileInventoryTest, TotalSizeOfAnInventoryOrOfAListOfPaths) {
  TempDir tmp;
  write_file(tmp / "three.bin", "abc");
  write_file(tmp / "sub" / "four.bin", "abcd");
  fs::create_symlink("three.bin", tmp / "link");
  const FileInventory inventory = build_file_inventory(tmp.path());
  // missing.bin adds nothing and the link counts its target again: 3 + 3 + 4 = 10, the same as the
  // inventory's three entries.
  const std::vector<fs::path> paths = {tmp / "three.bin", tmp / "missing.bin", tmp / "link",
                                       tmp / "sub" / "four.bin"};
  const std::vector<std::string> texts(paths.begin(), paths.end());
  EXPECT_EQ(compute_total_size_bytes(paths), 10);
  EXPECT_EQ(compute_total_size_bytes(texts), 10);

  fs::remove_all(tmp / "sub");
  fs::remove(tmp / "three.bin");
  EXPECT_EQ(compute_total_size_bytes(inventory), 10);  // from the snapshot, not the files
  // With the files removed, "link" dangles too, so every path in the list fails its status call
  // and adds zero.
  EXPECT_EQ(compute_total_size_bytes(paths), 0);
}

TEST(FileInventoryTest, IssueDetailIsCleanedToOneLineOf300Characters) {
  std::string raw;
  // Forty repeats of ten characters make 400; however the line breaks are folded, the text stays
  // above 300, so the size of 300 shows the cut.
  for (int i = 0; i < 40; ++i) raw += "failed\r\nx ";  // 400 characters
  const std::string detail = core::clean_detail(raw, 300);
  EXPECT_EQ(detail.size(), 300u);
  EXPECT_EQ(detail.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(detail.find("  "), std::string::npos);
}

}  // namespace
}  // namespace corvane::inventory
