/*
 * Copies each text and a trailing NUL to the cursor; when the current chunk lacks room, its rest
 * is left unused for a new chunk of max(need, kChunkBytes).
 */
#include "inventory/inventory_storage.h"

namespace corvane::inventory {

const char* TextArena::store(std::string_view text) {
  const std::size_t need = text.size() + 1;
  if (need > free_) {
    chunks_.emplace_back(std::max(need, kChunkBytes));
    next_ = chunks_.back().as<char>();
    free_ = chunks_.back().size();
  }
  char* out = next_;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  next_ += need;
  free_ -= need;
  return out;
}

}  // namespace corvane::inventory
