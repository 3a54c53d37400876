#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "core/platform/file_reader.h"
#include "support/test_support.h"

namespace corvane::core::platform {
namespace {

using corvane::testing::TempDir;
using corvane::testing::write_file;

std::string numbered_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

// Front to back in chunks that do not divide the file, then at offsets in, across and past its
// end; the size comes from the open file and a moved reader takes the file with it.
TEST(FileReader, ReadsFrontToBackAndAtOffsets) {
  TempDir tmp;
  const std::string content = numbered_bytes(300000);
  write_file(tmp / "data.bin", content);

  FileReader reader(tmp / "data.bin");
  EXPECT_EQ(reader.size(), content.size());
  EXPECT_FALSE(reader.is_directory());
  reader.advise_sequential();
  std::string seen;
  std::array<char, 65537> chunk{};
  for (std::size_t got; (got = reader.read(chunk.data(), chunk.size())) > 0;) seen.append(chunk.data(), got);
  EXPECT_EQ(seen, content);
  EXPECT_EQ(reader.read_some(chunk.data(), chunk.size()), 0u);

  FileReader moved(std::move(reader));
  EXPECT_FALSE(reader.is_open());
  ASSERT_TRUE(moved.is_open());
  struct Case {
    std::uint64_t offset;
    std::size_t count;
    std::size_t expected;
  };
  const Case cases[] = {
      {0, 10, 10}, {123456, 1000, 1000}, {content.size() - 5, 100, 5}, {content.size(), 10, 0}, {content.size() + 9, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string out(c.count, '\0');
    std::error_code error;
    const std::size_t got = moved.read_at(c.offset, out.data(), c.count, error);
    EXPECT_FALSE(error);
    ASSERT_EQ(got, c.expected);
    EXPECT_EQ(out.substr(0, got), content.substr(std::min<std::size_t>(c.offset, content.size()), got));
    EXPECT_EQ(moved.read_at(c.offset, out.data(), c.count), c.expected);
  }

  FileReader empty_file;
  write_file(tmp / "empty.bin", "");
  empty_file = FileReader(tmp / "empty.bin");
  EXPECT_EQ(empty_file.size(), 0u);
  EXPECT_EQ(empty_file.read(chunk.data(), chunk.size()), 0u);
}

// A file that cannot be opened names itself and the system's reason; the non-throwing form leaves
// the reader closed. A directory opens, says so, and its reads fail with the system's reason.
TEST(FileReader, FailuresCarryThePathAndTheSystemsReason) {
  TempDir tmp;
  const auto missing = tmp / "missing.bin";
  try {
    FileReader reader(missing);
    ADD_FAILURE() << "a missing file was opened";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(std::string(e.what()), missing.string() + ": No such file or directory");
  }
  std::error_code error;
  const FileReader closed(missing, error);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(closed.is_open());

  FileReader folder(tmp.path(), error);
  ASSERT_FALSE(error);
  EXPECT_TRUE(folder.is_directory());
  char byte = 0;
  EXPECT_EQ(folder.read_at(0, &byte, 1, error), 0u);
  EXPECT_TRUE(error);
  try {
    (void)folder.read(&byte, 1);
    ADD_FAILURE() << "a folder was read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), error);
    EXPECT_EQ(std::string(e.what()), tmp.path().string() + ": " + error.message());
  }
}

}  // namespace
}  // namespace corvane::core::platform
