// The sleep cycle: the state rule, the cluster shape and weight, the
// answer cleaning, the prompt and record texts, and run_sleep over a real
// main.db with the stores running and a scripted model.
#include "auto_scheduler/narrative.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "json_parser/json_parser.h"
#include "memory/embedding_engine.h"
#include "memory/memory_index.h"
#include "memory/writer_actor.h"
#include "training_world.h"
#include "utils/process_state.h"

namespace larkspire {
namespace {

using testing::episode;
using testing::fixed_clock;
using testing::model_answer;
using testing::TrainingWorld;
using testing::WorldOptions;

// The consolidation prompt's fixed texts, as the model must receive them.
const std::string kConsolidationA =
    "You are a knowledge consolidator for an AI agent's episodic memory system.\n\nBelow are ";
const std::string kConsolidationB =
    " experience fragments from a single project/thread. Each is a short excerpt of a conversation "
    "turn that contributed to this thread.\n";
const std::string kConsolidationC =
    "\n\nTASK: Write ONE declarative sentence (maximum 25 words, English) capturing the "
    "consolidated "
    "knowledge gained across all these interactions. Style: encyclopedia entry label or book "
    "chapter title describing WHAT was learned or resolved. Not narrative. Not \"The user "
    "discussed...\" "
    "Instead: \"Configuration parameters for X were established through iterative "
    "testing.\"\n\nOUTPUT "
    "FORMAT: Return STRICTLY valid JSON object with no extra text, no markdown fences. "
    "Schema:\n{\"summary\": "
    "\"<your one-sentence declarative phrase>\"}\n\nGenerate only the JSON:";

JsonValue parse_json(std::string_view text) {
  JsonParseResult parsed = json_parser::parse(text);
  EXPECT_TRUE(parsed.is_ok()) << text;
  return parsed ? std::move(parsed).value() : JsonValue();
}

std::vector<const MemoryRecord*> pointers(const std::vector<MemoryRecord>& records) {
  std::vector<const MemoryRecord*> p;
  for (const MemoryRecord& r : records) p.push_back(&r);
  return p;
}

// A vector of `dimension` values along axis `axis`, scaled by `scale`.
std::vector<float> axis(size_t index, float scale = 1.0f, size_t dimension = 8) {
  std::vector<float> v(dimension, 0.0f);
  v[index] = scale;
  return v;
}

TEST(SleepState, MovesTowardTheClustersMoodAtTheArousalsRate) {
  struct Case {
    uint8_t max_arousal;
    int8_t valence;
    SelfState first;
    SelfState moved;
  };
  const Case cases[] = {
      // a = 0.8: x = 2/3, u = 0.05 + 2/3 x 0.4 = 0.31667.
      {204, -90, {}, {0.38783f, 0.59500f, 0.5f, 0.45250f}},
      // a < 0.4: u = 0.05; arousal at most 150 raises integration.
      {100, -90, {}, {0.48228f, 0.49461f, 0.5f, 0.50250f}},
      // a = 1: x = 1 is not above 1, u = 0.45.
      {255, 127, {0.0f, 0.0f, 0.0f, 0.0f}, {0.45f, 0.45f, 0.045f, 0.0f}},
      // a = 0.4 exactly: x = 0, u = 0.05.
      {102, 0, {1.0f, 1.0f, 1.0f, 1.0f}, {0.975f, 0.97f, 0.995f, 1.0f}},
  };
  for (const Case& c : cases) {
    const SelfState s = moved_self_state(c.first, c.max_arousal, c.valence);
    EXPECT_NEAR(s.mood, c.moved.mood, 1e-4) << int(c.max_arousal);
    EXPECT_NEAR(s.reactivity, c.moved.reactivity, 1e-4) << int(c.max_arousal);
    EXPECT_NEAR(s.agency, c.moved.agency, 1e-4) << int(c.max_arousal);
    EXPECT_NEAR(s.integration, c.moved.integration, 1e-4) << int(c.max_arousal);
  }
}

TEST(SleepState, MeanValenceIsTruncatedTowardZero) {
  struct Case {
    std::vector<int8_t> valences;
    int8_t mean;
  };
  const Case cases[] = {
      {{-90, -90, -91}, -90}, {{1, 2}, 1}, {{-1, -2}, -1}, {{127, 127}, 127}, {{-127, -127}, -127},
  };
  for (const Case& c : cases) {
    std::vector<MemoryRecord> members;
    for (const int8_t v : c.valences) members.push_back(episode(1, 1, axis(0), 100, v));
    EXPECT_EQ(mean_valence(pointers(members)), c.mean);
  }
}

TEST(ClusterShape, CentroidIsArousalWeightedAndUnitLength) {
  // Weights 1 (arousal 255) and 0.1 (arousal 0, raised to the floor).
  const std::vector<MemoryRecord> members = {episode(1, 1, axis(0, 2.0f), 255),
                                             episode(2, 1, axis(1, 2.0f), 0)};
  const std::optional<ClusterShape> shape = cluster_shape(pointers(members));
  ASSERT_TRUE(shape);
  const float norm = std::sqrt(1.0f + 0.01f);
  EXPECT_NEAR(shape->centroid[0], 1.0f / norm, 1e-6);
  EXPECT_NEAR(shape->centroid[1], 0.1f / norm, 1e-6);
}

// Coherence measures how well the members agree, not how large the model's
// vectors are: summing raw vectors would give 0.05 (marked "unstable") for
// members that point the same way, and clamp to 1 for members that do not.
TEST(ClusterShape, CoherenceIgnoresTheScaleOfTheEmbeddings) {
  struct Case {
    std::vector<std::vector<float>> embeddings;
    float coherence;
  };
  const Case cases[] = {
      {{axis(0, 0.05f), axis(0, 0.05f), axis(0, 0.05f)}, 1.0f},
      {{axis(0, 0.01f), axis(0, 1.0f), axis(0, 100.0f)}, 1.0f},
      // Three orthogonal members of equal weight: |sum| / 3 = sqrt(3) / 3.
      {{axis(0, 10.0f), axis(1, 10.0f), axis(2, 10.0f)}, std::sqrt(3.0f) / 3.0f},
      // Two opposite members cancel out.
      {{axis(0, 3.0f), axis(0, -3.0f)}, 0.0f},
  };
  for (const Case& c : cases) {
    std::vector<MemoryRecord> members;
    for (const std::vector<float>& e : c.embeddings) members.push_back(episode(1, 1, e, 100));
    const std::optional<ClusterShape> shape = cluster_shape(pointers(members));
    ASSERT_TRUE(shape);
    EXPECT_NEAR(shape->coherence, c.coherence, 1e-5);
  }
}

TEST(ClusterShape, WeightGrowsWithSizeAndCoherence) {
  EXPECT_NEAR(cluster_weight(3, 1.0f), 0.8f, 1e-6);
  EXPECT_NEAR(cluster_weight(10, 0.5f), 0.85f, 1e-6);
  EXPECT_NEAR(cluster_weight(12, 0.0f), 0.7f, 1e-6);
  EXPECT_NEAR(cluster_weight(2, 0.0f), 0.49f, 1e-6);
}

TEST(ConsolidationAnswer, CleansTheSentence) {
  const std::string long_sentence(300, 'a');
  struct Case {
    std::string answer;
    std::optional<std::string> sentence;
  };
  const Case cases[] = {
      // Four ways to say the same.
      {R"({"summary": "Foo bar."})", "Foo bar."},
      {R"({"summary": "\"Foo bar.\""})", "Foo bar."},
      {R"({"summary": "Summary: Foo bar."})", "Foo bar."},
      {R"({"summary": "{\"summary\": \"Foo bar.\"}"})", "Foo bar."},
      // Trimming, nested quotes, the other prefixes (case-sensitive).
      {R"({"summary": "  '\"Foo bar.\"'  "})", "\"Foo bar.\""},
      {R"({"summary": "\"'Foo bar.'\""})", "Foo bar."},
      {R"({"summary": "Answer:   Foo bar. "})", "Foo bar."},
      {R"({"summary": "Result:Foo"})", "Foo"},
      {R"({"summary": "Output: x"})", "x"},
      {R"({"summary": "summary: Foo"})", "summary: Foo"},
      // An object text without a closing quote stays as it is.
      {R"({"summary": "{\"summary\": Foo}"})", "{\"summary\": Foo}"},
      {R"({"summary": "{\"summary\" Foo"})", "{\"summary\" Foo"},
      // 300 bytes are accepted, 301 are not.
      {R"({"summary": ")" + long_sentence + R"("})", long_sentence},
      {R"({"summary": ")" + long_sentence + R"(b"})", std::nullopt},
      // Nothing left.
      {R"({"summary": "\"\""})", std::nullopt},
      {R"({"summary": "   "})", std::nullopt},
      {R"({"summary": "Summary:  "})", std::nullopt},
      {R"({"summary": 3})", std::nullopt},
      {R"({"other": "Foo"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["Foo"])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_consolidation_answer(parse_json(c.answer)), c.sentence) << c.answer;
  }
}

TEST(ConsolidationTexts, PromptAndRecordTextAreExact) {
  EXPECT_EQ(consolidation_prompt(3, "Fragment 1:\nx"),
            kConsolidationA + "3" + kConsolidationB + "Fragment 1:\nx" + kConsolidationC);
  EXPECT_EQ(thread_summary_text("Caching rules were settled.", 1, 3),
            "Caching rules were settled. | Thread 'Проект X' | Episodes integrated: 3");
  EXPECT_EQ(thread_summary_text("S", 0, 2), "S | Thread 'Общий опыт' | Episodes integrated: 2");
  EXPECT_EQ(thread_summary_text("S", 2, 12), "S | Thread 'Общий опыт' | Episodes integrated: 12");

  std::vector<MemoryRecord> members = {episode(1, 1, axis(0)), episode(2, 1, axis(0))};
  members[0].text = std::string(199, 'a') + "жb";  // the 200th character is two bytes
  members[1].text = "short";
  EXPECT_EQ(cluster_fragments(pointers(members)),
            "Fragment 1:\n" + std::string(199, 'a') + "ж\n\nFragment 2:\nshort");
  EXPECT_EQ(thread_summary_id_candidate(3, 1700000000, 1),
            (uint64_t{3} * 0x9E3779B9) ^ uint64_t{1700000000} ^ uint64_t{1});
}

// ---------------------------------------------------------------------------
// run_sleep over a real store.

constexpr uint64_t NOW = 1700100000;

std::string store_of(const std::vector<MemoryRecord>& records) {
  std::string bytes;
  for (const MemoryRecord& r : records) bytes += serialize_record(r);
  return bytes;
}

std::vector<MemoryMeta> indexed_summaries() {
  std::vector<MemoryMeta> summaries;
  with_memory_index([&](MemoryIndex& index) {
    for (const MemoryMeta& m : index.entries()) {
      if (m.kind == RecordKind::ThreadSummary) summaries.push_back(m);
    }
  });
  return summaries;
}

TEST(SleepCycle, SummarisesAClusterIntoAThreadSummary) {
  // Episode 20 happened first and lies apart: it opens cluster 0 alone. The
  // three others open cluster 1 ("Проект X") in the order they happened,
  // although main.db holds them in another order.
  std::vector<MemoryRecord> records = {
      episode(13, 1, axis(0, 9.0f), 100, -91, 1700000300),
      episode(12, 1, axis(0, 0.5f), 150, -90, 1700000200),
      episode(11, 1, axis(0, 2.0f), 204, -90, 1700000100),
      episode(20, 1, axis(3, 1.0f), 100, 0, 1700000000),
  };
  records[2].mood = 0.5f;
  TrainingWorld world(WorldOptions{store_of(records)});
  world.upstream.push(model_answer(R"({"summary": "Caching rules were settled."})"));

  run_sleep(world.endpoint, fixed_clock(NOW));

  const std::vector<std::string> prompts = world.prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], kConsolidationA + "3" + kConsolidationB +
                            "Fragment 1:\nepisode 11 [shift: ]\n\nFragment 2:\nepisode 12 [shift: "
                            "]\n\nFragment 3:\nepisode 13 [shift: ]" +
                            kConsolidationC);

  const uint64_t id = (uint64_t{3} * 0x9E3779B9) ^ NOW ^ uint64_t { 1 };
  ASSERT_TRUE(world.wait_until_stored(id));
  const std::vector<MemoryRecord> stored = world.stored_records();
  ASSERT_EQ(stored.size(), 5u);
  const MemoryRecord& s = stored[4];
  EXPECT_EQ(s.id, id);
  EXPECT_EQ(s.agent_id, 1u);
  EXPECT_EQ(s.kind, RecordKind::ThreadSummary);
  EXPECT_EQ(s.valence, -90);
  EXPECT_EQ(s.arousal, 204);
  EXPECT_EQ(s.dominance, 128);
  EXPECT_FLOAT_EQ(s.self_relevance, 0.9f);
  EXPECT_NEAR(s.certainty, 0.8f, 1e-6);  // three members in one direction
  EXPECT_FLOAT_EQ(s.familiarity, 0.8f);
  EXPECT_FLOAT_EQ(s.retrieval_difficulty, 0.2f);
  EXPECT_EQ(s.occurred_at, NOW);
  EXPECT_EQ(s.stored_at, NOW);
  EXPECT_EQ(s.hour_of_day, 3);
  EXPECT_EQ(s.tier, 3);
  EXPECT_EQ(s.counter_1, 0);
  EXPECT_EQ(s.counter_2, 0);
  EXPECT_EQ(s.counter_3, 0);
  EXPECT_EQ(s.aux_float_1, 0.0f);
  EXPECT_EQ(s.aux_float_2, 0.0f);
  EXPECT_EQ(s.thread_id, 1u);
  EXPECT_NEAR(s.mood, 0.38783f, 1e-4);
  EXPECT_NEAR(s.reactivity, 0.595f, 1e-4);
  EXPECT_NEAR(s.agency, 0.5f, 1e-6);
  EXPECT_NEAR(s.integration, 0.4525f, 1e-4);
  EXPECT_EQ(s.text, "Caching rules were settled. | Thread 'Проект X' | Episodes integrated: 3");
  EXPECT_EQ(s.embedding, axis(0));
  EXPECT_EQ(s.keys, (std::vector<std::string>{"summary", "src:11", "src:12", "src:13"}));
  EXPECT_TRUE(s.context.empty());

  // A second run finds the cluster summarised (its centroid is the stored
  // summary's embedding) and asks nothing.
  run_sleep(world.endpoint, fixed_clock(NOW + 10));
  EXPECT_EQ(world.upstream.requests().size(), 1u);
  EXPECT_EQ(indexed_summaries().size(), 1u);
}

TEST(SleepCycle, OnlyLargeEnoughClustersOfThreadedActiveEpisodesCount) {
  MemoryRecord unthreaded_a = episode(31, 3, axis(0), 200);
  MemoryRecord unthreaded_b = episode(32, 3, axis(0), 200);
  unthreaded_a.thread_id = unthreaded_b.thread_id = 0;
  MemoryRecord retired = episode(33, 3, axis(0), 200);
  MemoryRecord retired_again = retired;
  retired_again.active = false;  // a later inactive record removes it
  MemoryRecord summary = episode(34, 3, axis(5), 200);
  summary.kind = RecordKind::ThreadSummary;
  const std::vector<MemoryRecord> records = {
      // Agent 1: two similar episodes, arousal at most 150: too few.
      episode(11, 1, axis(0), 150),
      episode(12, 1, axis(0, 3.0f), 100),
      // Agent 2: one of them above 150: two are enough.
      episode(21, 2, axis(1), 151),
      episode(22, 2, axis(1, 0.2f), 10),
      // Agent 3: nothing that may be clustered.
      unthreaded_a,
      unthreaded_b,
      retired,
      retired_again,
      summary,
      // Agent 4: an episode without embedding opens a cluster alone.
      episode(41, 4, {}, 200),
      episode(42, 4, axis(2), 200),
  };
  TrainingWorld world(WorldOptions{store_of(records)});
  world.upstream.set_default(model_answer(R"({"summary": "Pairs were compared."})"));

  run_sleep(world.endpoint, fixed_clock(NOW));

  ASSERT_EQ(world.upstream.requests().size(), 1u);
  const std::vector<MemoryMeta> summaries = indexed_summaries();
  std::vector<uint32_t> agents;
  for (const MemoryMeta& m : summaries) {
    if (m.id != summary.id) agents.push_back(m.agent_id);
  }
  EXPECT_EQ(agents, std::vector<uint32_t>{2});
}

// Thread summary ids come from the member count, the time and the cluster
// number, so clusters of two agents summarised in one second can derive the
// same value; both summaries must be stored.
TEST(SleepCycle, SummariesOfTwoAgentsInOneSecondAreBothStored) {
  const std::vector<MemoryRecord> records = {
      episode(11, 1, axis(0), 200), episode(12, 1, axis(0), 200), episode(13, 1, axis(0), 200),
      episode(21, 2, axis(1), 200), episode(22, 2, axis(1), 200), episode(23, 2, axis(1), 200),
  };
  TrainingWorld world(WorldOptions{store_of(records)});
  world.upstream.push(model_answer(R"({"summary": "First agent learned."})"));
  world.upstream.push(model_answer(R"({"summary": "Second agent learned."})"));

  run_sleep(world.endpoint, fixed_clock(NOW));

  const uint64_t candidate = (uint64_t{3} * 0x9E3779B9) ^ NOW;  // cluster number 0
  ASSERT_TRUE(world.wait_until_stored(candidate));
  ASSERT_TRUE(world.wait_until_stored(candidate + 1));
  std::vector<std::string> texts;
  for (const MemoryRecord& r : world.stored_records()) {
    if (r.kind == RecordKind::ThreadSummary)
      texts.push_back(std::to_string(r.agent_id) + " " + r.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "1 First agent learned. | Thread 'Общий опыт' | Episodes integrated: 3",
                       "2 Second agent learned. | Thread 'Общий опыт' | Episodes integrated: 3"}));
}

TEST(SleepCycle, ASentenceAlreadyKnownIsDropped) {
  // Needs the model: the known summary's embedding is the vector of "Foo
  // bar.", and the episodes lie in directions of their own.
  TrainingWorld world(WorldOptions{"", true, /*stores=*/false});
  const std::vector<float> foo = *embed_text("Foo bar.");
  ASSERT_EQ(foo.size(), 384u);
  MemoryRecord known = episode(90, 1, foo, 100);
  known.kind = RecordKind::ThreadSummary;
  std::vector<MemoryRecord> records = {known};
  for (uint64_t id = 11; id <= 13; ++id) records.push_back(episode(id, 1, axis(0, 1.0f, 384), 200));
  for (uint64_t id = 21; id <= 23; ++id) records.push_back(episode(id, 1, axis(1, 1.0f, 384), 200));
  world.write_file("data/main.db", store_of(records));
  world.start_stores();
  world.upstream.push(model_answer(R"({"summary": "Foo bar."})"));
  world.upstream.push(model_answer(R"({"summary": "Completely different wording here."})"));

  run_sleep(world.endpoint, fixed_clock(NOW));

  EXPECT_EQ(world.upstream.requests().size(), 2u);
  std::vector<std::string> made;
  for (const MemoryMeta& m : indexed_summaries()) {
    if (m.id != known.id) made.push_back(std::to_string(m.thread_id));
  }
  EXPECT_EQ(made, std::vector<std::string>{"1"});
}

TEST(SleepCycle, AFailedRequestLeavesTheClusterForTheNextRun) {
  const std::vector<MemoryRecord> records = {
      episode(11, 1, axis(0), 200), episode(12, 1, axis(0), 200), episode(13, 1, axis(0), 200)};
  TrainingWorld world(WorldOptions{store_of(records)});
  world.upstream.push(model_answer("no object"));
  world.upstream.push(model_answer(R"({"summary": "Now it worked."})"));
  const uint64_t errors = STARTUP_ERRORS.load();

  run_sleep(world.endpoint, fixed_clock(NOW));
  EXPECT_TRUE(indexed_summaries().empty());
  EXPECT_EQ(STARTUP_ERRORS.load(), errors + 1);

  run_sleep(world.endpoint, fixed_clock(NOW));
  EXPECT_EQ(indexed_summaries().size(), 1u);
}

// The consolidation of a cycle hands its episodes to the writer just before
// the sleep run reads main.db: a writer slow to reach stable storage must
// not hide them from that run.
TEST(SleepCycle, ClustersRecordsTheWriterIsStillStoring) {
  const std::vector<MemoryRecord> records = {episode(11, 1, axis(0), 100),
                                             episode(12, 1, axis(0), 100)};
  TrainingWorld world(WorldOptions{store_of(records)});
  world.upstream.set_default(model_answer(R"({"summary": "Three alike."})"));
  testing::delay_sync("wal.log", std::chrono::seconds(1));
  const MemoryRecord third = episode(13, 1, axis(0), 100);
  ASSERT_TRUE(memory_writer_handle().submit(
      third, [&] { with_memory_index([&](MemoryIndex& index) { index_record(index, third); }); }));

  run_sleep(world.endpoint, fixed_clock(NOW));

  ASSERT_EQ(world.upstream.requests().size(), 1u);
  const std::vector<MemoryMeta> summaries = indexed_summaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].key_count, 4);  // "summary" and three sources
}

TEST(SleepCycle, AMissingOrEmptyStoreAsksNothing) {
  TrainingWorld world(WorldOptions{"", false, /*stores=*/false});
  run_sleep(world.endpoint, fixed_clock(NOW));
  world.write_file("data/main.db", "");
  run_sleep(world.endpoint, fixed_clock(NOW));
  EXPECT_TRUE(world.upstream.requests().empty());
}

}  // namespace
}  // namespace larkspire
