// Storage for the embeddings of one agent's index entries, handed out one
// after the other from large blocks. A request scans only its agent's
// entries; with their embeddings side by side in the order the entries were
// added, that scan reads one stream instead of pieces scattered among every
// other agent's allocations, and runs at the memory's streaming speed.
//
// Nothing is given back before the arena dies: entries are never removed
// from an index, and a replaced entry's embedding of the same size reuses
// its storage. Not thread-safe: an index allocates only in its updates, all
// under the index's mutex.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <memory_resource>
#include <new>
#include <vector>

namespace larkspire {

class EmbeddingArena final : public std::pmr::memory_resource {
 public:
  // 682 embeddings of 384 values per block; a larger request gets a block
  // of its own.
  static constexpr size_t BLOCK_BYTES = size_t{1} << 20;
  // Every embedding starts on a cache line, so that one of 384 values
  // (24 lines) fills its lines exactly and the next begins where it ends.
  static constexpr size_t ALIGNMENT = 64;

  EmbeddingArena() = default;
  EmbeddingArena(const EmbeddingArena&) = delete;
  EmbeddingArena& operator=(const EmbeddingArena&) = delete;

 private:
  struct FreeBlock {
    void operator()(std::byte* block) const { std::free(block); }
  };

  void* do_allocate(size_t bytes, size_t alignment) override {
    const size_t align = alignment > ALIGNMENT ? alignment : ALIGNMENT;
    size_t at = (used_ + align - 1) / align * align;
    if (blocks_.empty() || at + bytes > capacity_) {
      const size_t size = bytes > BLOCK_BYTES ? (bytes + align - 1) / align * align : BLOCK_BYTES;
      auto* block = static_cast<std::byte*>(std::aligned_alloc(align, size));
      if (block == nullptr) throw std::bad_alloc();
      blocks_.emplace_back(block);
      capacity_ = size;
      at = 0;
    }
    used_ = at + bytes;
    return blocks_.back().get() + at;
  }
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::vector<std::unique_ptr<std::byte, FreeBlock>> blocks_;
  size_t used_ = 0;      // bytes handed out from the last block
  size_t capacity_ = 0;  // the last block's size
};

}  // namespace larkspire
