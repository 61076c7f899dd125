// The "HAB1" habit codec, the HabitsIndex and its similarity rules.
#include "memory/habits_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "memory/habit_format.h"
#include "store_test_util.h"
#include "support/temp_dir.h"
#include "utils/coding.h"
#include "utils/crc32.h"

namespace larkspire {
namespace {

using testing::sample_habit;
using testing::startup_errors;

// Zeroes the CRC field before computing the checksum over the whole record. The round-trip tests
// show that the stored CRC is taken over the record with that field zeroed, so an edited record is
// sealed again in the same way.
void reseal(std::string* record) {
  auto* bytes = reinterpret_cast<uint8_t*>(record->data());
  encode_u32(bytes + habit_layout::CRC, 0);
  encode_u32(bytes + habit_layout::CRC, crc32(*record));
}

// Rewrites the total-length field so that a record cut by hand states its new size. Without it,
// parse_habit would treat the record as torn instead of testing the edit.
void set_length(std::string* record, size_t length) {
  encode_u32(reinterpret_cast<uint8_t*>(record->data()) + habit_layout::TOTAL_LENGTH,
             static_cast<uint32_t>(length));
}

// A 384-value vector whose first values are `head` and the rest zero.
std::vector<float> vector_of(std::initializer_list<float> head) {
  std::vector<float> v(HABIT_EMBEDDING_VALUES, 0.0f);
  std::copy(head.begin(), head.end(), v.begin());
  return v;
}

TEST(HabitCodec, HandBuiltRecordParsesAndSerialisesBack) {
  // The explicit length is needed because the literal holds zero bytes, which would otherwise end
  // the string. The 68 header bytes plus 5 + 8 + 14 bytes of length-prefixed texts make 95. With
  // 384 × 4 embedding bytes and one 8-byte source id, that gives 1639.
  std::string fixture(
      "HAB1"                                      // 0 magic
      "\x01"                                      // 4 version
      "\x67\x06\x00\x00"                          // 5 total length 1639
      "\x88\x77\x66\x55\x44\x33\x22\x11"          // 9 id
      "\x00\x00\x80\x3E"                          // 17 mastery 0.25
      "\x00\x00\x40\x3F"                          // 21 reinforcement 0.75
      "\x09\x00\x00\x00"                          // 25 usage_count 9
      "\x00\xF1\x53\x65\x00\x00\x00\x00"          // 29 last_used_at 1700000000
      "\xF6"                                      // 37 valence -10
      "\x1E"                                      // 38 arousal 30
      "\x28"                                      // 39 dominance 40
      "\x03\x00\x00\x00"                          // 40 agent_id 3
      "\x4D\x00\x00\x00\x00\x00\x00\x00"          // 44 thread_id 77
      "\x01\x00"                                  // 52 source_count 1
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"  // 54 reserved
      "\x1C\x2D\xB3\x96"                          // 64 CRC-32 0x96B32D1C
      "\x03\x00"
      "Fix"  // name
      "\x06\x00"
      "a -> b"  // trace
      "\x0A\x00\x00\x00"
      "[\"a -> b\"]",  // steps
      68 + 5 + 8 + 14);
  for (int i = 0; i < 384; ++i) fixture += std::string("\x00\x00\x80\x3F", 4);  // 1.0
  fixture += std::string("\x11\x10\x0F\x0E\x0D\x0C\x0B\x0A", 8);                // source id
  ASSERT_EQ(fixture.size(), 1639u);

  const std::optional<ParsedHabit> parsed = parse_habit(fixture, 0);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->length, 1639u);
  EXPECT_EQ(parsed->crc, 0x96B32D1Cu);
  const Habit& h = parsed->habit;
  EXPECT_EQ(h.id, 0x1122334455667788u);
  EXPECT_EQ(h.mastery, 0.25f);
  EXPECT_EQ(h.reinforcement, 0.75f);
  EXPECT_EQ(h.usage_count, 9u);
  EXPECT_EQ(h.last_used_at, 1700000000u);
  EXPECT_EQ(h.valence, -10);
  EXPECT_EQ(h.arousal, 30);
  EXPECT_EQ(h.dominance, 40);
  EXPECT_EQ(h.agent_id, 3u);
  EXPECT_EQ(h.thread_id, 77u);
  EXPECT_EQ(h.source_count, 1);
  EXPECT_EQ(h.source_ids, (std::vector<uint64_t>{0x0A0B0C0D0E0F1011}));
  EXPECT_EQ(h.name, "Fix");
  EXPECT_EQ(h.trace, "a -> b");
  EXPECT_EQ(h.steps, "[\"a -> b\"]");
  EXPECT_EQ(h.embedding, std::vector<float>(384, 1.0f));
  // Serialising the parsed habit gives back the fixture byte for byte, including the CRC.
  EXPECT_EQ(serialize_habit(h), fixture);
}

TEST(HabitCodec, RoundTripKeepsEveryFieldAndRaisesValenceMinus128) {
  Habit habit = sample_habit(5, 2);
  habit.valence = -128;
  const std::string bytes = serialize_habit(habit);
  const std::optional<ParsedHabit> parsed = parse_habit(bytes, 0);
  ASSERT_TRUE(parsed.has_value());
  Habit expected = habit;
  // Per this expectation, a stored valence of -128 comes back as -127.
  expected.valence = -127;
  EXPECT_EQ(parsed->habit, expected);
  // The fixed part is 76 bytes: the 68-byte header plus the 2-, 2- and 4-byte length prefixes of
  // name, trace and steps.
  EXPECT_EQ(parsed->length, 76 + habit.name.size() + habit.trace.size() + habit.steps.size() +
                                4 * 384 + 8 * habit.source_ids.size());
}

TEST(HabitCodec, AnEmbeddingOf383ValuesIsRejected) {
  // Such a record cannot be made by the serialiser; cut one value by hand.
  for (size_t sources : {0u, 1u, 2u}) {
    Habit habit = sample_habit(6);
    habit.source_ids.assign(sources, 99);
    habit.source_count = static_cast<uint16_t>(sources);
    std::string bytes = serialize_habit(habit);
    // The source ids follow the embedding, so the embedding ends 8 bytes per id before the
    // record's end.
    const size_t embedding_end = bytes.size() - 8 * sources;
    bytes.erase(embedding_end - 4, 4);
    // The length and CRC are fixed after the cut, so the embedding size is the only thing wrong
    // with the record.
    set_length(&bytes, bytes.size());
    reseal(&bytes);
    EXPECT_FALSE(parse_habit(bytes, 0).has_value()) << sources << " source ids";
  }
  Habit short_embedding = sample_habit(6);
  short_embedding.embedding.pop_back();
  // The serialiser refuses a 383-value embedding by returning an empty string.
  EXPECT_EQ(serialize_habit(short_embedding), "");
}

// Twenty ids are stored, but only the first 18 are read back, while source_count still reports 20.
TEST(HabitCodec, ReadsAtMost18SourceIdsAndKeepsTheStoredCount) {
  Habit habit = sample_habit(7);
  habit.source_ids.clear();
  for (uint64_t i = 1; i <= 20; ++i) habit.source_ids.push_back(i);
  habit.source_count = 20;
  const std::optional<ParsedHabit> parsed = parse_habit(serialize_habit(habit), 0);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->habit.source_count, 20);
  ASSERT_EQ(parsed->habit.source_ids.size(), 18u);
  EXPECT_EQ(parsed->habit.source_ids.back(), 18u);
}

TEST(HabitCodec, FewerIdsThanTheCountStopAtTheRecordEnd) {
  Habit habit = sample_habit(8);
  habit.source_ids = {4, 5};
  habit.source_count = 9;
  const std::optional<ParsedHabit> parsed = parse_habit(serialize_habit(habit), 0);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->habit.source_ids, (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(parsed->habit.source_count, 9);
}

// what names the generated test case, edit damages a freshly serialised record, and errors_counted
// is how much the startup error counter must rise.
struct HabitCorruption {
  const char* what;
  void (*edit)(std::string* record);
  uint64_t errors_counted;
};

class HabitCorruptionTest : public ::testing::TestWithParam<HabitCorruption> {};

TEST_P(HabitCorruptionTest, IsRejected) {
  std::string bytes = serialize_habit(sample_habit(9));
  GetParam().edit(&bytes);
  // Reads the counter before and after the parse, so only the errors from this parse are checked
  // and earlier tests do not matter.
  const uint64_t errors_before = startup_errors();
  EXPECT_FALSE(parse_habit(bytes, 0).has_value());
  EXPECT_EQ(startup_errors() - errors_before, GetParam().errors_counted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HabitCorruptionTest,
    ::testing::Values(
        // A changed byte fails the CRC, counted.
        HabitCorruption{"text_byte", [](std::string* r) { (*r)[habit_layout::NAME + 2] ^= 1; }, 1},
        // A length past the buffer (a torn record) or below the header is
        // counted for habits.
        HabitCorruption{"cut_short", [](std::string* r) { r->resize(r->size() - 1); }, 1},
        HabitCorruption{"length_67", [](std::string* r) { set_length(r, 67); }, 1},
        // Another version or magic: not counted.
        HabitCorruption{"version_2", [](std::string* r) { (*r)[habit_layout::VERSION] = 2; }, 0},
        HabitCorruption{"magic", [](std::string* r) { (*r)[3] = '2'; }, 0},
        // A text stated to run past the record's end.
        HabitCorruption{"steps_past_end",
                        [](std::string* r) {
                          // Skips the name's 2-byte length and text, then the trace's 2-byte
                          // length and text, to land on the 4-byte length of steps. The record is
                          // then resealed, so the CRC passes and only the stated length is wrong.
                          const size_t at = habit_layout::NAME + 2 + sample_habit(9).name.size() +
                                            2 + sample_habit(9).trace.size();
                          encode_u32(reinterpret_cast<uint8_t*>(r->data()) + at, 1u << 30);
                          reseal(r);
                        },
                        0},
        // Too short for a header: not even a record.
        HabitCorruption{"header_only", [](std::string* r) { r->resize(67); }, 0}),
    [](const ::testing::TestParamInfo<HabitCorruption>& info) {
      return std::string(info.param.what);
    });

TEST(LoadHabitsIndex, StopsAtADamagedRecordOrIdZero) {
  const std::string first = serialize_habit(sample_habit(1));
  const std::string second = serialize_habit(sample_habit(2));
  const HabitsIndex loaded = load_habits_index(first + second);
  ASSERT_EQ(loaded.size(), 2u);
  // The second record's location is the byte range it fills in the concatenated buffer.
  EXPECT_EQ(loaded.find(2)->habit_db_offset, first.size());
  EXPECT_EQ(loaded.find(2)->habit_db_size, second.size());
  EXPECT_EQ(loaded.find(2)->version, 1);

  std::string damaged = second;
  damaged[habit_layout::NAME + 3] ^= 1;
  // Loading stops at the first damaged record, so the intact record after it is never indexed.
  EXPECT_EQ(load_habits_index(first + damaged + first).size(), 1u);
  // A record with id 0 also ends the load, even though the record after it is valid.
  EXPECT_EQ(load_habits_index(first + serialize_habit(sample_habit(0)) + second).size(), 1u);
  EXPECT_EQ(load_habits_index("").size(), 0u);

  testing::TempDir dir;
  // A missing habits file loads as an empty index rather than failing.
  EXPECT_EQ(load_habits_index_file((dir.path() / "habits.db").string()).size(), 0u);
}

// Query e1 against (41, 25, 13, 5): |m| = 50 exactly, so the cosine is
// 41/50, which rounds to the same float as 0.82.
TEST(FindSimilarHabit, NeedsACosineOfAtLeast082) {
  HabitsIndex index;
  Habit close = sample_habit(1, 4);
  close.embedding = vector_of({41.0f, 25.0f, 13.0f, 5.0f});
  insert_habit_meta(index, close);
  const std::vector<float> query = vector_of({1.0f});

  const std::optional<SimilarHabit> found = find_similar_habit(index, query, 4);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, 1u);
  EXPECT_EQ(found->similarity, 0.82f);
  // Same vectors, another agent.
  EXPECT_FALSE(find_similar_habit(index, query, 5).has_value());

  HabitsIndex below;
  Habit almost = sample_habit(2, 4);
  // This is a unit vector with cosine 0.819 against e1, just below the threshold.
  almost.embedding = vector_of({0.819f, std::sqrt(1.0f - 0.819f * 0.819f)});
  insert_habit_meta(below, almost);
  EXPECT_FALSE(find_similar_habit(below, query, 4).has_value());
}

TEST(FindSimilarHabit, TheFirstOfEquallySimilarHabitsWins) {
  HabitsIndex index;
  Habit other_agent = sample_habit(1, 9);
  other_agent.embedding = vector_of({1.0f});
  Habit first = sample_habit(2, 4);
  first.embedding = vector_of({2.0f});
  Habit second = sample_habit(3, 4);
  second.embedding = vector_of({3.0f});
  // The agent-9 habit is inserted first but filtered out. Both agent-4 vectors have cosine 1
  // against e1, and habit 2, met first, wins the tie.
  for (const Habit& h : {other_agent, first, second}) insert_habit_meta(index, h);
  const std::optional<SimilarHabit> found = find_similar_habit(index, vector_of({1.0f}), 4);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, 2u);
  EXPECT_EQ(found->similarity, 1.0f);
}

// A cosine that is no number (a vector holding an infinity) is never the
// best so far, so it cannot hide the habits met after it.
TEST(FindSimilarHabit, AHabitWithoutANumberCosineHidesNoOther) {
  HabitsIndex index;
  Habit broken = sample_habit(1, 4);
  // The norm is infinite, so the cosine becomes infinity divided by infinity, which is NaN.
  broken.embedding = vector_of({std::numeric_limits<float>::infinity(), 1.0f});
  Habit good = sample_habit(2, 4);
  good.embedding = vector_of({1.0f});
  insert_habit_meta(index, broken);
  insert_habit_meta(index, good);
  const std::optional<SimilarHabit> found = find_similar_habit(index, vector_of({1.0f}), 4);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, 2u);
}

TEST(ReinforceHabit, MovesTheMetaOnlyInMemory) {
  Habit habit = sample_habit(1);
  habit.mastery = 0.99f;
  habit.reinforcement = 0.5f;
  habit.usage_count = 4;
  habit.source_count = 1;
  const std::string stored = serialize_habit(habit);
  HabitsIndex index = load_habits_index(stored);
  ASSERT_TRUE(reinforce_habit(index, 1, 1800000000));
  const HabitMeta meta = *get_habit_meta(index, 1);
  // 0.99 + 0.02 is capped at 1.0. The usage and source counters each rise by one, and last_used_at
  // takes the given time.
  EXPECT_EQ(meta.mastery, 1.0f);
  EXPECT_EQ(meta.reinforcement, 0.55f);
  EXPECT_EQ(meta.usage_count, 5u);
  EXPECT_EQ(meta.source_count, 2);
  EXPECT_EQ(meta.last_used_at, 1800000000u);
  // Reinforcing an id that is not in the index returns false.
  EXPECT_FALSE(reinforce_habit(index, 2, 1800000000));
  // A restart loads the stored values again.
  const HabitMeta reloaded = *get_habit_meta(load_habits_index(stored), 1);
  EXPECT_EQ(reloaded.mastery, 0.99f);
  EXPECT_EQ(reloaded.reinforcement, 0.5f);
}

TEST(ReinforceHabit, FromNewHabitValuesAndAtTheCounterLimits) {
  HabitsIndex index;
  Habit habit = sample_habit(1);
  insert_habit_meta(index, habit);  // mastery 0.1, reinforcement 0.5
  reinforce_habit(index, 1, 5);
  // The hex float pins the exact single-precision sum, not the decimal 0.12.
  EXPECT_EQ(index.find(1)->mastery, 0x1.eb8520p-4f);  // 0.1 + 0.02 in 32-bit floats
  EXPECT_EQ(index.find(1)->reinforcement, 0.55f);

  habit.usage_count = std::numeric_limits<uint32_t>::max();
  habit.source_count = std::numeric_limits<uint16_t>::max();
  insert_habit_meta(index, habit);
  reinforce_habit(index, 1, 6);
  // At their type's maximum, both counters stay put instead of wrapping.
  EXPECT_EQ(index.find(1)->usage_count, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(index.find(1)->source_count, std::numeric_limits<uint16_t>::max());
}

TEST(HabitMatchScore, IsCosinePlusWeightedMastery) {
  HabitMeta meta;
  meta.agent_id = 1;
  meta.mastery = 0.5f;
  meta.embedding = vector_of({3.0f, 4.0f});  // cosine 0.6 against e1
  const std::vector<float> query = vector_of({1.0f});
  // 0.6 + 0.08 x 0.5 rounds one place above the float nearest 0.64.
  EXPECT_EQ(habit_match_score(meta, query, 1), 0x1.47ae16p-1f);
  // A habit of another agent, a query shorter than 384 values or an empty query all give no score.
  EXPECT_FALSE(habit_match_score(meta, query, 2).has_value());
  EXPECT_FALSE(habit_match_score(meta, std::vector<float>{1.0f}, 1).has_value());
  EXPECT_FALSE(habit_match_score(meta, std::vector<float>{}, 1).has_value());

  // Cosine 11/20 = 0.55 exactly with mastery 1: 0.63.
  meta.mastery = 1.0f;
  meta.embedding = vector_of({11.0f, 15.0f, 7.0f, 2.0f, 1.0f});
  // 11² + 15² + 7² + 2² + 1² = 400, so the norm is 20 and the cosine is 0.55. Adding 0.08 × 1
  // gives 0.63.
  EXPECT_EQ(habit_match_score(meta, query, 1), 0.63f);
  // Cosine 0.54 is never a candidate, whatever the mastery.
  meta.embedding = vector_of({0.54f, std::sqrt(1.0f - 0.54f * 0.54f)});
  EXPECT_FALSE(habit_match_score(meta, query, 1).has_value());
  meta.embedding = vector_of({});
  // An all-zero embedding has no cosine, so it gives no score.
  EXPECT_FALSE(habit_match_score(meta, query, 1).has_value());
}

// The batched scan of a request gives what habit_match_score gives for
// each habit, bit for bit and in scan order, whatever the habits hold.
TEST(MatchHabits, EqualsHabitMatchScoreForEveryHabit) {
  std::mt19937 random(8);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> query(384);
  for (float& x : query) x = noise(random);
  HabitsIndex index;
  for (uint64_t id = 1; id <= 700; ++id) {
    // Agents 1 to 3 each own about a third of the habits, and agent 4 owns none, so it must get
    // empty results.
    Habit habit = sample_habit(id, 1 + static_cast<uint32_t>(id % 3));
    habit.mastery = static_cast<float>(id % 11) / 10.0f;
    const float closeness = static_cast<float>(id % 17) / 4.0f;
    for (size_t k = 0; k < habit.embedding.size(); ++k) {
      habit.embedding[k] = query[k] * closeness + noise(random);
    }
    // Some embeddings get a NaN and others are zeroed, so the batched scan must drop the same
    // degenerate habits as the per-habit score.
    if (id % 29 == 0) habit.embedding[id % 384] = std::nanf("");
    if (id % 31 == 0) std::fill(habit.embedding.begin(), habit.embedding.end(), 0.0f);
    insert_habit_meta(index, habit);
  }
  // Only habit 5 gets a real location, so offsets and sizes are checked to be carried over from
  // each entry.
  set_habit_location(index, 5, 500, 50);
  // The queries are a random one, an all-zero one, a one-value one and an empty one, covering both
  // the scoring and the rejection paths.
  for (const std::vector<float>& q : {query, std::vector<float>(384, 0.0f), std::vector<float>{1.0f},
                                      std::vector<float>{}}) {
    for (uint32_t agent = 1; agent <= 4; ++agent) {
      std::vector<HabitMatch> expected;
      for (const HabitMeta& meta : index.entries()) {
        if (const std::optional<float> score = habit_match_score(meta, q, agent)) {
          expected.push_back({meta.id, *score, meta.habit_db_offset, meta.habit_db_size});
        }
      }
      std::vector<HabitMatch> matched = {{99, 1.0f, 1, 1}};  // replaced, not appended to
      match_habits(index, q, agent, &matched);
      ASSERT_EQ(matched.size(), expected.size()) << "agent " << agent << ", query of " << q.size();
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(matched[i].id, expected[i].id);
        // The scores are compared as bit patterns, so even a last-bit difference from a different
        // summation order fails.
        EXPECT_EQ(std::bit_cast<uint32_t>(matched[i].score),
                  std::bit_cast<uint32_t>(expected[i].score))
            << "habit " << matched[i].id;
        EXPECT_EQ(matched[i].offset, expected[i].offset);
        EXPECT_EQ(matched[i].size, expected[i].size);
      }
      // Guards against a vacuous pass: a random query for an agent that owns habits must produce
      // many matches.
      if (agent <= 3 && q.size() == 384 && q[0] != 0.0f) {
        ASSERT_GT(expected.size(), 20u) << "the data must give matches";
      }
    }
  }
}

// A freshly inserted habit has offset and size 0 until set_habit_location gives it a place. Its
// length is still the serialised size.
TEST(HabitsIndex, InsertedHabitsWaitForTheirLocation) {
  HabitsIndex index;
  const Habit habit = sample_habit(3, 2);
  insert_habit_meta(index, habit);
  const HabitMeta meta = *get_habit_meta(index, 3);
  EXPECT_EQ(meta.habit_db_offset, 0u);
  EXPECT_EQ(meta.habit_db_size, 0u);
  EXPECT_EQ(meta.length, serialize_habit(habit).size());
  EXPECT_EQ(meta.agent_id, 2u);
  set_habit_location(index, 3, 100, meta.length);
  EXPECT_EQ(index.find(3)->habit_db_offset, 100u);
  // Setting the location of an unknown id adds no entry.
  set_habit_location(index, 4, 1, 1);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_FALSE(get_habit_meta(index, 4).has_value());
}

TEST(ReadHabit, ByLocationWithTheExpectedId) {
  testing::TempDir dir;
  const std::string first = serialize_habit(sample_habit(1));
  const std::string second = serialize_habit(sample_habit(2));
  testing::write_bytes(dir.path() / "habits.db", first + second);
  Result<File> db = open_file((dir.path() / "habits.db").string(), OpenMode::kRead);
  ASSERT_TRUE(db.is_ok());
  // The record is read from the given offset and size.
  const std::optional<Habit> read = read_habit(*db, 2, first.size(), second.size());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, sample_habit(2));
  // The bytes at that location are habit 2's, so asking for id 1 fails.
  EXPECT_FALSE(read_habit(*db, 1, first.size(), second.size()).has_value());
  // A size of 0 cannot hold a record, so the read fails.
  EXPECT_FALSE(read_habit(*db, 2, first.size(), 0).has_value());
}

}  // namespace
}  // namespace larkspire
