// The memory behind a file inventory: blocks of zero-filled pages from the system, texts stored
// once each in chunks whose addresses never move, and records gathered in fixed blocks while a
// walk goes on and copied once into a block of the exact size at its end. Filling the arrays of a
// 200,000-file inventory takes a few dozen page faults (huge pages) instead of several thousand,
// which on virtual machines would cost as much as a good part of the walk itself.
// Each object is used by one thread at a time; the memory it hands out stays put until the object
// (or the block it was taken into) is destroyed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/platform/memory_pages.h"

namespace corvane::inventory {

// Zero-filled memory mapped from the system (core/platform/memory_pages.h), given back when the
// block is destroyed.
class MemoryBlock {
 public:
  MemoryBlock() = default;
  explicit MemoryBlock(std::size_t bytes) : pages_(core::platform::map_memory_pages(bytes)) {}
  ~MemoryBlock() { core::platform::unmap_memory_pages(pages_); }
  MemoryBlock(MemoryBlock&& other) noexcept : pages_(std::exchange(other.pages_, {})) {}
  MemoryBlock& operator=(MemoryBlock&& other) noexcept {
    std::swap(pages_, other.pages_);
    return *this;
  }

  template <typename T>
  T* as() const {
    return static_cast<T*>(pages_.data);
  }
  std::size_t size() const { return pages_.size; }

 private:
  core::platform::MemoryPages pages_;
};

// Texts stored once each, NUL-terminated, in chunks whose addresses never move.
class TextArena {
 public:
  static constexpr std::size_t kChunkBytes = core::platform::kHugePageBytes;

  const char* store(std::string_view text);
  std::vector<MemoryBlock> take() { return std::move(chunks_); }

 private:
  std::vector<MemoryBlock> chunks_;
  char* next_ = nullptr;
  std::size_t free_ = 0;
};

// Records (entries, identities) gathered in fixed blocks while walking, so that no growing array
// copies them again and again; copy_all() copies them once into a block of the exact size.
template <typename T>
class RecordBlocks {
 public:
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static constexpr std::size_t kPerBlock = core::platform::kHugePageBytes / sizeof(T);

  void add(const T& record) {
    if (size_ % kPerBlock == 0) blocks_.emplace_back(kPerBlock * sizeof(T));
    std::construct_at(blocks_.back().template as<T>() + size_ % kPerBlock, record);
    ++size_;
  }

  std::size_t size() const { return size_; }

  MemoryBlock copy_all() const {
    MemoryBlock all(size_ * sizeof(T));
    auto* out = all.as<T>();
    for (std::size_t copied = 0, b = 0; copied < size_; ++b) {
      const std::size_t count = std::min(kPerBlock, size_ - copied);
      std::memcpy(static_cast<void*>(out + copied), blocks_[b].template as<T>(), count * sizeof(T));
      copied += count;
    }
    return all;
  }

 private:
  std::vector<MemoryBlock> blocks_;
  std::size_t size_ = 0;
};

}  // namespace corvane::inventory
