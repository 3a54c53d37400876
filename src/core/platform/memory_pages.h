// Zero-filled memory taken straight from the system in whole pages, for large arrays that are
// built once and then kept (an inventory's texts and records). A block of kHugePageBytes or more
// starts on a kHugePageBytes boundary and asks for huge pages, a hint the system may ignore:
// filling a few hundred MiB then costs a few dozen page faults instead of many thousands.
// Every function is thread-safe.
#pragma once

#include <cstddef>

namespace corvane::core::platform {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

struct MemoryPages {
  void* data = nullptr;
  std::size_t size = 0;  // `bytes` rounded up to whole pages
};

// A block of at least `bytes` bytes reading as zeros (no block for 0 bytes); throws std::bad_alloc.
MemoryPages map_memory_pages(std::size_t bytes);
// Gives a block from map_memory_pages back to the system.
void unmap_memory_pages(MemoryPages pages) noexcept;

}  // namespace corvane::core::platform
