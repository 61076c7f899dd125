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
void* allocate(size_t bytes);
// REQUIRES: `block` came from allocate(bytes) with the same `bytes`.
void deallocate(void* block, size_t bytes) noexcept;
// Bytes of freed blocks the calling thread's cache holds now.
size_t thread_cached_bytes();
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
