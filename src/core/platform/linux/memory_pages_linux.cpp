// Linux: anonymous private mappings; a large block is cut out of a mapping one huge page larger
// than asked, so that it starts on a huge-page boundary, and marked MADV_HUGEPAGE for the
// transparent huge pages.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#include "core/platform/memory_pages.h"

namespace corvane::core::platform {
namespace {

char* map(std::size_t bytes) {
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(memory);
}

}  // namespace

MemoryPages map_memory_pages(std::size_t bytes) {
  if (bytes == 0) return {};
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = (bytes + page - 1) / page * page;
  if (size < kHugePageBytes) return {map(size), size};
  // Map one huge page more than needed, then give back what lies outside the aligned block.
  const std::size_t mapped = size + kHugePageBytes;
  char* raw = map(mapped);
  char* aligned = raw + (kHugePageBytes - reinterpret_cast<std::uintptr_t>(raw) % kHugePageBytes) % kHugePageBytes;
  if (aligned != raw) ::munmap(raw, static_cast<std::size_t>(aligned - raw));
  if (aligned + size != raw + mapped) ::munmap(aligned + size, static_cast<std::size_t>(raw + mapped - aligned - size));
  ::madvise(aligned, size, MADV_HUGEPAGE);  // a hint: without huge pages the block works the same
  return {aligned, size};
}

void unmap_memory_pages(MemoryPages pages) noexcept {
  if (pages.data != nullptr) ::munmap(pages.data, pages.size);
}

}  // namespace corvane::core::platform
