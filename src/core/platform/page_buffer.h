// A buffer of memory pages taken straight from the system rather than from the allocator: a page
// is taken only once it is written, and release_pages() (or the end of the buffer) gives every
// page back at once, whatever an allocator would have kept. For large buffers that are mostly
// empty, such as a network connection's read buffer. Used by one thread at a time.
#pragma once

#include <cstddef>

namespace corvane::core::platform {

class PageBuffer {
 public:
  // Reserves `size` bytes, reading as zeros; throws std::bad_alloc.
  explicit PageBuffer(std::size_t size);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Gives the pages back; the buffer reads as zeros afterwards.
  void release_pages();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace corvane::core::platform
