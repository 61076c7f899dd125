// Context assembly against real parts: the analysis request goes through
// raw_llm_request to a fake analysis endpoint, the restatement is embedded
// by llama.cpp with the generated model, and memories and habits are stored
// by the real writers, so their locations are the ones the writers report.
#include "api_handler/context_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_handler/llm_requests.h"
#include "api_handler/prompt_texts.h"
#include "memory/embedding_engine.h"
#include "memory/habits_writer.h"
#include "memory/store_test_util.h"
#include "memory/writer_actor.h"
#include "read_probe.h"
#include "support/fake_upstream.h"
#include "support/temp_dir.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;
using testing::completion_json;
using testing::FakeUpstream;
using testing::TempDir;
using testing::UpstreamReply;

constexpr uint64_t NOW = 1767225600;       // 2026-01-01 00:00:00 UTC
constexpr uint64_t OCCURRED = 1763627400;  // 2025-11-20 08:30:00 UTC
constexpr const char* QUERY = "Как ухаживать за розами зимой?";
constexpr const char* ANALYSIS =
    R"({"keys": ["roses", "winter", "garden care"], "summary": "Winter rose care"})";
// What that analysis answer makes the embedded text.
constexpr const char* RESTATED = "Winter rose care roses winter garden care";

// A vector whose cosine with `direction` is `cosine`: the unit direction
// turned towards a second direction of its own (from `seed`) orthogonal to it.
std::vector<float> at_cosine(const std::vector<float>& direction, double cosine, uint64_t seed) {
  // The direction is scaled to unit length, and a repeatable pseudo-random vector is made
  // orthogonal to it. The two are then mixed as cosine and sine. The sine is real only for cosines
  // in [-1, 1]; the tests stay between 0.54 and 0.99.
  const size_t n = direction.size();
  std::vector<double> unit(n), other(n);
  double norm = 0;
  for (size_t k = 0; k < n; ++k) norm += double(direction[k]) * direction[k];
  for (size_t k = 0; k < n; ++k) unit[k] = direction[k] / std::sqrt(norm);
  // The seed picks where the sequence starts. Adding 1 keeps seed 0 from a zero state, which the
  // shifts and xors below would never leave.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t k = 0; k < n; ++k) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Each component lands in [-1, 1] in steps of 0.001.
    other[k] = static_cast<double>(x % 2001) / 1000.0 - 1.0;
  }
  double along = 0;
  for (size_t k = 0; k < n; ++k) along += other[k] * unit[k];
  double other_norm = 0;
  // Subtracting the part along the unit direction leaves `other` orthogonal to it, so its norm is
  // taken only after that step.
  for (size_t k = 0; k < n; ++k) other[k] -= along * unit[k], other_norm += other[k] * other[k];
  std::vector<float> v(n);
  const double sine = std::sqrt(1.0 - cosine * cosine);
  for (size_t k = 0; k < n; ++k) {
    // A length of 3 rather than 1 leaves the cosine unchanged. For 0.8 the result is 3 × (0.8 ×
    // unit + 0.6 × other/|other|), whose cosine with `direction` is still 0.8.
    v[k] = static_cast<float>(3.0 * (cosine * unit[k] + sine * other[k] / std::sqrt(other_norm)));
  }
  return v;
}

// Every field except id, agent and embedding is fixed, so two such records differ in score only
// through the cosine unless a test changes occurred_at. The text ends in the id, as the expected
// lines show.
MemoryRecord memory(uint64_t id, uint32_t agent_id, std::vector<float> embedding) {
  MemoryRecord r;
  r.id = id;
  r.agent_id = agent_id;
  r.kind = RecordKind::Episode;
  r.certainty = 0.6f;
  r.familiarity = 0.2f;
  r.retrieval_difficulty = 0.3f;
  r.occurred_at = OCCURRED;
  r.stored_at = OCCURRED + 60;
  r.tier = 1;
  r.mood = r.reactivity = r.agency = r.integration = 0.5f;
  r.text = "память " + std::to_string(id);
  r.embedding = std::move(embedding);
  return r;
}

// usage_count is the id modulo 100, so habit 4 shows as used 4 times in the expected lines.
Habit habit(uint64_t id, uint32_t agent_id, float mastery, std::vector<float> embedding) {
  Habit h = testing::sample_habit(id, agent_id);
  h.mastery = mastery;
  h.usage_count = static_cast<uint32_t>(id % 100);
  h.name = "навык " + std::to_string(id);
  h.steps = "шаг " + std::to_string(id) + " -> done";
  h.embedding = std::move(embedding);
  return h;
}

class ContextAssemblyTest : public ::testing::Test {
 protected:
  // The embedding engine is set up once per process and skipped if already ready. The model
  // directory object is never freed, and initialisation runs with that directory as the working
  // directory.
  static void SetUpTestSuite() {
    if (embedding_engine_ready()) return;
    static TempDir* model_dir = new TempDir();
    testing::install_test_model(model_dir->path());
    testing::ScopedChdir in_dir(model_dir->path());
    install_llama_log_filter();
    const Status status = init_embedding_engine();
    ASSERT_TRUE(status.is_ok()) << status.message();
  }

  // Each test gets fresh writers over files in its own temporary directory and empty indexes in
  // both slots, so stores from one test never reach another.
  void SetUp() override {
    Result<MemoryWriter> memories = start_memory_writer(path("main.db"), path("wal.log"));
    ASSERT_TRUE(memories.is_ok()) << memories.error();
    memory_writer_ = std::make_unique<MemoryWriter>(std::move(*memories));
    Result<HabitsWriter> habits = start_habits_writer(path("habits.db"), path("habits_wal.log"));
    ASSERT_TRUE(habits.is_ok()) << habits.error();
    habits_writer_ = std::make_unique<HabitsWriter>(std::move(*habits));
    ASSERT_TRUE(memory_slot_.install(MemoryIndex()).is_ok());
    ASSERT_TRUE(habits_slot_.install(HabitsIndex()).is_ok());
    // The pool points at the fake analysis upstream. Its default reply answers every request with
    // ANALYSIS unless a test queues a different one.
    pool_ = UpstreamPool::create(analysis_.address(), 5, std::make_shared<std::atomic<bool>>());
    analysis_.set_default(
        UpstreamReply::json(completion_json(ANALYSIS), testing::Framing::kContentLength, true));
    // The query vector is the real embedding of the text assembly will embed, so at_cosine gives
    // exactly the cosine a test names against what assembly searches with. The optional is
    // dereferenced, so SetUp relies on embedding succeeding.
    query_vector_ = *embed_text(RESTATED);
  }

  void TearDown() override { pool_->shutdown(); }

  std::string path(const char* name) const { return (dir_.path() / name).string(); }

  LlmEndpointSettings endpoint() const {
    LlmEndpointSettings e;
    e.llm_port = analysis_.port();
    e.llm_timeout_secs = 5;
    e.llm_response_timeout_secs = 10;
    e.max_tokens = 300;
    return e;
  }

  // The analysis goes through the real raw_llm_request to the fake upstream. The embed callback
  // records each text before embedding it, which is how tests see what was embedded. The file
  // paths are the ones the writers were started with.
  ContextSources sources() {
    ContextSources s;
    s.analyse = [this](std::string_view prompt) {
      return raw_llm_request(*pool_, endpoint(), prompt);
    };
    s.embed = [this](std::string_view text) {
      embedded_texts_.emplace_back(text);
      return embed_text(text);
    };
    s.memory_index = &memory_slot_;
    s.habits_index = &habits_slot_;
    s.memory_db_path = path("main.db");
    s.habits_db_path = path("habits.db");
    return s;
  }

  // Indexed as a producer does, stored by the writer, and located by its
  // acknowledgement, unless `acknowledged` is false: then the writer
  // stores it but its location never reaches the index.
  void store(const MemoryRecord& record, bool acknowledged = true) {
    // The meta enters the index before the write, so until the location is set the index holds a
    // record it cannot read yet.
    memory_slot_.with([&](MemoryIndex& index) { index_record(index, record); });
    memory_writer_->requests.send(record);
    // Waiting for the acknowledgement means the record is in main.db before any assembly reads it.
    const StoreAck ack = testing::next_ack(memory_writer_->acks);
    ASSERT_TRUE(ack.ok);
    if (!acknowledged) return;
    memory_slot_.with([&](MemoryIndex& index) {
      set_record_location(index, ack.id, ack.db_offset, ack.db_size);
    });
  }
  void store(const Habit& h, bool acknowledged = true) {
    habits_slot_.with([&](HabitsIndex& index) { insert_habit_meta(index, h); });
    habits_writer_->requests.send(h);
    const StoreAck ack = testing::next_ack(habits_writer_->acks);
    ASSERT_TRUE(ack.ok);
    if (!acknowledged) return;
    habits_slot_.with(
        [&](HabitsIndex& index) { set_habit_location(index, ack.id, ack.db_offset, ack.db_size); });
  }

  // The fixed NOW makes recency scoring repeatable.
  MemoryContext assemble(uint32_t agent_id = 1, const char* query = QUERY) {
    return assemble_context(query, agent_id, sources(), NOW);
  }

  // dir_ is declared first, so it is built before, and destroyed after, the writers and the pool
  // that use its files.
  TempDir dir_;
  // analysis_ is declared before pool_, so the pool is destroyed first and never outlives the
  // upstream it points at.
  FakeUpstream analysis_;
  std::shared_ptr<UpstreamPool> pool_;
  std::unique_ptr<MemoryWriter> memory_writer_;
  std::unique_ptr<HabitsWriter> habits_writer_;
  IndexSlot<MemoryIndex> memory_slot_{"memory slot filled"};
  IndexSlot<HabitsIndex> habits_slot_{"habits slot filled"};
  std::vector<float> query_vector_;
  // The embed callback appends to this in order; tests that run several assemblies clear it
  // between them.
  std::vector<std::string> embedded_texts_;
};

// Exactly one analysis request is expected per assembly. Its body is the tail of the request,
// after the HTTP head, and the query appears inside the prompt JSON-escaped. The single embedded
// text is the summary followed by the keys, joined by spaces.
TEST_F(ContextAssemblyTest, AsksTheAnalysisEndpointAndEmbedsItsRestatement) {
  (void)assemble();
  ASSERT_EQ(analysis_.requests().size(), 1u);
  const std::string request = analysis_.requests()[0];
  const std::string body = analysis_request_body(300, analysis_prompt(QUERY));
  EXPECT_EQ(request.substr(request.size() - body.size()), body);
  EXPECT_NE(request.find("User Input: \\\"Как ухаживать за розами зимой?\\\"\\n\\nOUTPUT"),
            std::string::npos);
  EXPECT_EQ(embedded_texts_, std::vector<std::string>{RESTATED});
}

TEST_F(ContextAssemblyTest, TheTenBestMemoriesOfTheAgentBestFirst) {
  // Eleven of agent 1 between cosine 0.62 and 0.92, stored out of order;
  // one just below the threshold; other agents' far closer ones.
  const int order[] = {4, 9, 0, 7, 2, 10, 5, 1, 8, 3, 6};
  // With i from 0 to 10, the cosines run from 0.62 to 0.92 for ids 100 to 110. So id 100 at 0.62
  // is eleventh and left out, and id 110 leads.
  for (int i : order) store(memory(100 + i, 1, at_cosine(query_vector_, 0.62 + 0.03 * i, i)));
  store(memory(99, 1, at_cosine(query_vector_, 0.59, 99)));
  // Agent 2's memories at 0.99, and agent 3's identical vector, would outrank all of agent 1's if
  // agents were not filtered.
  for (uint64_t id = 200; id < 205; ++id) store(memory(id, 2, at_cosine(query_vector_, 0.99, id)));
  store(memory(300, 3, query_vector_));

  const MemoryContext context = assemble();
  EXPECT_EQ(context.memories,
            "- [2025-11-20 08:30:00 | ID 110] память 110\n"
            "- [2025-11-20 08:30:00 | ID 109] память 109\n"
            "- [2025-11-20 08:30:00 | ID 108] память 108\n"
            "- [2025-11-20 08:30:00 | ID 107] память 107\n"
            "- [2025-11-20 08:30:00 | ID 106] память 106\n"
            "- [2025-11-20 08:30:00 | ID 105] память 105\n"
            "- [2025-11-20 08:30:00 | ID 104] память 104\n"
            "- [2025-11-20 08:30:00 | ID 103] память 103\n"
            "- [2025-11-20 08:30:00 | ID 102] память 102\n"
            "- [2025-11-20 08:30:00 | ID 101] память 101");
  // No habits were stored, so the habits block is an empty string.
  EXPECT_EQ(context.habits, "");

  // An agent with no memories of its own gets none of the others'.
  EXPECT_EQ(assemble(4).memories, "");
  // Agent 2 gets its own five and nothing else.
  const std::string others = assemble(2).memories;
  for (uint64_t id = 200; id < 205; ++id) {
    EXPECT_NE(others.find("| ID " + std::to_string(id) + "] память " + std::to_string(id)),
              std::string::npos)
        << others;
  }
  // Five lines are joined by four newlines: the memories block has no trailing newline, unlike the
  // habits block.
  EXPECT_EQ(std::count(others.begin(), others.end(), '\n'), 4);
}

TEST_F(ContextAssemblyTest, ScoreNotCosineAloneDecidesAndTiesKeepTheirOrder) {
  // Recency, tier and the other factors weigh in: an old memory with a high
  // cosine ranks below a fresh one with a lower cosine.
  MemoryRecord old_close = memory(1, 1, at_cosine(query_vector_, 0.9, 1));
  // This is 2000 days before NOW. The fresh one is one hour old, and memory() dates the rest at
  // OCCURRED, about 42 days before NOW.
  old_close.occurred_at = NOW - 2000 * 86400;
  MemoryRecord fresh = memory(2, 1, at_cosine(query_vector_, 0.7, 2));
  fresh.occurred_at = NOW - 3600;
  store(old_close);
  store(fresh);
  // Equal scores: the one indexed first comes first.
  const std::vector<float> same = at_cosine(query_vector_, 0.65, 7);
  // Same vector and same factors: 8 is indexed before 7, and the expected order, 8 then 7, shows
  // that ties follow indexing order, not id.
  store(memory(8, 1, same));
  store(memory(7, 1, same));
  const std::string lines = assemble().memories;
  // The 0.65 pair at about 42 days still beats the 0.9 one at 2000 days, while the one-hour-old
  // 0.7 beats them all.
  EXPECT_EQ(lines,
            "- [2025-12-31 23:00:00 | ID 2] память 2\n"
            "- [2025-11-20 08:30:00 | ID 8] память 8\n"
            "- [2025-11-20 08:30:00 | ID 7] память 7\n"
            "- [2020-07-11 00:00:00 | ID 1] память 1");
}

TEST_F(ContextAssemblyTest, AMemoryNotYetAcknowledgedIsScoredButNotShown) {
  // Ids 10 to 19 get cosines 0.70 to 0.79, so 19 ranks first among those shown.
  for (int i = 0; i < 10; ++i)
    store(memory(10 + i, 1, at_cosine(query_vector_, 0.7 + 0.01 * i, i)));
  // The best of all, in main.db already, but its location never reached
  // the index: it takes a place among the ten and is then skipped.
  store(memory(50, 1, at_cosine(query_vector_, 0.95, 50)), /*acknowledged=*/false);
  const std::string lines = assemble().memories;
  EXPECT_EQ(lines.find("ID 50]"), std::string::npos);
  // Id 50 plus ids 19 down to 11 fill the ten places, leaving 10 as the eleventh.
  EXPECT_EQ(lines.find("ID 10]"), std::string::npos);          // pushed out of the ten
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 8);  // nine lines
  EXPECT_TRUE(lines.starts_with("- [2025-11-20 08:30:00 | ID 19] память 19\n")) << lines;
}

// The scores in these comments equal cosine plus 0.08 times mastery; for example, 0.90 + 0.08 ×
// 0.5 = 0.94.
TEST_F(ContextAssemblyTest, HabitsAboveTheThresholdRankedWithTheirMastery) {
  store(habit(1, 1, 0.0f, at_cosine(query_vector_, 0.60, 1)));   // 0.60
  store(habit(2, 1, 1.0f, at_cosine(query_vector_, 0.56, 2)));   // 0.64
  store(habit(3, 1, 1.0f, at_cosine(query_vector_, 0.54, 3)));   // below 0.55: never
  store(habit(4, 1, 0.5f, at_cosine(query_vector_, 0.90, 4)));   // 0.94
  store(habit(5, 1, 0.25f, at_cosine(query_vector_, 0.63, 5)));  // 0.65
  store(habit(6, 2, 1.0f, query_vector_));                       // another agent's
  // Three places are filled by habits 4, 5 and 2; habit 1 at 0.60 ranks fourth and is not shown.
  MemoryContext context = assemble();
  EXPECT_EQ(context.habits,
            "- [навык 4 | использовано 4 раз | mastery=0.50] Шаги: шаг 4 -> done\n"
            "- [навык 5 | использовано 5 раз | mastery=0.25] Шаги: шаг 5 -> done\n"
            "- [навык 2 | использовано 2 раз | mastery=1.00] Шаги: шаг 2 -> done\n");
  EXPECT_EQ(context.memories, "");

  // A habit whose write was not acknowledged yet holds a place and is skipped.
  store(habit(7, 1, 1.0f, at_cosine(query_vector_, 0.95, 7)), /*acknowledged=*/false);
  // Habit 7 scores highest, takes one of the three places and is then skipped, pushing habit 2
  // out, so two lines remain.
  context = assemble();
  EXPECT_EQ(context.habits,
            "- [навык 4 | использовано 4 раз | mastery=0.50] Шаги: шаг 4 -> done\n"
            "- [навык 5 | использовано 5 раз | mastery=0.25] Шаги: шаг 5 -> done\n");
  // Only habit 3 and the other agent's would match for nobody else.
  EXPECT_EQ(assemble(3).habits, "");
}

// The embedded text is the summary, or the query when the summary is missing, empty or not a
// string. Then comes a space, then the string keys joined by spaces, or the query when keys are
// missing or not an array. An array with no string keys gives an empty part, as in "S ". With no
// usable object, both parts are the query.
TEST_F(ContextAssemblyTest, AnalysisFailuresAndOddAnswersFallBackToTheQuery) {
  struct Case {
    const char* what;
    std::optional<std::string> answer;  // the model's content; none: the request fails
    const char* embedded;
  };
  const Case cases[] = {
      {"request fails", std::nullopt, "q text q text"},
      {"no JSON in the answer", "I cannot help with that.", "q text q text"},
      {"an array, not an object", R"(["a", "b"])", "q text q text"},
      {"empty keys and summary", R"({"keys": [], "summary": ""})", "q text "},
      {"keys of numbers only", R"({"keys": [1, 2.5], "summary": "S"})", "S "},
      {"mixed keys kept in order", R"({"keys": ["a", 5, "b", null], "summary": 7})", "q text a b"},
      {"keys missing", R"({"summary": "Sum"})", "Sum q text"},
      {"keys not an array", R"({"keys": "k", "summary": "Sum"})", "Sum q text"},
      {"summary not a string", R"({"keys": ["k"], "summary": ["x"]})", "q text k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    embedded_texts_.clear();
    if (c.answer) {
      // A queued reply goes before the default, so this case's answer serves exactly this one
      // assembly.
      analysis_.push(UpstreamReply::json(completion_json(*c.answer)));
      (void)assemble(1, "q text");
    } else {
      // The failing case swaps in a pool on a port that refuses connections. The lambda captures
      // that pool and its settings by reference, and both outlive the assembly call.
      ContextSources s = sources();
      LlmEndpointSettings refused = endpoint();
      refused.llm_port = FakeUpstream::refused_port();
      auto refused_pool = UpstreamPool::create("127.0.0.1:" + std::to_string(refused.llm_port), 5,
                                               std::make_shared<std::atomic<bool>>());
      s.analyse = [&](std::string_view prompt) {
        return raw_llm_request(*refused_pool, refused, prompt);
      };
      (void)assemble_context("q text", 1, s, NOW);
      refused_pool->shutdown();
    }
    EXPECT_EQ(embedded_texts_, std::vector<std::string>{c.embedded});
  }
}

TEST_F(ContextAssemblyTest, TheFallbackTextStillFindsMemories) {
  // On fallback the query stands for both the summary and the keys, so this is exactly the text
  // assembled for "roses in winter".
  const std::vector<float> fallback = *embed_text("roses in winter roses in winter");
  store(memory(1, 1, at_cosine(fallback, 0.8, 1)));
  analysis_.push(UpstreamReply::json(completion_json("no json here")));
  EXPECT_EQ(assemble(1, "roses in winter").memories, "- [2025-11-20 08:30:00 | ID 1] память 1");
}

TEST_F(ContextAssemblyTest, MissingPiecesEmptyOnlyTheirBlock) {
  store(memory(1, 1, at_cosine(query_vector_, 0.8, 1)));
  store(habit(2, 1, 0.5f, at_cosine(query_vector_, 0.8, 2)));
  const std::string memory_line = "- [2025-11-20 08:30:00 | ID 1] память 1";
  const std::string habit_line =
      "- [навык 2 | использовано 2 раз | mastery=0.50] Шаги: шаг 2 -> done\n";

  // A failed embedding empties both blocks, since both searches need the query vector.
  ContextSources no_embedding = sources();
  no_embedding.embed = [](std::string_view) { return std::optional<std::vector<float>>(); };
  MemoryContext context = assemble_context(QUERY, 1, no_embedding, NOW);
  EXPECT_EQ(context.memories, "");
  EXPECT_EQ(context.habits, "");

  ContextSources no_main_db = sources();
  // A missing record file empties only its own block; the other file is still read.
  no_main_db.memory_db_path = path("missing.db");
  context = assemble_context(QUERY, 1, no_main_db, NOW);
  EXPECT_EQ(context.memories, "");
  EXPECT_EQ(context.habits, habit_line);

  ContextSources no_habits_db = sources();
  no_habits_db.habits_db_path = path("missing.db");
  context = assemble_context(QUERY, 1, no_habits_db, NOW);
  EXPECT_EQ(context.memories, memory_line);
  EXPECT_EQ(context.habits, "");

  // Indexes never loaded.
  IndexSlot<MemoryIndex> empty_memories("unused");
  IndexSlot<HabitsIndex> empty_habits("unused");
  // Slots that were never installed hold no index, and both blocks come out empty.
  ContextSources unloaded = sources();
  unloaded.memory_index = &empty_memories;
  unloaded.habits_index = &empty_habits;
  context = assemble_context(QUERY, 1, unloaded, NOW);
  EXPECT_EQ(context.memories, "");
  EXPECT_EQ(context.habits, "");

  // A record file whose bytes at the location belong to another record:
  // the id check drops it.
  memory_slot_.with([](MemoryIndex& index) {
    MemoryMeta elsewhere = *index.find(1);
    elsewhere.id = 77;
    index.upsert(std::move(elsewhere));
  });
  context = assemble();
  EXPECT_EQ(context.memories, memory_line);
}

TEST_F(ContextAssemblyTest, NoIndexLockIsHeldWhileReadingTheRecordFiles) {
  store(memory(1, 1, at_cosine(query_vector_, 0.8, 1)));
  store(habit(2, 1, 0.5f, at_cosine(query_vector_, 0.8, 2)));
  // Each check's thread is kept until the end, so that a lock wrongly held
  // fails the check instead of hanging the test in the thread's join.
  std::vector<std::future<bool>> others;
  // The thread is started from inside the read probe and needs both slot locks. If assembly held
  // either one during the file read, the thread could not finish within 20 seconds.
  const auto check = [&] {
    others.push_back(std::async(std::launch::async, [this] {
      return memory_slot_.with([](MemoryIndex&) {}) && habits_slot_.with([](HabitsIndex&) {});
    }));
    EXPECT_EQ(others.back().wait_for(20s), std::future_status::ready);
  };
  // The probe is set per file: main.db for the first assembly, then habits.db for the second.
  testing::set_read_probe("/main.db", check);
  MemoryContext context = assemble();
  testing::set_read_probe("/habits.db", check);
  context.habits = assemble().habits;
  testing::clear_read_probe();
  // Each check pushes one thread, so two threads mean each probed file was read once.
  EXPECT_EQ(others.size(), 2u);
  EXPECT_EQ(context.memories, "- [2025-11-20 08:30:00 | ID 1] память 1");
  EXPECT_EQ(context.habits,
            "- [навык 2 | использовано 2 раз | mastery=0.50] Шаги: шаг 2 -> done\n");
}

TEST_F(ContextAssemblyTest, NoIndexLockIsHeldWhileAskingOrEmbedding) {
  store(memory(1, 1, at_cosine(query_vector_, 0.8, 1)));
  // Another thread must get each index's lock while the analysis request
  // and the embedding are under way. The threads are kept until the end
  // (see above).
  std::vector<std::future<bool>> others;
  const auto both_free = [&] {
    others.push_back(std::async(std::launch::async, [this] {
      return memory_slot_.with([](MemoryIndex&) {}) && habits_slot_.with([](HabitsIndex&) {});
    }));
    // This is true only when the thread finished in time and both with calls returned true. get()
    // runs only in that case, so a hung thread's future stays valid in the vector.
    return others.back().wait_for(20s) == std::future_status::ready && others.back().get();
  };
  int checks = 0;
  ContextSources s = sources();
  // The original callbacks are copied out before s.analyse and s.embed are replaced. The wrappers
  // call these copies; calling through s would make them call themselves.
  const auto analyse = s.analyse;
  const auto embed = s.embed;
  s.analyse = [&](std::string_view prompt) {
    checks += both_free();
    return analyse(prompt);
  };
  s.embed = [&](std::string_view text) {
    checks += both_free();
    return embed(text);
  };
  EXPECT_EQ(assemble_context(QUERY, 1, s, NOW).memories, "- [2025-11-20 08:30:00 | ID 1] память 1");
  // One check comes from the analysis and one from the embedding, and each must pass.
  EXPECT_EQ(checks, 2);
}

}  // namespace
}  // namespace larkspire
