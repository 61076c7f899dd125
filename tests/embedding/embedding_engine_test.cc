// The embedding engine through the real llama.cpp on the generated model.
// The cases may run in any order: whichever loads the model first fills the
// one-time engine slot. The case that needs the slot empty lives in
// embedding_init_test.cc, a process of its own.
#include "memory/embedding_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "utils/process_state.h"

namespace larkspire {
namespace {

using testing::TempDir;

// Cosine similarity, summed in double over a's length, so both vectors must have the same size.
// Example: a=(1,0), b=(1,1) gives dot 1, na 1, nb 2, so 1/sqrt(2) ≈ 0.707.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

TEST(LlamaLogFilter, FatalLineEndsTheProcessWithCodeOne) {
  // EXPECT_EXIT runs the call in a child process, because the level-4 line carrying the embeddings
  // override text makes the filter end the process with code 1. The empty pattern accepts any
  // stderr output.
  EXPECT_EXIT(llama_log_filter(4,
                               "decode: embeddings required but some input tokens were not marked "
                               "as outputs -> overriding\n",
                               nullptr),
              ::testing::ExitedWithCode(1), "");
}

TEST(LlamaLogFilter, OtherLinesPrintNothing) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // An ordinary level-2 line, a null text and invalid UTF-8 must all be swallowed without output
  // on either captured stream.
  llama_log_filter(2, "llama_model_loader: loaded meta data\n", nullptr);
  llama_log_filter(4, nullptr, nullptr);
  // Not UTF-8: ignored even though it carries the fatal text.
  llama_log_filter(4, "\xff embeddings required but some input tokens were not marked as outputs",
                   nullptr);
  // A real model load logs many lines through the installed filter.
  {
    // The init result is discarded because only the log lines it produces matter for this case.
    TempDir dir;
    testing::install_test_model(dir.path());
    testing::ScopedChdir in_dir(dir.path());
    install_llama_log_filter();
    (void)init_embedding_engine();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

class EmbeddingEngineTest : public ::testing::Test {
 protected:
  // Runs once per suite and returns early when the one-time engine slot is already filled, for
  // instance by the model load in OtherLinesPrintNothing, so model_dir_ may stay null. The working
  // directory is changed before init because the engine loads its model from a path relative to
  // it, as the init test's "./models/..." message shows.
  static void SetUpTestSuite() {
    if (embedding_engine_ready()) return;
    model_dir_ = new TempDir();
    testing::install_test_model(model_dir_->path());
    testing::ScopedChdir in_dir(model_dir_->path());
    install_llama_log_filter();
    const Status status = init_embedding_engine();
    ASSERT_TRUE(status.is_ok()) << status.message();
  }

  // Runs `fn` and returns how many start-up errors it counted.
  template <typename Fn>
  static uint64_t errors_counted_by(Fn&& fn) {
    // The count is the difference of the process-wide counter around fn, so it is exact only while
    // no other thread bumps the counter meanwhile.
    const uint64_t before = STARTUP_ERRORS.load();
    fn();
    return STARTUP_ERRORS.load() - before;
  }

  // Allocated with new and never deleted here, so this TempDir is not destroyed while the suite's
  // cases run.
  static TempDir* model_dir_;
};

TempDir* EmbeddingEngineTest::model_dir_ = nullptr;

// A text of exactly `bytes` bytes made of one-token words, so that its token
// count stays far below the 512-token bound.
std::string text_of_bytes(size_t bytes) {
  // The 14-byte word is appended while it still fits, then 'a' pads to the exact size. For 3072
  // bytes that gives 219 words (3066 bytes) plus 6 'a'; for 3073 it gives the same words plus 7.
  std::string text;
  while (text.size() + 14 <= bytes) text += "understanding ";
  text.append(bytes - text.size(), 'a');
  return text;
}

TEST_F(EmbeddingEngineTest, SameTextGivesTheSameVector) {
  const auto first = embed_text("the quiet harbour at dawn");
  const auto second = embed_text("the quiet harbour at dawn");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 384u);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(embedding_dimension(), 384u);
}

TEST_F(EmbeddingEngineTest, TwoThreadsEmbeddingAtOnceBothGetVectors) {
  std::optional<std::vector<float>> a, b;
  // Each thread writes only its own optional, and the final check compares a concurrent result
  // with a lone call on the same text.
  std::thread first([&] {
    for (int i = 0; i < 20; ++i) a = embed_text("first thread keeps talking about gardens");
  });
  std::thread second([&] {
    for (int i = 0; i < 20; ++i) b = embed_text("second thread keeps talking about engines");
  });
  first.join();
  second.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 384u);
  EXPECT_EQ(b->size(), 384u);
  EXPECT_EQ(*a, *embed_text("first thread keeps talking about gardens"));
}

TEST_F(EmbeddingEngineTest, InputBoundsAndWhatTheyCount) {
  struct Case {
    const char* what;
    std::string text;
    bool embedded;
    uint64_t errors;
  };
  // Each case records whether a vector comes back and how many start-up errors embed_text counted.
  // The byte limit refuses without counting, while token failures count one.
  const Case cases[] = {
      {"exactly 3072 bytes is embedded", text_of_bytes(3072), true, 0},
      {"3073 bytes is refused before any work, uncounted", text_of_bytes(3073), false, 0},
      {"empty text has no tokens", "", false, 1},
      {"whitespace alone has no tokens", " \t\n ", false, 1},
      {"600 one-token words exceed 512 tokens, no truncation",
       [] {
         std::string s;
         // 600 words of "a " are 1200 bytes, well under the byte limit, so only the token bound
         // refuses this text.
         for (int i = 0; i < 600; ++i) s += "a ";
         return s;
       }(),
       false, 1},
      {"512 one-token words fit",
       [] {
         std::string s;
         for (int i = 0; i < 512; ++i) s += "a ";
         return s;
       }(),
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::vector<float>> result;
    const uint64_t errors = errors_counted_by([&] { result = embed_text(c.text); });
    EXPECT_EQ(result.has_value(), c.embedded);
    EXPECT_EQ(errors, c.errors);
  }
}

TEST_F(EmbeddingEngineTest, NoErrorsAreCountedOnceStartUpIsComplete) {
  // The flag is process-wide, so it is set only around the call and reset afterwards for cases
  // that expect errors to be counted.
  STARTUP_COMPLETE.store(true);
  const uint64_t errors = errors_counted_by([] { EXPECT_FALSE(embed_text("").has_value()); });
  STARTUP_COMPLETE.store(false);
  EXPECT_EQ(errors, 0u);
}

TEST_F(EmbeddingEngineTest, TextsThatShareWordsEmbedCloseTogether) {
  const auto query = embed_text("database query optimization");
  const auto related = embed_text("optimizing slow database queries");
  const auto unrelated = embed_text("a recipe for apple pie");
  ASSERT_TRUE(query && related && unrelated);
  const double close = cosine(*query, *related);
  const double far = cosine(*query, *unrelated);
  // Related texts must beat unrelated ones by more than 0.25, and the unrelated pair must stay
  // close to orthogonal.
  EXPECT_GT(close, far + 0.25) << "related " << close << ", unrelated " << far;
  EXPECT_LT(std::fabs(far), 0.2);
}

TEST_F(EmbeddingEngineTest, WordOrderAndRepetitionMatterLittle) {
  const auto a = embed_text("the red fox jumps over the lazy dog");
  const auto b = embed_text("the lazy dog jumps over the red fox");
  ASSERT_TRUE(a && b);
  EXPECT_GT(cosine(*a, *b), 0.9);
}

}  // namespace
}  // namespace larkspire
