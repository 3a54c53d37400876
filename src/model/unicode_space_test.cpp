#include "model/unicode_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::model {
namespace {

// Every space the reader accepts is found at its full length, and near misses (neighbouring code
// points, overlong encodings, sequences cut off by the end of the text) are not spaces at all.
TEST(UnicodeSpaceTest, FindsEachSpaceAtItsLengthAndNothingElse) {
  struct Case {
    std::string text;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {" ", 1},         {"\t", 1},         {"\r", 1},          {"\x1C", 1},        {"\x1F", 1},
      {"\xC2\x85", 2},  {"\xC2\xA0", 2},   {"\xE1\x9A\x80", 3}, {"\xE2\x80\x80", 3}, {"\xE2\x80\x8A", 3},
      {"\xE2\x80\xA8", 3}, {"\xE2\x80\xA9", 3}, {"\xE2\x80\xAF", 3}, {"\xE2\x81\x9F", 3}, {"\xE3\x80\x80", 3},
      // Near misses.
      {"\x08", 0}, {"\x20\xC2", 1}, {"x", 0}, {"\xC2\xA1", 0}, {"\xE2\x80\x8B", 0}, {"\xE2\x80\xB0", 0},
      {"\xC2", 0}, {"\xE3\x80", 0},  // cut off by the end of the text
      {"\xC0\xA0", 0}, {"\xE0\x82\xA0", 0}, {"\xC1\x85", 0},  // overlong forms of blanks
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_space_length_at(c.text, 0), c.length) << ::testing::PrintToString(c.text);
}

TEST(UnicodeSpaceTest, StripsBothEndsOnly) {
  EXPECT_EQ(strip_unicode_space("\xE3\x80\x80 a\xC2\xA0" "b\t\xC2\xA0"), "a\xC2\xA0" "b");
  EXPECT_EQ(strip_unicode_space(" \xE2\x80\xA8 "), "");
  // A trailing byte that only ends a longer sequence is not mistaken for a one-byte space.
  EXPECT_EQ(strip_unicode_space("x\xE2\x80\x8B"), "x\xE2\x80\x8B");
  EXPECT_EQ(strip_unicode_space("\xC2"), "\xC2");
}

}  // namespace
}  // namespace corvane::model
