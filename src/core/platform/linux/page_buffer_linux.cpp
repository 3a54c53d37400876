/*
 * Backs PageBuffer with an anonymous private mapping that is unmapped on destruction.
 * release_pages hands the pages back with MADV_DONTNEED, after which they read as zeros until
 * written again.
 */
#include <sys/mman.h>

#include <new>

#include "core/platform/page_buffer.h"

namespace corvane::core::platform {

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(mapped);
}

PageBuffer::~PageBuffer() { ::munmap(data_, size_); }

void PageBuffer::release_pages() { ::madvise(data_, size_, MADV_DONTNEED); }

}  // namespace corvane::core::platform
