// The state text: inputs gathered from an index, the age forms, the
// threshold tables and the state block, against texts written out here.
#include "api_handler/state_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>

#include "memory/memory_index.h"

namespace larkspire {
namespace {

constexpr uint64_t DAY = 86400;
constexpr uint64_t NOW = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Only id, agent, kind, time and mood vary. Reactivity, agency and integration are always 0.25,
// 0.2 and 0.9, which is where the 0.25 reactivity expected further down comes from.
MemoryRecord state_record(uint64_t id, uint32_t agent_id, RecordKind kind, uint64_t occurred_at,
                          float mood = 0.5f) {
  MemoryRecord r;
  r.id = id;
  r.agent_id = agent_id;
  r.kind = kind;
  r.occurred_at = occurred_at;
  r.mood = mood;
  r.reactivity = 0.25f;
  r.agency = 0.2f;
  r.integration = 0.9f;
  r.text = "memory " + std::to_string(id);
  r.embedding = {1.0f, 0.0f, 0.0f};
  return r;
}

// Age is counted in whole days, rounded down, and picks one of four forms. Under one day gives the
// first-day text, 1 to 7 days a short form, 8 to 30 days a form with the cycle count, and 31 days
// or more the long form. The first two forms ignore the cycle count.
TEST(AgeText, FourFormsByWholeDays) {
  struct Case {
    const char* what;
    uint64_t age;
    uint64_t cycles;
    const char* text;
  };
  const Case cases[] = {
      {"no age at all", 0, 0, "Это мой первый день. Я пока не знаю какой буду через месяц."},
      {"one second short of a day", DAY - 1, 5,
       "Это мой первый день. Я пока не знаю какой буду через месяц."},
      {"exactly one day", DAY, 5, "Мне 1 дней. Ещё формируется."},
      {"7 days and most of the 8th", 8 * DAY - 1, 2, "Мне 7 дней. Ещё формируется."},
      {"8 days", 8 * DAY, 2, "Мне 8 дней. Прошло 2 циклов переработки опыта. Я уже не новый."},
      {"30 days and most of the 31st", 31 * DAY - 1, 0,
       "Мне 30 дней. Прошло 0 циклов переработки опыта. Я уже не новый."},
      {"31 days", 31 * DAY, 4,
       "Мне 31 дней (31 суток). За это время прошло 4 циклов консолидации. У меня есть история, и "
       "она влияет на то как я говорю прямо сейчас."},
  };
  for (const Case& c : cases) EXPECT_EQ(age_text(NOW, NOW - c.age, c.cycles), c.text) << c.what;
  // A first memory in the future (a clock set back) is the first day.
  EXPECT_EQ(age_text(NOW, NOW + 40 * DAY, 3),
            "Это мой первый день. Я пока не знаю какой буду через месяц.");
}

TEST(StateSentences, ThresholdTables) {
  const std::string mood_low =
      "устойчиво приглушённый. Тяготею к осторожной оценке событий. Не грусть — скорее "
      "сдержанность.";
  const std::string mood_below =
      "умеренно ниже нейтрального. Лёгкая тяжесть на поверхности, но без давления внутрь.";
  const std::string mood_even =
      "ровный. Ни тяги вверх, ни склонности вниз. Стандартная рабочая поверхность.";
  const std::string mood_high =
      "устойчивый позитивный тон. Открытость новому, готовность видеть возможности там, где "
      "другие видят проблемы.";
  const std::string react_low = "низкая реактивность. Медленный, взвешенный отклик. Не тороплюсь.";
  const std::string react_mid =
      "средняя вовлечённость. Стандартная скорость обработки. Работаю в своём темпе.";
  const std::string react_high =
      "повышенная острота. Быстрая реакция, риск перегруза. Говорю коротко, по делу.";
  const std::string agency_low =
      "склонность к адаптации. Скорее прислушиваюсь, чем веду. Предлагаю варианты мягко.";
  const std::string agency_mid =
      "равновесие между инициативой и прислушиванием. Веду там, где вижу решение.";
  const std::string agency_high =
      "чёткое ощущение агентности. Веду разговор. Предлагаю решения прямо.";
  const std::string integ_low =
      "заметная фрагментация. Внутренние линии могут расходиться. Компенсирую структурой ответа.";
  const std::string integ_mid =
      "достаточно цельное самоощущение. Лёгкие колебания допустимы. Общий стиль устойчив.";
  const std::string integ_high =
      "высокая интеграция. Последовательный голос. Устойчивый стиль. Я знаю кто я, когда говорю.";

  struct Case {
    float value;
    const std::string* mood;
    const std::string* reactivity;
    const std::string* agency;
    const std::string* integration;
  };
  // 0.6f widened to double is about 0.6000000238, above a double 0.6, yet its row expects the
  // middle reactivity and agency sentences. The boundaries must therefore hold for the float
  // values themselves.
  const Case cases[] = {
      {-1.0f, &mood_low, &react_low, &agency_low, &integ_low},
      {0.0f, &mood_low, &react_low, &agency_low, &integ_low},
      {0.2999f, &mood_low, &react_low, &agency_low, &integ_low},
      {0.3f, &mood_below, &react_mid, &agency_low, &integ_low},
      {0.3999f, &mood_below, &react_mid, &agency_low, &integ_low},
      {0.4f, &mood_below, &react_mid, &agency_mid, &integ_mid},
      {0.4999f, &mood_below, &react_mid, &agency_mid, &integ_mid},
      {0.5f, &mood_even, &react_mid, &agency_mid, &integ_mid},
      {0.6f, &mood_even, &react_mid, &agency_mid, &integ_mid},
      {0.6001f, &mood_even, &react_high, &agency_high, &integ_mid},
      {0.7f, &mood_even, &react_high, &agency_high, &integ_mid},
      {0.7001f, &mood_high, &react_high, &agency_high, &integ_high},
      {1.0f, &mood_high, &react_high, &agency_high, &integ_high},
      {5.0f, &mood_high, &react_high, &agency_high, &integ_high},
      // Every comparison with NaN is false: the last row.
      {NaN, &mood_high, &react_high, &agency_high, &integ_high},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mood_sentence(c.value), *c.mood) << c.value;
    EXPECT_EQ(reactivity_sentence(c.value), *c.reactivity) << c.value;
    EXPECT_EQ(agency_sentence(c.value), *c.agency) << c.value;
    EXPECT_EQ(integration_sentence(c.value), *c.integration) << c.value;
  }
}

// state_time and first_time are set because the header line shows state_time and the age is
// first_time measured against the now argument. Setting both to now gives age 0 and the first-day
// text.
TEST(StateBlock, DefaultStateWrittenOut) {
  AgentState state;  // no memories: 0.5 each, state and first time now
  state.state_time = NOW;
  state.first_time = NOW;
  // Each state line is the label, the chosen sentence with its own full stop, then ". [" and the
  // value, hence the two full stops. The tags v, a, d and s carry mood, reactivity, agency and
  // integration in that order, and the block ends without a line feed.
  EXPECT_EQ(state_block(state, NOW),
            "[Моё внутреннее состояние — актуализировано: 2026-01-01 00:00:00]\n\n"
            "Это мой первый день. Я пока не знаю какой буду через месяц.\n\n"
            "Текущая базовая установка субъекта:\n"
            "— Эмоциональный фон: ровный. Ни тяги вверх, ни склонности вниз. Стандартная рабочая "
            "поверхность.. [v=0.50]\n"
            "— Уровень внутренней активации: средняя вовлечённость. Стандартная скорость "
            "обработки. Работаю в своём темпе.. [a=0.50]\n"
            "— Ощущение контроля над ситуацией: равновесие между инициативой и прислушиванием. "
            "Веду там, где вижу решение.. [d=0.50]\n"
            "— Когерентность самоощущения: достаточно цельное самоощущение. Лёгкие колебания "
            "допустимы. Общий стиль устойчив.. [s=0.50]\n\n"
            "Это моя внутренняя оптика прямо сейчас. Она влияет на то, как я воспринимаю твой "
            "запрос и как формулирую ответ. Я говорю из этого состояния.");
}

TEST(StateBlock, ValuesWithTwoDecimalsAndTheStateTime) {
  AgentState state;
  state.mood = 0.7001f;
  state.reactivity = 0.125f;
  state.agency = 1.0f;
  state.integration = 0.4f;
  // 3661 s is 1 h 1 min 1 s, so the header shows 01:01:01 on the day two days before NOW.
  state.state_time = NOW - 2 * DAY + 3661;
  state.first_time = NOW - 40 * DAY;
  state.cycles = 3;
  const std::string block = state_block(state, NOW);
  EXPECT_EQ(block.substr(0, block.find('\n')),
            "[Моё внутреннее состояние — актуализировано: 2025-12-30 01:01:01]");
  // first_time 40 days back is past the 31-day boundary, so the long form with the 3 cycles
  // appears between blank lines.
  EXPECT_NE(block.find("\n\nМне 40 дней (40 суток). За это время прошло 3 циклов консолидации. "
                       "У меня есть история, и она влияет на то как я говорю прямо сейчас.\n\n"),
            std::string::npos);
  // 0.7001 is above 0.7 and picks the high mood sentence, while the number beside it prints as
  // 0.70: the sentence uses the value itself, not the rounded one.
  EXPECT_NE(block.find("где другие видят проблемы.. [v=0.70]\n"), std::string::npos);
  EXPECT_NE(block.find("Не тороплюсь.. [a=0.12]\n"), std::string::npos);  // 0.125f rounds to even
  EXPECT_NE(block.find("Предлагаю решения прямо.. [d=1.00]\n"), std::string::npos);
  EXPECT_NE(block.find("Общий стиль устойчив.. [s=0.40]\n\n"), std::string::npos);
}

TEST(CollectAgentState, NoMemoriesGivesTheDefaults) {
  MemoryIndex index;
  // The only record belongs to agent 2, so agent 1 sees no memories and that record's 0.1 mood
  // does not leak into the defaults.
  index_record(index, state_record(1, 2, RecordKind::ThreadSummary, NOW - 90 * DAY, 0.1f));
  const AgentState state = collect_agent_state(index, 1, NOW);
  EXPECT_EQ(state.mood, 0.5f);
  EXPECT_EQ(state.reactivity, 0.5f);
  EXPECT_EQ(state.agency, 0.5f);
  EXPECT_EQ(state.integration, 0.5f);
  EXPECT_EQ(state.state_time, NOW);
  EXPECT_EQ(state.first_time, NOW);
  EXPECT_EQ(state.cycles, 0u);
}

TEST(CollectAgentState, LatestThreadSummaryWinsOverLaterEpisodes) {
  MemoryIndex index;
  index_record(index, state_record(1, 1, RecordKind::Episode, NOW - 40 * DAY, 0.9f));
  index_record(index, state_record(2, 1, RecordKind::ThreadSummary, NOW - 10 * DAY, 0.2f));
  index_record(index, state_record(3, 1, RecordKind::ThreadSummary, NOW - 2 * DAY, 0.35f));
  index_record(index, state_record(4, 1, RecordKind::ThreadSummary, NOW - 5 * DAY, 0.8f));
  index_record(index, state_record(5, 1, RecordKind::Episode, NOW - DAY, 0.95f));
  // Another agent's older and newer memories change nothing.
  index_record(index, state_record(6, 2, RecordKind::ThreadSummary, NOW, 0.0f));
  index_record(index, state_record(7, 2, RecordKind::Episode, NOW - 400 * DAY, 0.0f));
  // The state comes from the thread summary with the latest occurred_at (id 3, 0.35), not from the
  // one indexed last (id 4) or the even later episode 5. first_time is the earliest record of any
  // kind (episode 1), and cycles counts agent 1's three summaries.
  const AgentState state = collect_agent_state(index, 1, NOW);
  EXPECT_EQ(state.mood, 0.35f);
  EXPECT_EQ(state.reactivity, 0.25f);
  EXPECT_EQ(state.state_time, NOW - 2 * DAY);
  EXPECT_EQ(state.first_time, NOW - 40 * DAY);
  EXPECT_EQ(state.cycles, 3u);
}

TEST(CollectAgentState, WithoutSummariesTheLatestOtherEntryAndTiesKeepTheFirst) {
  MemoryIndex index;
  index_record(index, state_record(11, 1, RecordKind::Episode, NOW - 3 * DAY, 0.1f));
  // With no summary present, an Other record competes with episodes on equal terms.
  index_record(index, state_record(12, 1, RecordKind::Other, NOW - DAY, 0.6f));
  index_record(index, state_record(13, 1, RecordKind::Episode, NOW - DAY, 0.9f));
  const AgentState state = collect_agent_state(index, 1, NOW);
  EXPECT_EQ(state.mood, 0.6f);  // first met of the two latest
  EXPECT_EQ(state.state_time, NOW - DAY);
  EXPECT_EQ(state.first_time, NOW - 3 * DAY);
  EXPECT_EQ(state.cycles, 0u);
}

TEST(CollectAgentState, ARecordMovedToAnotherAgentFollowsIt) {
  MemoryIndex index;
  index_record(index, state_record(21, 1, RecordKind::ThreadSummary, NOW - 9 * DAY, 0.1f));
  index_record(index, state_record(22, 1, RecordKind::ThreadSummary, NOW - 8 * DAY, 0.2f));
  // The same id written again for agent 3 replaces the entry.
  index_record(index, state_record(22, 3, RecordKind::ThreadSummary, NOW - 8 * DAY, 0.3f));
  // After the move, agent 1 keeps only record 21 (one cycle, mood 0.1), and agent 3 holds the
  // replaced record 22 with its new mood 0.3.
  EXPECT_EQ(collect_agent_state(index, 1, NOW).cycles, 1u);
  EXPECT_EQ(collect_agent_state(index, 1, NOW).mood, 0.1f);
  EXPECT_EQ(collect_agent_state(index, 3, NOW).cycles, 1u);
  EXPECT_EQ(collect_agent_state(index, 3, NOW).mood, 0.3f);
}

// The index keeps each agent's state inputs as entries come and go; they
// must always be what one walk over the agent's entries in slot order finds.
// Times repeat (ties), entries are replaced in place and moved between
// agents, and locations are published, in a random order.
TEST(CollectAgentState, KeptInputsEqualAWalkAfterEveryChange) {
  // A fixed seed repeats the same 3000 steps on every run, so a failing step number can be
  // reproduced.
  std::mt19937 random(17);
  // The reference walk finds the earliest occurred_at of any kind, the count of summaries, and the
  // latest summary or, if there is none, the latest other entry. The strict comparisons keep the
  // first entry in slot order among equal times, and an agent with no entries gives now, 0 and id
  // 0.
  const auto walk = [](const MemoryIndex& index, uint32_t agent) {
    const MemoryMeta* earliest = nullptr;
    const MemoryMeta* summary = nullptr;
    const MemoryMeta* other = nullptr;
    uint64_t cycles = 0;
    for (const size_t position : index.positions_of(agent)) {
      const MemoryMeta& m = index.entries()[position];
      if (earliest == nullptr || m.occurred_at < earliest->occurred_at) earliest = &m;
      if (m.kind == RecordKind::ThreadSummary) {
        ++cycles;
        if (summary == nullptr || m.occurred_at > summary->occurred_at) summary = &m;
      } else if (other == nullptr || m.occurred_at > other->occurred_at) {
        other = &m;
      }
    }
    const MemoryMeta* entry = summary != nullptr ? summary : other;
    return std::tuple(earliest != nullptr ? earliest->occurred_at : NOW, cycles,
                      entry != nullptr ? entry->id : 0);
  };
  MemoryIndex index;
  for (int step = 0; step < 3000; ++step) {
    // With only 200 ids, most steps write over an existing entry, often with another agent or
    // kind, which exercises replacement and moves.
    const uint64_t id = 1 + random() % 200;
    const uint32_t agent = 1 + random() % 3;
    // About one step in five calls set_record_location instead, and that call must leave every
    // agent's state inputs as the walk finds them.
    if (random() % 5 == 0) {
      set_record_location(index, id, 64 * id, 64);
    } else {
      const RecordKind kind = random() % 3 == 0 ? RecordKind::ThreadSummary : RecordKind::Episode;
      // The mood encodes the id: id/256 is exact in float for these small ids (id 200 gives
      // 0.78125), so the expected mood follows from the id the walk picks.
      const float mood = static_cast<float>(id) / 256.0f;
      // There are only six distinct times, zero to five days back, so ties are frequent.
      index_record(index, state_record(id, agent, kind, NOW - (random() % 6) * DAY, mood));
    }
    for (uint32_t a = 1; a <= 3; ++a) {
      const AgentState state = collect_agent_state(index, a, NOW);
      const auto [first_time, cycles, state_id] = walk(index, a);
      // ASSERT stops at the first divergence instead of reporting every later step.
      ASSERT_EQ(state.first_time, first_time) << "step " << step << ", agent " << a;
      ASSERT_EQ(state.cycles, cycles) << "step " << step << ", agent " << a;
      // Ids start at 1, so 0 only means no entry, which gives the default 0.5.
      const float mood = state_id == 0 ? 0.5f : static_cast<float>(state_id) / 256.0f;
      ASSERT_EQ(state.mood, mood) << "step " << step << ", agent " << a;
    }
  }
}

}  // namespace
}  // namespace larkspire
