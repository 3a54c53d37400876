#include "core/platform/memory_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corvane::core::platform {
namespace {

// Blocks read as zeros, hold at least what was asked in whole pages, and start on a huge-page
// boundary from kHugePageBytes on; no block is made for 0 bytes.
TEST(MemoryPages, ZeroFilledBlocksOfWholePagesLargeOnesHugePageAligned) {
  EXPECT_EQ(map_memory_pages(0).data, nullptr);
  for (const std::size_t bytes : {std::size_t{1}, std::size_t{5000}, kHugePageBytes, 3 * kHugePageBytes + 17}) {
    SCOPED_TRACE(bytes);
    const MemoryPages pages = map_memory_pages(bytes);
    ASSERT_NE(pages.data, nullptr);
    EXPECT_GE(pages.size, bytes);
    EXPECT_LT(pages.size - bytes, std::size_t{65536});
    const auto* bytes_seen = static_cast<const unsigned char*>(pages.data);
    EXPECT_TRUE(std::all_of(bytes_seen, bytes_seen + pages.size, [](unsigned char b) { return b == 0; }));
    if (bytes >= kHugePageBytes) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pages.data) % kHugePageBytes, 0u);
    }
    std::memset(pages.data, 0xab, pages.size);  // every page is writable
    unmap_memory_pages(pages);
  }
}

}  // namespace
}  // namespace corvane::core::platform
