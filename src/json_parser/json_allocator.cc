#include "json_parser/json_allocator.h"

#include <new>

namespace larkspire::json_memory {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCacheBlocks = false;
#else
constexpr bool kCacheBlocks = true;
#endif
#else
constexpr bool kCacheBlocks = true;
#endif

// Sizes are rounded up to whole granules; class c holds blocks of
// (c + 1) granules.
constexpr size_t kGranule = 16;
constexpr size_t kClasses = JSON_CACHED_BLOCK_BYTES / kGranule;

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so that it stays usable while other thread-local
// objects are destroyed at thread exit; `closed` then sends every block to
// the heap.
struct BlockCache {
  FreeBlock* heads[kClasses];
  size_t cached_bytes;
  bool armed;   // the releaser below has been constructed for this thread
  bool closed;  // the thread is ending: cache nothing more
};
constinit thread_local BlockCache cache{};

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

inline size_t size_class(size_t bytes) {
  return bytes == 0 ? 0 : (bytes - 1) / kGranule;
}

}  // namespace

void* allocate(size_t bytes) {
  if (!kCacheBlocks || bytes > JSON_CACHED_BLOCK_BYTES) return ::operator new(bytes);
  const size_t c = size_class(bytes);
  FreeBlock* block = cache.heads[c];
  if (block == nullptr) return ::operator new((c + 1) * kGranule);
  cache.heads[c] = block->next;
  cache.cached_bytes -= (c + 1) * kGranule;
  return block;
}

void deallocate(void* block, size_t bytes) noexcept {
  if (!kCacheBlocks || bytes > JSON_CACHED_BLOCK_BYTES) {
    ::operator delete(block);
    return;
  }
  const size_t c = size_class(bytes);
  const size_t block_bytes = (c + 1) * kGranule;
  if (cache.closed || cache.cached_bytes + block_bytes > JSON_BLOCK_CACHE_BYTES) {
    ::operator delete(block);
    return;
  }
  if (!cache.armed) {
    cache.armed = true;
    releaser.touched = true;  // constructs it, so its destructor runs at thread exit
  }
  FreeBlock* freed = static_cast<FreeBlock*>(block);
  freed->next = cache.heads[c];
  cache.heads[c] = freed;
  cache.cached_bytes += block_bytes;
}

size_t thread_cached_bytes() {
  return cache.cached_bytes;
}

}  // namespace larkspire::json_memory
