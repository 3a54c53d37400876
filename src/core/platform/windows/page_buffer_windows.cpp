// Windows: reserved and committed pages of VirtualAlloc; released pages are decommitted and
// committed again, which gives them back to the system and makes them read as zeros.
#include <windows.h>

#include <new>

#include "core/platform/page_buffer.h"

namespace corvane::core::platform {

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
  data_ = static_cast<char*>(::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (data_ == nullptr) throw std::bad_alloc();
}

PageBuffer::~PageBuffer() { ::VirtualFree(data_, 0, MEM_RELEASE); }

void PageBuffer::release_pages() {
  if (::VirtualFree(data_, size_, MEM_DECOMMIT) &&
      ::VirtualAlloc(data_, size_, MEM_COMMIT, PAGE_READWRITE) == nullptr)
    throw std::bad_alloc();
}

}  // namespace corvane::core::platform
