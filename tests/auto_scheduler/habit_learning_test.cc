// Habit learning: the title, steps and hash of a trace, and learn_from_trace
// against the real habits store and the generated model.
#include "auto_scheduler/habit_learning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/embedding_engine.h"
#include "memory/habits_core.h"
#include "training_world.h"
#include "utils/process_state.h"

namespace larkspire {
namespace {

using testing::fixed_clock;
using testing::TrainingWorld;
using testing::WorldOptions;

// Every clock in this file reads NOW, so expected habit ids are trace_hash(trimmed trace) ^ (NOW *
// 0xC0FFEE) and last_used_at is NOW; changing it moves every derived id together.
constexpr uint64_t NOW = 1700200000;

// habit_title and habit_steps_text both split the trace on '|' and trim each part. The title is
// the first part, cut to 40 characters plus "…" when longer. The steps text is a bracketed,
// comma-separated list of quoted parts. With "|||" every part is empty, and the steps text still
// holds one empty string.
TEST(HabitParts, TitleAndStepsComeFromTheTrace) {
  struct Case {
    std::string trace;  // trimmed
    std::string title;
    std::string steps;
  };
  const Case cases[] = {
      {"Read logs | Fixed config | Restarted service", "Read logs",
       R"(["Read logs", "Fixed config", "Restarted service"])"},
      // The model's arrows make one step; 50 characters are cut to 40 and "…".
      {"Checked array bounds -> Found off-by-one", "Checked array bounds -> Found off-by-one",
       R"(["Checked array bounds -> Found off-by-one"])"},
      {std::string(50, 'x'), std::string(40, 'x') + "…", "[\"" + std::string(50, 'x') + "\"]"},
      // Characters, not bytes: 41 Cyrillic letters keep 40.
      {"Проверилжурналыисправилнастройкуперезапус", "Проверилжурналыисправилнастройкуперезапу…",
       R"(["Проверилжурналыисправилнастройкуперезапус"])"},
      // Empty parts go; the title is the first part even when empty.
      {"| a |  | b |", "", R"(["a", "b"])"},
      {"|||", "", R"([""])"},
      // Quotes and backslashes are escaped in the steps text only.
      {R"(Said "hi" | Used C:\tmp)", R"(Said "hi")", R"(["Said \"hi\"", "Used C:\\tmp"])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(habit_title(c.trace), c.title) << c.trace;
    EXPECT_EQ(habit_steps_text(c.trace), c.steps) << c.trace;
  }
}

// trace_hash starts from 0x9e3779b9 and, for each byte, XORs the byte in and multiplies by
// 0x517cc1b727220a95 modulo 2^64. The three checks spell that fold out for zero, one and two
// bytes, 'a' being 0x61 and 'b' 0x62.
TEST(HabitParts, TraceHashFoldsEveryByte) {
  EXPECT_EQ(trace_hash(""), 0x9e3779b9u);
  EXPECT_EQ(trace_hash("a"), (uint64_t{0x9e3779b9} ^ 0x61) * 0x517cc1b727220a95u);
  EXPECT_EQ(trace_hash("ab"),
            (((uint64_t{0x9e3779b9} ^ 0x61) * 0x517cc1b727220a95u) ^ 0x62) * 0x517cc1b727220a95u);
}

// Reads the in-memory habits index, which learn_from_trace updates at once, as opposed to
// stored_habits, which shows only what the habits writer has stored.
std::vector<HabitMeta> indexed_habits() {
  std::vector<HabitMeta> habits;
  with_habits_index([&](HabitsIndex& index) { habits = index.entries(); });
  return habits;
}

// Only agent_id and episode_id vary between calls. The fixed thread 0x77 and the valence -5,
// arousal 60 and dominance 70 reappear in the stored habit, and episode_id becomes its single
// source id.
EpisodeTrace trace_of(std::string_view trace, uint32_t agent_id, uint64_t episode_id) {
  return EpisodeTrace{"The service came back.", trace, agent_id, 0x77, episode_id, -5, 60, 70};
}

TEST(LearnFromTrace, ANewTraceBecomesAStoredHabit) {
  TrainingWorld world;
  // Trimmed to "word", this trace is too short to be learned, so the index stays empty and the
  // next trace gives the only habit.
  learn_from_trace(trace_of("  word  ", 1, 5), fixed_clock(NOW));  // four bytes once trimmed
  EXPECT_TRUE(indexed_habits().empty());

  learn_from_trace(trace_of("  Read logs | Fixed config  ", 1, 5), fixed_clock(NOW));
  const std::vector<HabitMeta> habits = indexed_habits();
  ASSERT_EQ(habits.size(), 1u);
  // The hash covers the trimmed trace, so the spaces around the input do not change the id.
  const uint64_t id = trace_hash("Read logs | Fixed config") ^ (NOW * 0xC0FFEE);
  EXPECT_EQ(habits[0].id, id);
  // The habits writer stores apart from the index update, so the stored copy is read only after
  // waiting for it.
  ASSERT_TRUE(world.wait_until_habit_stored(id));

  const std::vector<Habit> stored = world.stored_habits();
  ASSERT_EQ(stored.size(), 1u);
  const Habit& h = stored[0];
  EXPECT_EQ(h.id, id);
  EXPECT_FLOAT_EQ(h.mastery, 0.1f);
  EXPECT_FLOAT_EQ(h.reinforcement, 0.5f);
  EXPECT_EQ(h.usage_count, 1u);
  EXPECT_EQ(h.last_used_at, NOW);
  EXPECT_EQ(h.valence, -5);
  EXPECT_EQ(h.arousal, 60);
  EXPECT_EQ(h.dominance, 70);
  EXPECT_EQ(h.agent_id, 1u);
  EXPECT_EQ(h.thread_id, 0x77u);
  EXPECT_EQ(h.source_ids, std::vector<uint64_t>{5});
  EXPECT_EQ(h.source_count, 1);
  EXPECT_EQ(h.name, "Read logs");
  EXPECT_EQ(h.trace, "Read logs | Fixed config");
  EXPECT_EQ(h.steps, R"(["Read logs", "Fixed config"])");
  // The habit text: the summary, " | ", the trimmed trace.
  EXPECT_EQ(h.embedding, *embed_text("The service came back. | Read logs | Fixed config"));
}

TEST(LearnFromTrace, ASimilarTraceReinforcesTheHabitInMemoryOnly) {
  TrainingWorld world;
  learn_from_trace(trace_of("Read logs -> Fixed config", 1, 5), fixed_clock(NOW));
  learn_from_trace(trace_of("Read logs -> Fixed config", 1, 6), fixed_clock(NOW + 60));

  const std::vector<HabitMeta> habits = indexed_habits();
  ASSERT_EQ(habits.size(), 1u);
  // Learning the same trace again keeps one habit and raises it in the index: mastery goes from
  // 0.1 to 0.12 and reinforcement from 0.5 to 0.55. It also gets two uses, two sources and its
  // last use at the later clock.
  EXPECT_FLOAT_EQ(habits[0].mastery, 0.12f);
  EXPECT_FLOAT_EQ(habits[0].reinforcement, 0.55f);
  EXPECT_EQ(habits[0].usage_count, 2u);
  EXPECT_EQ(habits[0].source_count, 2);
  EXPECT_EQ(habits[0].last_used_at, NOW + 60);

  ASSERT_TRUE(world.wait_until_habit_stored(habits[0].id));
  const std::vector<Habit> stored = world.stored_habits();
  ASSERT_EQ(stored.size(), 1u);
  // The store still holds the first learning's values, so the reinforcement stays in the index and
  // never reaches the habits writer.
  EXPECT_FLOAT_EQ(stored[0].mastery, 0.1f);
  EXPECT_FLOAT_EQ(stored[0].reinforcement, 0.5f);
  EXPECT_EQ(stored[0].usage_count, 1u);
  EXPECT_EQ(stored[0].last_used_at, NOW);
}

// Habit ids come from the trace and the time in seconds: the same trace
// learned for two agents in one second derives the same value, and both
// habits must be stored.
TEST(LearnFromTrace, TheSameTraceForTwoAgentsInOneSecondMakesTwoStoredHabits) {
  TrainingWorld world;
  learn_from_trace(trace_of("Read logs -> Fixed config", 1, 5), fixed_clock(NOW));
  learn_from_trace(trace_of("Read logs -> Fixed config", 2, 6), fixed_clock(NOW));

  const std::vector<HabitMeta> habits = indexed_habits();
  ASSERT_EQ(habits.size(), 2u);
  const uint64_t candidate = trace_hash("Read logs -> Fixed config") ^ (NOW * 0xC0FFEE);
  EXPECT_EQ(habits[0].id, candidate);
  EXPECT_EQ(habits[0].agent_id, 1u);
  // The second agent's habit would derive the same id, so it takes candidate + 1 instead;
  // entries() lists the two habits in learning order.
  EXPECT_EQ(habits[1].id, candidate + 1);
  EXPECT_EQ(habits[1].agent_id, 2u);
  ASSERT_TRUE(world.wait_until_habit_stored(habits[0].id));
  ASSERT_TRUE(world.wait_until_habit_stored(habits[1].id));
  const std::vector<Habit> stored = world.stored_habits();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].agent_id, 1u);
  EXPECT_EQ(stored[1].agent_id, 2u);
}

TEST(LearnFromTrace, WithoutTheEngineNothingIsLearned) {
  // With embedding_engine false, learn_from_trace leaves the habits index empty.
  TrainingWorld world(WorldOptions{"", /*embedding_engine=*/false});
  learn_from_trace(trace_of("Read logs -> Fixed config", 1, 5), fixed_clock(NOW));
  EXPECT_TRUE(indexed_habits().empty());
}

TEST(LearnFromTrace, WithoutAHabitsWriterTheHabitLivesInTheIndexOnly) {
  TrainingWorld world(WorldOptions{"", true, /*stores=*/false});
  // A fresh habits index is installed by hand, and learning then indexes the habit. Having no
  // writer to store it adds exactly one to the shared STARTUP_ERRORS counter, compared with the
  // value read before the call.
  ASSERT_TRUE(install_habits_index(HabitsIndex()).is_ok());
  const uint64_t errors = STARTUP_ERRORS.load();
  learn_from_trace(trace_of("Read logs -> Fixed config", 1, 5), fixed_clock(NOW));
  EXPECT_EQ(indexed_habits().size(), 1u);
  EXPECT_EQ(STARTUP_ERRORS.load(), errors + 1);
}

}  // namespace
}  // namespace larkspire
