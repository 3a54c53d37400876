#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/platform/page_buffer.h"

namespace corvane::core::platform {
namespace {

// Written pages read back; once released the buffer reads as zeros and can be written again.
TEST(PageBuffer, ReleasedPagesReadAsZeros) {
  constexpr std::size_t kSize = std::size_t{256} << 10;
  PageBuffer buffer(kSize);
  ASSERT_EQ(buffer.size(), kSize);
  std::memset(buffer.data(), 'x', kSize);
  EXPECT_EQ(buffer.data()[kSize - 1], 'x');
  buffer.release_pages();
  EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + kSize, [](char c) { return c == 0; }));
  buffer.data()[10] = 'y';
  EXPECT_EQ(buffer.data()[10], 'y');
}

}  // namespace
}  // namespace corvane::core::platform
