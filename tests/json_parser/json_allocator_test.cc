// The per-thread block cache behind the containers of JSON trees.
#include "json_parser/json_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "json_parser/json_parser.h"
#include "json_parser/json_writer.h"

namespace larkspire {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCaching = false;
#else
constexpr bool kCaching = true;
#endif

TEST(JsonAllocator, AFreedBlockServesTheNextRequestOfItsSize) {
  if (!kCaching) GTEST_SKIP() << "sanitizer builds pass every block to the heap";
  for (const size_t bytes : {size_t{1}, size_t{40}, size_t{216}, JSON_CACHED_BLOCK_BYTES}) {
    SCOPED_TRACE(bytes);
    void* first = json_memory::allocate(bytes);
    std::memset(first, 0xAB, bytes);
    json_memory::deallocate(first, bytes);
    void* second = json_memory::allocate(bytes);
    EXPECT_EQ(second, first);
    json_memory::deallocate(second, bytes);
  }
}

TEST(JsonAllocator, KeepsAtMostItsBound) {
  if (!kCaching) GTEST_SKIP() << "sanitizer builds pass every block to the heap";
  constexpr size_t BLOCK = 256;
  const size_t before = json_memory::thread_cached_bytes();
  std::vector<void*> blocks;
  for (size_t i = 0; i < 3 * JSON_BLOCK_CACHE_BYTES / BLOCK; ++i) {
    blocks.push_back(json_memory::allocate(BLOCK));
  }
  for (void* b : blocks) json_memory::deallocate(b, BLOCK);
  EXPECT_GT(json_memory::thread_cached_bytes(), before);
  EXPECT_LE(json_memory::thread_cached_bytes(), JSON_BLOCK_CACHE_BYTES);
  EXPECT_GT(json_memory::thread_cached_bytes(), JSON_BLOCK_CACHE_BYTES - BLOCK);
}

// Larger blocks go straight to the heap and come back intact.
TEST(JsonAllocator, LargeBlocksBypassTheCache) {
  const size_t bytes = JSON_CACHED_BLOCK_BYTES + 1;
  char* block = static_cast<char*>(json_memory::allocate(bytes));
  std::memset(block, 0x5A, bytes);
  EXPECT_EQ(block[bytes - 1], 0x5A);
  json_memory::deallocate(block, bytes);
}

// Trees are made on request threads and may be dropped on another (a
// message list kept for the dialog record); each thread's cache takes the
// other's blocks, and threads that end release theirs. Run under the
// sanitizer build this also shows any block used after it was freed.
TEST(JsonAllocator, TreesBuiltOnOneThreadDieOnAnother) {
  const std::string text =
      R"({"messages": [{"role": "user", "content": "a"}, {"role": "assistant", "content": "b"}],)"
      R"( "n": [1, 2, 3, [4, 5, {"x": [6]}]]})";
  const std::string expected = to_json_text(json_parser::parse(text).value());
  for (int round = 0; round < 20; ++round) {
    std::vector<JsonValue> trees;
    std::thread builder([&] {
      for (int i = 0; i < 200; ++i) trees.push_back(std::move(json_parser::parse(text).value()));
    });
    builder.join();
    std::thread dropper([&] {
      for (const JsonValue& tree : trees) ASSERT_EQ(to_json_text(tree), expected);
      trees.clear();
    });
    dropper.join();
    // This thread reuses whatever its own cache holds meanwhile.
    JsonValue local = std::move(json_parser::parse(text).value());
    ASSERT_EQ(to_json_text(local), expected);
  }
}

}  // namespace
}  // namespace larkspire
