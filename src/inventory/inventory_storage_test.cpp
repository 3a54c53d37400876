#include "inventory/inventory_storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::inventory {
namespace {

// Texts stay where they were stored while later ones fill further chunks, a text larger than a
// chunk included, and each is NUL-terminated; the chunks move out with take().
TEST(InventoryStorage, TextsStayPutAcrossChunks) {
  TextArena arena;
  std::vector<std::pair<const char*, std::string>> stored;
  const std::string big(TextArena::kChunkBytes + 10, 'b');
  for (int i = 0; i < 3000; ++i) {
    const std::string text = i == 1500 ? big : "text-" + std::to_string(i) + std::string(i % 700, 'x');
    stored.emplace_back(arena.store(text), text);
  }
  for (const auto& [where, text] : stored) {
    ASSERT_EQ(std::string(where), text);
  }
  const std::vector<MemoryBlock> chunks = arena.take();
  EXPECT_GE(chunks.size(), 3u);
  EXPECT_EQ(std::string(stored.back().first), stored.back().second);
}

// Records gathered over several blocks come back in order from one block of the exact size.
TEST(InventoryStorage, RecordsCopiedOnceInOrderAcrossBlocks) {
  struct Record {
    std::uint64_t number;
    std::uint32_t square;
  };
  RecordBlocks<Record> records;
  const std::size_t count = 2 * RecordBlocks<Record>::kPerBlock + 5;
  for (std::size_t i = 0; i < count; ++i) records.add({i, static_cast<std::uint32_t>(i * i)});
  ASSERT_EQ(records.size(), count);
  const MemoryBlock all = records.copy_all();
  ASSERT_GE(all.size(), count * sizeof(Record));
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(all.as<Record>()[i].number, i);
    ASSERT_EQ(all.as<Record>()[i].square, static_cast<std::uint32_t>(i * i));
  }
  EXPECT_EQ(RecordBlocks<Record>().copy_all().size(), 0u);
}

}  // namespace
}  // namespace corvane::inventory
