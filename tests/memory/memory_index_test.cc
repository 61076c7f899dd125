// The MemoryIndex: loading main.db, runtime indexing and the retrieval score.
#include "memory/memory_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "memory/record_format.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace larkspire {
namespace {

using testing::sample_record;
using testing::startup_errors;
using testing::TempDir;

constexpr uint64_t NOW = 1800000000;
constexpr uint64_t DAY = 86400;

// The meta every score case starts from: cosine exactly 0.6 against the
// query (1, 0, 0, 0), every factor neutral except the tier (1.1).
MemoryMeta neutral_meta() {
  MemoryMeta m;
  m.id = 1;
  m.agent_id = 1;
  m.embedding = {3.0f, 4.0f, 0.0f, 0.0f};
  m.certainty = 0.6f;
  m.familiarity = 0.2f;
  m.retrieval_difficulty = 0.3f;
  m.tier = 1;
  m.occurred_at = NOW;
  m.boost = 1.0f;
  return m;
}

const std::vector<float> QUERY{1.0f, 0.0f, 0.0f, 0.0f};

// Distance in units in the last place between two finite floats of one sign.
int64_t ulps_apart(float a, float b) {
  int32_t ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  return std::abs(int64_t{ia} - int64_t{ib});
}

struct ScoreCase {
  const char* what;
  void (*edit)(MemoryMeta* meta, std::vector<float>* query);
  // Computed apart from this code, one 32-bit rounding per operation.
  float expected;
  // Scores with a decay go through exp, which the C library may round one
  // place differently; the others must match exactly.
  int64_t tolerance_ulps;
};

class RetrievalScore : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(RetrievalScore, MatchesIndependentComputation) {
  MemoryMeta meta = neutral_meta();
  std::vector<float> query = QUERY;
  GetParam().edit(&meta, &query);
  const std::optional<float> score = retrieval_score(meta, query, 1, NOW);
  ASSERT_TRUE(score.has_value());
  EXPECT_LE(ulps_apart(*score, GetParam().expected), GetParam().tolerance_ulps)
      << *score << " vs " << GetParam().expected;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetrievalScore,
    ::testing::Values(
        // Cosine exactly 0.6 is a candidate: 0.6 x tier 1.1.
        ScoreCase{"cosine_0_6", [](MemoryMeta*, std::vector<float>*) {}, 0x1.51eb86p-1f, 0},
        // Less than a day old: no decay at all.
        ScoreCase{"under_a_day",
                  [](MemoryMeta* m, std::vector<float>*) { m->occurred_at = NOW - DAY + 1; },
                  0x1.51eb86p-1f, 0},
        // A memory dated in the future counts as today.
        ScoreCase{"future", [](MemoryMeta* m, std::vector<float>*) { m->occurred_at = NOW + 999; },
                  0x1.51eb86p-1f, 0},
        // Certainty and familiarity 1: the slowest decay, 0.0002 per day,
        // over 10 days (and certainty factor 1.12, familiarity factor 0.88).
        ScoreCase{"slow_decay",
                  [](MemoryMeta* m, std::vector<float>*) {
                    m->certainty = 1.0f;
                    m->familiarity = 1.0f;
                    m->occurred_at = NOW - 10 * DAY - 5;
                  },
                  0x1.4c6378p-1f, 1},
        // Certainty and familiarity 0: the fastest decay, 0.004 per day (and
        // certainty factor 0.52).
        ScoreCase{"fast_decay",
                  [](MemoryMeta* m, std::vector<float>*) {
                    m->certainty = 0.0f;
                    m->familiarity = 0.0f;
                    m->occurred_at = NOW - 10 * DAY;
                  },
                  0x1.51a824p-2f, 1},
        // Full arousal and self-relevance: salience 1.8.
        ScoreCase{"salience",
                  [](MemoryMeta* m, std::vector<float>*) {
                    m->arousal = 255;
                    m->self_relevance = 1.0f;
                  },
                  0x1.3020c6p+0f, 0},
        // Difficulty beyond 0.7 over 0.3 gives the flat 1.14.
        ScoreCase{"very_hard",
                  [](MemoryMeta* m, std::vector<float>*) { m->retrieval_difficulty = 1.01f; },
                  0x1.813a94p-1f, 0},
        // 1.0 - 0.3 in 32-bit floats is just above 0.7: also 1.14.
        ScoreCase{"hard_at_one",
                  [](MemoryMeta* m, std::vector<float>*) { m->retrieval_difficulty = 1.0f; },
                  0x1.813a94p-1f, 0},
        // Below that the factor rises linearly: 1 + 0.2 x 0.5.
        ScoreCase{"hard",
                  [](MemoryMeta* m, std::vector<float>*) { m->retrieval_difficulty = 0.8f; },
                  0x1.73b648p-1f, 0},
        // Tier other than 1 (0.9) and a non-zero first counter (0.85).
        ScoreCase{"tier_and_counter",
                  [](MemoryMeta* m, std::vector<float>*) {
                    m->tier = 3;
                    m->counter_1 = 2;
                  },
                  0x1.d6041ap-2f, 0},
        // The context boost multiplies in.
        ScoreCase{"boost", [](MemoryMeta* m, std::vector<float>*) { m->boost = 1.5f; },
                  0x1.fae14ap-1f, 0},
        // Every factor away from neutral at once, 100 days old.
        ScoreCase{"mixed",
                  [](MemoryMeta* m, std::vector<float>* q) {
                    m->embedding = {1.0f, 2.0f, 3.0f, 4.0f};
                    *q = {2.0f, 1.0f, 3.0f, 5.0f};
                    m->certainty = 0.75f;
                    m->familiarity = 0.5f;
                    m->arousal = 128;
                    m->self_relevance = 0.3f;
                    m->retrieval_difficulty = 0.55f;
                    m->boost = 1.2f;
                    m->occurred_at = NOW - 100 * DAY - 5000;
                  },
                  0x1.632090p+0f, 1},
        // Low certainty (factor 0.8), ten years old, tier 3, counter set.
        ScoreCase{"mixed_low_certainty",
                  [](MemoryMeta* m, std::vector<float>* q) {
                    m->embedding = {1.0f, 2.0f, 3.0f, 4.0f};
                    *q = {2.0f, 1.0f, 3.0f, 5.0f};
                    m->certainty = 0.35f;
                    m->familiarity = 0.9f;
                    m->arousal = 17;
                    m->self_relevance = 0.8f;
                    m->retrieval_difficulty = 0.0f;
                    m->tier = 3;
                    m->counter_1 = 1;
                    m->boost = 0.7f;
                    m->occurred_at = NOW - 3650 * DAY;
                  },
                  0x1.5982d6p-16f, 1}),
    [](const ::testing::TestParamInfo<ScoreCase>& info) { return std::string(info.param.what); });

struct NoCandidateCase {
  const char* what;
  void (*edit)(MemoryMeta* meta, std::vector<float>* query);
};

class NotACandidate : public ::testing::TestWithParam<NoCandidateCase> {};

TEST_P(NotACandidate, HasNoScore) {
  MemoryMeta meta = neutral_meta();
  std::vector<float> query = QUERY;
  GetParam().edit(&meta, &query);
  EXPECT_FALSE(retrieval_score(meta, query, 1, NOW).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotACandidate,
    ::testing::Values(
        // Cosine 0.59 is below the threshold.
        NoCandidateCase{"cosine_0_59",
                        [](MemoryMeta* m, std::vector<float>*) {
                          m->embedding = {0.59f, std::sqrt(1.0f - 0.59f * 0.59f), 0.0f, 0.0f};
                        }},
        NoCandidateCase{"other_agent", [](MemoryMeta* m, std::vector<float>*) { m->agent_id = 2; }},
        NoCandidateCase{"inactive", [](MemoryMeta* m, std::vector<float>*) { m->active = false; }},
        NoCandidateCase{"empty_query", [](MemoryMeta*, std::vector<float>* q) { q->clear(); }},
        NoCandidateCase{"size_mismatch",
                        [](MemoryMeta*, std::vector<float>* q) { q->push_back(0.0f); }},
        // A zero vector on either side cannot be compared.
        NoCandidateCase{"zero_query",
                        [](MemoryMeta*, std::vector<float>* q) { q->assign(4, 0.0f); }},
        NoCandidateCase{"tiny_meta",
                        [](MemoryMeta* m, std::vector<float>*) {
                          m->embedding = {1e-5f, 1e-5f, 0.0f, 0.0f};
                        }},
        // NaN compares false with everything; it must not pass as a candidate.
        NoCandidateCase{
            "nan_embedding",
            [](MemoryMeta* m, std::vector<float>*) { m->embedding[1] = std::nanf(""); }}),
    [](const ::testing::TestParamInfo<NoCandidateCase>& info) {
      return std::string(info.param.what);
    });

TEST(ScoreMemories, EqualsRetrievalScoreBitForBitInScanOrder) {
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> query(384);
  for (float& x : query) x = noise(random);
  const MemoryIndex index = testing::mixed_index(query, 1000, random, NOW);

  for (uint32_t agent = 1; agent <= 3; ++agent) {
    std::vector<ScoredMemory> expected;
    for (const MemoryMeta& m : index.entries()) {
      if (std::optional<float> s = retrieval_score(m, query, agent, NOW)) {
        expected.push_back({m.id, *s, m.db_offset, m.db_size});
      }
    }
    ASSERT_GT(expected.size(), 20u) << "the data must give candidates";
    std::vector<ScoredMemory> scanned;
    score_memories(index, query, agent, NOW, &scanned);
    ASSERT_EQ(scanned.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(scanned[i].id, expected[i].id);
      EXPECT_EQ(std::memcmp(&scanned[i].score, &expected[i].score, 4), 0) << scanned[i].id;
      EXPECT_EQ(scanned[i].db_offset, expected[i].db_offset);
      EXPECT_EQ(scanned[i].db_size, expected[i].db_size);
    }
  }
}

TEST(LoadMemoryIndex, StopsAtTheFirstDamagedRecord) {
  TempDir dir;
  std::string third = serialize_record(sample_record(3));
  third[record_layout::TEXT + 2] ^= 0x01;
  const std::string first = serialize_record(sample_record(1));
  const std::string second = serialize_record(sample_record(2));
  testing::write_bytes(dir.path() / "main.db",
                       first + second + third + serialize_record(sample_record(4)));
  const uint64_t errors_before = startup_errors();
  const MemoryIndex index = load_memory_index((dir.path() / "main.db").string());
  EXPECT_EQ(startup_errors() - errors_before, 1u);
  ASSERT_EQ(index.size(), 2u);
  const MemoryMeta* second_meta = index.find(2);
  ASSERT_NE(second_meta, nullptr);
  EXPECT_EQ(second_meta->db_offset, first.size());
  EXPECT_EQ(second_meta->db_size, second.size());
  EXPECT_EQ(index.find(3), nullptr);
  EXPECT_EQ(index.find(4), nullptr);
}

TEST(LoadMemoryIndex, MissingOrEmptyFileGivesEmptyIndex) {
  TempDir dir;
  EXPECT_EQ(load_memory_index((dir.path() / "main.db").string()).size(), 0u);
  testing::write_bytes(dir.path() / "main.db", "");
  EXPECT_EQ(load_memory_index((dir.path() / "main.db").string()).size(), 0u);
}

TEST(LoadMemoryIndex, IndexesActiveRecordsWithEmbeddingsAndKeepsTheLaterCopy) {
  TempDir dir;
  MemoryRecord inactive = sample_record(1);
  inactive.active = false;
  MemoryRecord no_embedding = sample_record(2);
  no_embedding.embedding.clear();
  MemoryRecord first_copy = sample_record(3);
  first_copy.context = {{"a", 30.0f}};
  MemoryRecord later_copy = sample_record(3);
  later_copy.text = "later";
  later_copy.agent_id = 5;
  const std::string bytes =
      serialize_record(inactive) + serialize_record(no_embedding) + serialize_record(first_copy);
  const std::string later = serialize_record(later_copy);
  testing::write_bytes(dir.path() / "main.db", bytes + later);

  const MemoryIndex index = load_memory_index((dir.path() / "main.db").string());
  ASSERT_EQ(index.size(), 1u);
  const MemoryMeta& meta = index.entries()[0];
  EXPECT_EQ(meta.id, 3u);
  EXPECT_EQ(meta.agent_id, 5u);
  EXPECT_EQ(meta.db_offset, bytes.size());
  EXPECT_EQ(meta.db_size, later.size());
  EXPECT_EQ(meta.length, later.size());
  EXPECT_EQ(meta.text_length, 5u);
  EXPECT_EQ(meta.boost, context_boost(later_copy.context));
  EXPECT_TRUE(std::ranges::equal(meta.embedding, later_copy.embedding));
}

TEST(IndexRecord, IndexesAtUnknownLocationUntilAcknowledged) {
  MemoryIndex index;
  MemoryRecord inactive = sample_record(1);
  inactive.active = false;
  MemoryRecord no_embedding = sample_record(2);
  no_embedding.embedding.clear();
  index_record(index, inactive);
  index_record(index, no_embedding);
  EXPECT_EQ(index.size(), 0u);

  const MemoryRecord record = sample_record(3);
  index_record(index, record);
  const MemoryMeta* meta = index.find(3);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->db_offset, 0u);
  EXPECT_EQ(meta->db_size, 0u);
  EXPECT_EQ(meta->length, serialize_record(record).size());
  EXPECT_EQ(meta->boost, context_boost(record.context));

  set_record_location(index, 3, 4096, meta->length);
  EXPECT_EQ(index.find(3)->db_offset, 4096u);
  EXPECT_EQ(index.find(3)->db_size, meta->length);
  // An acknowledgement for an id that was never indexed changes nothing.
  set_record_location(index, 99, 1, 1);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.find(99), nullptr);
}

}  // namespace
}  // namespace larkspire

namespace larkspire {
namespace {

MemoryMeta arena_meta(uint64_t id, uint32_t agent_id, float first_value) {
  MemoryMeta m;
  m.id = id;
  m.agent_id = agent_id;
  m.embedding.assign(384, 0.5f);
  m.embedding[0] = first_value;
  return m;
}

// A request reads its agent's embeddings as one stream: however the agents'
// entries interleave, one agent's embeddings follow each other in the order
// added, broken only where the arena starts a new block.
TEST(MemoryIndexLayout, OneAgentsEmbeddingsLieSideBySide) {
  MemoryIndex index;
  for (uint64_t id = 1; id <= 3000; ++id) {
    index.upsert(arena_meta(id, 1 + static_cast<uint32_t>(id * 7 % 3), static_cast<float>(id)));
  }
  for (uint32_t agent = 1; agent <= 3; ++agent) {
    const std::span<const MemoryScanRow> rows = index.scan_rows_of(agent);
    ASSERT_EQ(rows.size(), 1000u);
    size_t breaks = 0;
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
      if (rows[i + 1].embedding != rows[i].embedding + 384) ++breaks;
    }
    // 1000 embeddings of 1536 bytes span two blocks of the arena.
    EXPECT_EQ(breaks, 1000 * 1536 / EmbeddingArena::BLOCK_BYTES) << "agent " << agent;
    const std::span<const size_t> positions = index.positions_of(agent);
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].embedding, index.entries()[positions[i]].embedding.data());
    }
  }
}

// Copies taken out of an index own their values, and an index that is
// moved over or destroyed frees its entries before their arenas (both are
// use-after-free otherwise, which the sanitizer builds report).
TEST(MemoryIndexLayout, CopiesOutliveTheIndexAndMovesFreeInOrder) {
  MemoryMeta copy;
  {
    MemoryIndex index;
    index.upsert(arena_meta(1, 1, 1.0f));
    index.upsert(arena_meta(2, 2, 2.0f));
    copy = *index.find(2);
    MemoryIndex other;
    other.upsert(arena_meta(3, 1, 3.0f));
    index = std::move(other);
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index.find(3)->embedding[0], 3.0f);
    // A replacement of the same size stays in the arena it replaces.
    const float* before = index.find(3)->embedding.data();
    index.upsert(arena_meta(3, 1, 4.0f));
    EXPECT_EQ(index.find(3)->embedding.data(), before);
    EXPECT_EQ(index.scan_rows_of(1)[0].embedding[0], 4.0f);
  }
  EXPECT_EQ(copy.embedding[0], 2.0f);
  EXPECT_EQ(copy.embedding.size(), 384u);
}

}  // namespace
}  // namespace larkspire
