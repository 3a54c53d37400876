/*
 * Runs the Windows file layer against real files in a temporary folder. One test builds CJK names
 * and a path longer than MAX_PATH and checks that the listing's statuses, a fresh status by name,
 * file_identity, file_status, read_regular_file and FileReader agree. Another checks that
 * read_regular_file rejects a folder and device paths. A third makes a hard link and two symbolic
 * links and checks how the listing reports, follows and refuses them.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/platform/directory_listing.h"
#include "core/platform/file_identity.h"
#include "core/platform/file_reader.h"
#include "core/platform/file_status.h"
#include "core/platform/file_system.h"
#include "core/platform/windows/utf16.h"
#include "support/test_support.h"

namespace corvane::core::platform {
namespace {

namespace fs = std::filesystem;
using windows::to_utf16;
using windows::to_utf8;

void write_wide(const std::wstring& path, const std::string& content) {
  // Creates or truncates the file with exclusive access; the path goes through system_path, so it
  // may be longer than MAX_PATH.
  const HANDLE file = ::CreateFileW(windows::system_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  // A failed ASSERT here ends only this helper, not the test that called it.
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << to_utf8(path);
  DWORD written = 0;
  ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  ::CloseHandle(file);
}

// CJK folder and file names, and a path longer than MAX_PATH, pass through the listing (UTF-8
// names), its statuses, the reader, the identity and the careful whole-file read.
TEST(WindowsFiles, CjkAndLongPathsThroughListingReaderAndIdentity) {
  corvane::testing::TempDir tmp;
  std::wstring folder = tmp.path().native() + L"\\数据集";
  ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
  write_wide(folder + L"\\图像 一.txt", "内容");
  ASSERT_TRUE(::CreateDirectoryW((folder + L"\\子目录").c_str(), nullptr));
  std::wstring deep = folder + L"\\子目录";
  // Appends long folder names until the path is more than 40 characters over MAX_PATH, making each
  // level through system_path.
  while (deep.size() < MAX_PATH + 40) {
    deep += L"\\很长的文件夹名称很长的文件夹名称";
    ASSERT_TRUE(::CreateDirectoryW(windows::system_path(deep).c_str(), nullptr)) << ::GetLastError();
  }
  write_wide(deep + L"\\深.bin", "deep");

  std::error_code error;
  DirectoryListing listing(to_utf8(folder), error);
  ASSERT_TRUE(listing.is_open()) << error.message();
  std::map<std::string, EntryKind> kinds;
  std::map<std::string, EntryStatus> listed;
  // Collects each entry's kind and the status the listing delivered with it, to compare with a
  // fresh query by name below.
  while (const DirectoryEntry* entry = listing.next(error)) {
    kinds[entry->name] = entry->kind;
    ASSERT_NE(entry->status, nullptr) << "the listing tells each entry's status with its name";
    listed[entry->name] = *entry->status;
  }
  EXPECT_FALSE(error);
  EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{{"图像 一.txt", EntryKind::regular}, {"子目录", EntryKind::directory}}));
  EntryStatus status;
  for (const auto& [name, seen] : listed) {
    SCOPED_TRACE(name);
    // A fresh query by name, not following links, must agree field by field with what the listing
    // delivered.
    ASSERT_FALSE(listing.status(name.c_str(), false, status));
    EXPECT_EQ(seen.kind, status.kind);
    EXPECT_EQ(seen.size, status.size);
    EXPECT_EQ(seen.modified_ns, status.modified_ns);
    EXPECT_EQ(seen.status_changed_ns, status.status_changed_ns);
    EXPECT_EQ(seen.identity, status.identity) << "the listing's identity is the opened file's";
  }
  ASSERT_FALSE(listing.status("图像 一.txt", false, status));
  // Two CJK characters of three UTF-8 bytes each make 6 bytes.
  EXPECT_EQ(status.size, 6);
  const fs::path file = fs::path(folder) / L"图像 一.txt";
  EXPECT_EQ(file_identity(file), status.identity);
  EXPECT_EQ(file_status(file)->modified_ns, status.modified_ns);
  EXPECT_EQ(read_regular_file(file, 100), "内容");
  // A limit of 3, below the file's 6 bytes, makes the read refuse.
  EXPECT_THROW(read_regular_file(file, 3), FileReadRefused);

  // A listing can open a child folder by its name, relative to the parent listing.
  const DirectoryListing sub(listing, "子目录", error);
  EXPECT_TRUE(sub.is_open()) << error.message();

  const fs::path long_file = fs::path(deep) / L"深.bin";
  // Confirms that the path really exceeds MAX_PATH, so the checks below do go through a long path.
  ASSERT_GT(long_file.native().size(), static_cast<std::size_t>(MAX_PATH));
  FileReader reader(long_file);
  char bytes[8] = {};
  // The buffer holds 8 bytes but the file only 4, so read stops at the end and returns 4.
  EXPECT_EQ(reader.read(bytes, sizeof bytes), 4u);
  EXPECT_EQ(std::string(bytes, 4), "deep");
  EXPECT_TRUE(file_identity(long_file));
  // A false result means no error.
  EXPECT_FALSE(path_status(long_file, true, status));
  EXPECT_EQ(status.size, 4);
}

// A folder is refused as EISDIR, a device as not a regular file, before anything is read.
TEST(WindowsFiles, CarefulReadRefusesFoldersAndDevices) {
  corvane::testing::TempDir tmp;
  try {
    read_regular_file(tmp.path(), 100);
    ADD_FAILURE() << "a folder was read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
  }
  // Two device namespace paths and a bare DOS device name; each must throw, whichever refusal it
  // meets first.
  for (const wchar_t* device : {L"\\\\.\\NUL", L"\\\\.\\pipe\\corvane-none", L"NUL"}) {
    SCOPED_TRACE(to_utf8(device));
    EXPECT_ANY_THROW(read_regular_file(fs::path(device), 100));
  }
}

// Links made by the system's own calls: a hard link shares the file's identity; a symbolic link
// to a file or a folder is listed as a link, followed only when asked, and a listing never
// descends through one.
TEST(WindowsFiles, LinksAreListedAsLinksAndNotDescended) {
  corvane::testing::TempDir tmp;
  const std::wstring root = tmp.path().native();
  write_wide(root + L"\\a.txt", "12345");
  ASSERT_TRUE(::CreateDirectoryW((root + L"\\sub").c_str(), nullptr));
  ASSERT_TRUE(::CreateHardLinkW((root + L"\\hard.txt").c_str(), (root + L"\\a.txt").c_str(), nullptr));
  // A hard link is the same file, so both names give one identity.
  EXPECT_EQ(file_identity(root + L"\\hard.txt"), file_identity(root + L"\\a.txt"));
  constexpr DWORD kUnprivileged = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // When the system refuses to make either link, the test is skipped rather than failed.
  if (!::CreateSymbolicLinkW((root + L"\\to_a").c_str(), L"a.txt", kUnprivileged) ||
      !::CreateSymbolicLinkW((root + L"\\to_sub").c_str(), L"sub", SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged))
    GTEST_SKIP() << "symbolic links cannot be made here (error " << ::GetLastError() << ")";
  if (::GetFileAttributesW((root + L"\\to_a").c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "the system answered success but made no link (Wine's CreateSymbolicLinkW is a stub)";

  std::error_code error;
  DirectoryListing listing(to_utf8(root), error);
  ASSERT_TRUE(listing.is_open()) << error.message();
  std::map<std::string, EntryKind> kinds;
  while (const DirectoryEntry* entry = listing.next(error)) kinds[entry->name] = entry->kind;
  // Links are reported as symlink, not as what they point to, while the hard link is an ordinary
  // file.
  EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{{"a.txt", EntryKind::regular},
                                                      {"hard.txt", EntryKind::regular},
                                                      {"sub", EntryKind::directory},
                                                      {"to_a", EntryKind::symlink},
                                                      {"to_sub", EntryKind::symlink}}));
  EntryStatus link;
  EntryStatus target;
  // The second argument chooses between the link itself (false) and its target (true).
  ASSERT_FALSE(listing.status("to_a", false, link));
  ASSERT_FALSE(listing.status("to_a", true, target));
  EXPECT_EQ(link.kind, EntryKind::symlink);
  EXPECT_EQ(target.kind, EntryKind::regular);
  EXPECT_EQ(target.size, 5);
  EXPECT_EQ(target.identity, file_identity(root + L"\\a.txt"));
  // The link has an identity of its own, apart from its target's.
  EXPECT_NE(link.identity, target.identity);
  const DirectoryListing through_link(listing, "to_sub", error);
  EXPECT_FALSE(through_link.is_open());
  // A child listing opened through a link is refused with too_many_symbolic_link_levels.
  EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels);
  const DirectoryListing from_link(to_utf8(root + L"\\to_sub"), error);
  EXPECT_TRUE(from_link.is_open()) << "the starting folder may be a link: " << error.message();
}

}  // namespace
}  // namespace corvane::core::platform
