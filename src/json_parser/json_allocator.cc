#include "json_parser/json_allocator.h"

#include <new>

namespace larkspire::json_memory {
namespace detail {

constinit thread_local BlockCache cache{};

namespace {

// Empties the thread's cache when the thread ends.
struct Releaser {
  bool touched = false;
  ~Releaser() {
    cache.closed = true;
    for (FreeBlock*& head : cache.heads) {
      while (head != nullptr) {
        FreeBlock* next = head->next;
        ::operator delete(head);
        head = next;
      }
    }
    cache.cached_bytes = 0;
  }
};
thread_local Releaser releaser;

}  // namespace

// A cached size gets a whole number of granules, so that the block can
// serve any later request of its class.
void* allocate_uncached(size_t bytes) {
  const size_t c = size_class(bytes);
  if (!CACHE_BLOCKS || c >= CLASSES) return ::operator new(bytes);
  return ::operator new((c + 1) * GRANULE);
}

void deallocate_uncached(void* block, size_t bytes) noexcept {
  const size_t c = size_class(bytes);
  const size_t block_bytes = (c + 1) * GRANULE;
  if (!CACHE_BLOCKS || c >= CLASSES || cache.closed ||
      cache.cached_bytes + block_bytes > JSON_BLOCK_CACHE_BYTES) {
    ::operator delete(block);
    return;
  }
  // The first block this thread caches: construct its releaser, so that
  // its destructor runs at thread exit, then cache the block.
  cache.armed = true;
  releaser.touched = true;
  FreeBlock* freed = static_cast<FreeBlock*>(block);
  freed->next = cache.heads[c];
  cache.heads[c] = freed;
  cache.cached_bytes += block_bytes;
}

}  // namespace detail

size_t thread_cached_bytes() {
  return detail::cache.cached_bytes;
}

}  // namespace larkspire::json_memory
