// Windows: VirtualAlloc'd pages (zero-filled, 64 KiB-aligned). A large block is cut out of an
// address range one huge page larger than asked: the range is reserved, released and the
// aligned block inside it reserved again (another thread may take the spot meanwhile, so it is
// tried a few times). Large pages need a privilege the program does not hold: none are asked for.
#include <windows.h>

#include <cstdint>
#include <new>

#include "core/platform/memory_pages.h"

namespace corvane::core::platform {
namespace {

void* commit(void* at, std::size_t bytes) {
  return ::VirtualAlloc(at, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

}  // namespace

MemoryPages map_memory_pages(std::size_t bytes) {
  if (bytes == 0) return {};
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  const std::size_t page = info.dwPageSize;
  const std::size_t size = (bytes + page - 1) / page * page;
  if (size < kHugePageBytes) {
    void* block = commit(nullptr, size);
    if (block == nullptr) throw std::bad_alloc();
    return {block, size};
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    void* range = ::VirtualAlloc(nullptr, size + kHugePageBytes, MEM_RESERVE, PAGE_NOACCESS);
    if (range == nullptr) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(range);
    auto* aligned = reinterpret_cast<void*>((start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes);
    ::VirtualFree(range, 0, MEM_RELEASE);
    if (void* block = commit(aligned, size)) return {block, size};
  }
  // The aligned spot was taken every time: an unaligned block works the same, only slower.
  void* block = commit(nullptr, size);
  if (block == nullptr) throw std::bad_alloc();
  return {block, size};
}

void unmap_memory_pages(MemoryPages pages) noexcept {
  if (pages.data != nullptr) ::VirtualFree(pages.data, 0, MEM_RELEASE);
}

}  // namespace corvane::core::platform
