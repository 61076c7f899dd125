// The vector kernels of the retrieval scan against the plain loop of
// retrieval_score, bit for bit, for every kernel this processor runs.
#include "memory/scan_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "memory/memory_index.h"
#include "store_test_util.h"

namespace larkspire {
namespace {

constexpr uint64_t NOW = 1800000000;
constexpr uint64_t DAY = 86400;
constexpr float INF = std::numeric_limits<float>::infinity();
const float NAN_VALUE = std::nanf("");
constexpr float DENORMAL = 1e-41f;

uint32_t bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}

// Equal bits, or both NaN (the sign and payload of a NaN depend on which
// operand an addition happens to name first; no NaN is ever a score).
bool same_float(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b);
}

std::string kernel_name(const ::testing::TestParamInfo<ScanKernel>& info) {
  return info.param.name;
}

class ScanKernelTest : public ::testing::TestWithParam<ScanKernel> {};

INSTANTIATE_TEST_SUITE_P(EveryKernel, ScanKernelTest,
                         ::testing::ValuesIn(scan_kernels().begin(), scan_kernels().end()),
                         kernel_name);

TEST(ScanKernels, WidestComesFirstAndPortableIsAlwaysThere) {
  const std::span<const ScanKernel> kernels = scan_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(&widest_scan_kernel(), &kernels.front());
  EXPECT_STREQ(kernels.back().name, "portable");
  for (size_t i = 0; i < kernels.size(); ++i) {
    EXPECT_LE(kernels[i].lanes, MAX_SCAN_LANES) << kernels[i].name;
    if (i > 0) {
      EXPECT_GE(kernels[i - 1].lanes, kernels[i].lanes) << kernels[i].name;
    }
  }
}

// The dot products of one call against the plain loop, for dimensions around every
// kernel's block (1, 4, 16 values) and lanes that share or misalign their
// embeddings; values include NaN, infinities, denormals and overflow.
TEST_P(ScanKernelTest, DotsEqualThePlainLoop) {
  const ScanKernel& kernel = GetParam();
  std::mt19937 random(11);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const float special[] = {NAN_VALUE, INF, -INF, DENORMAL, -DENORMAL, 3e19f, -0.0f};
  for (const size_t dimension : {1, 3, 4, 5, 15, 16, 17, 31, 33, 383, 384, 385}) {
    std::vector<float> query(dimension);
    for (float& x : query) x = noise(random);
    // One buffer for every lane; lane j starts j values in, so lanes
    // overlap and most start off any vector alignment.
    std::vector<float> storage(dimension + 2 * MAX_SCAN_LANES);
    for (float& x : storage) x = noise(random);
    for (size_t i = 0; i < std::size(special); ++i) {
      storage[(i * 37 + dimension) % storage.size()] = special[i];
    }
    if (dimension > 1) query[dimension / 2] = DENORMAL;
    const float* lanes[MAX_SCAN_LANES];
    const float* next[MAX_SCAN_LANES];
    for (size_t j = 0; j < kernel.lanes; ++j) {
      lanes[j] = storage.data() + (j % 3 == 2 ? 0 : j);  // some lanes repeat the first
      next[j] = storage.data() + MAX_SCAN_LANES + j;
    }
    float dot[MAX_SCAN_LANES];
    kernel.dots(lanes, query.data(), dimension, dot, next);
    for (size_t j = 0; j < kernel.lanes; ++j) {
      float expected = 0.0f;
      for (size_t k = 0; k < dimension; ++k) expected += query[k] * lanes[j][k];
      EXPECT_TRUE(same_float(dot[j], expected))
          << "dimension " << dimension << " lane " << j << ": " << dot[j] << " vs " << expected;
    }
  }
}

void expect_scan_equals_single_scores(const MemoryIndex& index, const std::vector<float>& query,
                                      const ScanKernel& kernel, const std::string& context) {
  for (uint32_t agent = 1; agent <= 4; ++agent) {  // agent 4 has no entries
    std::vector<ScoredMemory> expected;
    for (const MemoryMeta& m : index.entries()) {
      if (std::optional<float> s = retrieval_score(m, query, agent, NOW)) {
        expected.push_back({m.id, *s, m.db_offset, m.db_size});
      }
    }
    std::vector<ScoredMemory> scanned = {{99, 1.0f, 1, 1}};  // replaced, not appended to
    score_memories(index, query, agent, NOW, &scanned, kernel);
    ASSERT_EQ(scanned.size(), expected.size()) << context << ", agent " << agent;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(scanned[i].id, expected[i].id) << context;
      EXPECT_EQ(bits(scanned[i].score), bits(expected[i].score))
          << context << ", id " << scanned[i].id << ": " << scanned[i].score << " vs "
          << expected[i].score;
      EXPECT_EQ(scanned[i].db_offset, expected[i].db_offset) << context;
      EXPECT_EQ(scanned[i].db_size, expected[i].db_size) << context;
    }
  }
}

TEST_P(ScanKernelTest, ScoresEqualRetrievalScoreForEveryGroupTail) {
  const ScanKernel& kernel = GetParam();
  std::mt19937 random(5);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (const size_t dimension : {384, 17, 3}) {
    std::vector<float> query(dimension);
    for (float& x : query) x = noise(random);
    // Up to five calls' worth of metas, one count after the other, so that
    // each agent's last call holds every possible number of metas.
    for (size_t count = 0; count <= 5 * kernel.lanes * 3; count += 7) {
      const MemoryIndex index = testing::mixed_index(query, count, random, NOW);
      expect_scan_equals_single_scores(
          index, query, kernel,
          "dimension " + std::to_string(dimension) + ", " + std::to_string(count) + " metas");
    }
  }
}

TEST_P(ScanKernelTest, ScoresEqualRetrievalScoreForManyCandidates) {
  std::mt19937 random(9);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> query(384);
  for (float& x : query) x = noise(random);
  const MemoryIndex index = testing::mixed_index(query, 3000, random, NOW);
  size_t candidates = 0;
  for (const MemoryMeta& m : index.entries())
    candidates += retrieval_score(m, query, 1, NOW) ? 1 : 0;
  ASSERT_GT(candidates, 200u) << "the data must give candidates";
  expect_scan_equals_single_scores(index, query, GetParam(), "3000 metas");
}

// A query holding NaN or an infinity makes every sum NaN or infinite; a
// denormal one changes nothing visible. Either way, the scan must agree.
TEST_P(ScanKernelTest, SpecialQueryValuesGiveWhatTheSingleScoreGives) {
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (const float special : {NAN_VALUE, INF, DENORMAL}) {
    std::vector<float> query(384);
    for (float& x : query) x = noise(random);
    const MemoryIndex index = testing::mixed_index(query, 200, random, NOW);
    query[100] = special;
    expect_scan_equals_single_scores(index, query, GetParam(),
                                     "query value " + std::to_string(special));
  }
}

// The scan reads each entry's squared norm as upsert left it: replacing an
// entry with another embedding (or another agent) must not leave the old
// norm behind.
TEST_P(ScanKernelTest, ReplacedEntriesAreScoredWithTheirNewEmbedding) {
  std::mt19937 random(21);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> query(384);
  for (float& x : query) x = noise(random);
  MemoryIndex index = testing::mixed_index(query, 400, random, NOW);
  for (uint64_t id = 1; id <= 400; id += 3) {
    MemoryMeta m = *index.find(id);
    for (size_t k = 0; k < m.embedding.size(); ++k)
      m.embedding[k] = m.embedding[k] * 0.25f + query[k % query.size()];
    if (id % 2 == 0) m.agent_id = 1 + m.agent_id % 3;
    index.upsert(std::move(m));
  }
  expect_scan_equals_single_scores(index, query, GetParam(), "after replacements");
}

// The scan reports locations from its own copy of each entry: a location
// published after the entry was indexed must reach it.
TEST_P(ScanKernelTest, LocationsPublishedLaterAreTheOnesReported) {
  std::mt19937 random(33);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> query(384);
  for (float& x : query) x = noise(random);
  MemoryIndex index = testing::mixed_index(query, 300, random, NOW);
  for (uint64_t id = 1; id <= 300; id += 2) set_record_location(index, id, 7000 + id, 40 + id);
  set_record_location(index, 100000, 1, 1);  // not indexed: changes nothing
  expect_scan_equals_single_scores(index, query, GetParam(), "after new locations");
}

}  // namespace
}  // namespace larkspire
