// Initialisation of the embedding engine while its one-time slot is still
// empty. A binary of its own: in embedding_tests, any case that runs first
// may fill the slot, whatever the order of the cases.
#include <gtest/gtest.h>

#include "memory/embedding_engine.h"
#include "support/temp_dir.h"

namespace larkspire {
namespace {

using testing::TempDir;

TEST(EmbeddingEngineInit, MissingModelFileFailsWithItsMessage) {
  ASSERT_FALSE(embedding_engine_ready()) << "the slot must be empty in this process";
  TempDir dir;
  testing::ScopedChdir in_dir(dir.path());
  install_llama_log_filter();
  const Status status = init_embedding_engine();
  ASSERT_FALSE(status.is_ok());
  EXPECT_EQ(status.message(),
            "Failed to load model from file: ./models/bge-small-en-v1.5-f32.gguf. Check file "
            "existence and integrity.");
  EXPECT_FALSE(embedding_engine_ready());
  EXPECT_EQ(embedding_dimension(), 0u);
}

}  // namespace
}  // namespace larkspire
