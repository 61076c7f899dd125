// Storage for the arrays and objects of JSON trees.
//
// Trees are built and dropped whole, often (every request body, every model
// answer) and on the thread that handles the request, and most of their
// containers are small. Blocks of up to JSON_CACHED_BLOCK_BYTES are
// therefore kept, when freed, in a per-thread cache by size and handed out
// again by the next tree, instead of travelling through the general heap
// each time. The cache holds at most JSON_BLOCK_CACHE_BYTES per thread and
// is released when the thread ends; a block may be freed on another thread
// than the one that allocated it. Sanitizer builds pass every block
// straight to the heap, so that use after free stays visible.
#pragma once

#include <cstddef>

namespace larkspire {

inline constexpr size_t JSON_CACHED_BLOCK_BYTES = 1024;
inline constexpr size_t JSON_BLOCK_CACHE_BYTES = 2 * 1024 * 1024;

namespace json_memory {
// `bytes` of storage aligned for any fundamental type; throws std::bad_alloc
// as operator new does.
inline void* allocate(size_t bytes);
// REQUIRES: `block` came from allocate(bytes) with the same `bytes`.
inline void deallocate(void* block, size_t bytes) noexcept;
// Bytes of freed blocks the calling thread's cache holds now.
size_t thread_cached_bytes();

// The cache itself, here so that taking or giving back a cached block is
// inline (a tree takes one per container and string); everything else
// happens in json_allocator.cc.
namespace detail {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool CACHE_BLOCKS = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool CACHE_BLOCKS = false;
#else
inline constexpr bool CACHE_BLOCKS = true;
#endif
#else
inline constexpr bool CACHE_BLOCKS = true;
#endif

// Sizes are rounded up to whole granules; class c holds blocks of
// (c + 1) granules.
inline constexpr size_t GRANULE = 16;
inline constexpr size_t CLASSES = JSON_CACHED_BLOCK_BYTES / GRANULE;

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so that it stays usable while other thread-local
// objects are destroyed at thread exit.
struct BlockCache {
  FreeBlock* heads[CLASSES];
  size_t cached_bytes;
  bool armed;   // the thread's releaser exists: its exit will empty the cache
  bool closed;  // the thread is ending: cache nothing more
};
extern constinit thread_local BlockCache cache;

// The paths that reach the heap, arm the releaser or refuse to cache.
void* allocate_uncached(size_t bytes);
void deallocate_uncached(void* block, size_t bytes) noexcept;

// Class of a cached size: 1..JSON_CACHED_BLOCK_BYTES map to 0..CLASSES-1,
// and 0 wraps to a huge number, which callers send to the heap as well.
inline size_t size_class(size_t bytes) {
  return (bytes - 1) / GRANULE;
}

}  // namespace detail

inline void* allocate(size_t bytes) {
  using namespace detail;
  const size_t c = size_class(bytes);
  if (CACHE_BLOCKS && c < CLASSES) {
    FreeBlock* block = cache.heads[c];
    if (block != nullptr) {
      cache.heads[c] = block->next;
      cache.cached_bytes -= (c + 1) * GRANULE;
      return block;
    }
  }
  return allocate_uncached(bytes);
}

inline void deallocate(void* block, size_t bytes) noexcept {
  using namespace detail;
  const size_t c = size_class(bytes);
  // An armed cache of a thread that is not ending takes the block while it
  // stays within its bound.
  if (CACHE_BLOCKS && c < CLASSES && cache.armed && !cache.closed &&
      cache.cached_bytes + (c + 1) * GRANULE <= JSON_BLOCK_CACHE_BYTES) {
    FreeBlock* freed = static_cast<FreeBlock*>(block);
    freed->next = cache.heads[c];
    cache.heads[c] = freed;
    cache.cached_bytes += (c + 1) * GRANULE;
    return;
  }
  deallocate_uncached(block, bytes);
}

}  // namespace json_memory

// A stateless allocator over json_memory, for the containers of JsonValue.
template <typename T>
struct JsonAllocator {
  using value_type = T;

  JsonAllocator() noexcept = default;
  template <typename U>
  JsonAllocator(const JsonAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  // The containers never ask for more than max_size() elements, so the
  // product cannot overflow.
  T* allocate(size_t n) { return static_cast<T*>(json_memory::allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { json_memory::deallocate(p, n * sizeof(T)); }

  friend bool operator==(const JsonAllocator&, const JsonAllocator&) noexcept { return true; }
};

}  // namespace larkspire
