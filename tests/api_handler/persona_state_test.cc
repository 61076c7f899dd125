// The system text put into chat requests: its parts in order, the state
// block from a real MemoryIndex, the persona from real files, and where the
// text goes in the message list.
#include "api_handler/persona_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_handler/prompt_texts.h"
#include "json_parser/json_parser.h"
#include "json_parser/json_writer.h"
#include "support/temp_dir.h"

namespace larkspire {
namespace {

// Seconds in one day. A record at NOW - 40 * DAY - 5 is 40 days and 5 seconds old, which the age
// case below expects to print as 40 days.
constexpr uint64_t DAY = 86400;
// Every call gets this fixed clock, so the timestamps in the expected texts do not depend on when
// the test runs.
constexpr uint64_t NOW = 1767225600;  // 2026-01-01 00:00:00 UTC

// Preamble and block are pinned byte for byte by prompt_texts_test; here
// they only open the text.
std::string opening() {
  // Most expected texts begin with this. When the block is the last part, the expected text has no
  // line feed after it, so those cases build the start by hand.
  return std::string(IDENTITY_PREAMBLE) + "\n" + std::string(METACOGNITIVE_BLOCK) + "\n";
}

// This is the expected state block when agent 1 has no records of its own: every dimension reads
// 0.50 and the stamp is NOW. The case with one fresh record reuses everything from the first
// "]\n\n" on and changes only the stamp.
const std::string FIRST_DAY_STATE =
    "[Моё внутреннее состояние — актуализировано: 2026-01-01 00:00:00]\n\n"
    "Это мой первый день. Я пока не знаю какой буду через месяц.\n\n"
    "Текущая базовая установка субъекта:\n"
    "— Эмоциональный фон: ровный. Ни тяги вверх, ни склонности вниз. Стандартная рабочая "
    "поверхность.. [v=0.50]\n"
    "— Уровень внутренней активации: средняя вовлечённость. Стандартная скорость обработки. "
    "Работаю в своём темпе.. [a=0.50]\n"
    "— Ощущение контроля над ситуацией: равновесие между инициативой и прислушиванием. Веду там, "
    "где вижу решение.. [d=0.50]\n"
    "— Когерентность самоощущения: достаточно цельное самоощущение. Лёгкие колебания допустимы. "
    "Общий стиль устойчив.. [s=0.50]\n\n"
    "Это моя внутренняя оптика прямо сейчас. Она влияет на то, как я воспринимаю твой запрос и "
    "как формулирую ответ. Я говорю из этого состояния.";

// The cases expect this tail right after the state block when the index is loaded but the memory
// string is empty. The cases without an index never show it.
const std::string NO_MEMORIES_TAIL =
    "\n\nУ тебя пока нет релевантных воспоминаний для этого запроса.\nНо ты существуешь во "
    "времени. Говори из того состояния, которое описано выше.";

// The first MemoryContext string appears inside the brackets exactly as given, and the guidance
// lines follow it.
const std::string MEMORIES_PART =
    "Воспоминания: [- [2025-12-01 10:00:00 | ID 5] first\n- [2025-12-02 10:00:00 | ID 6] "
    "second].\n\n\nЕсли прошлый опыт был болезненным, будь осторожнее, мягче.\nЕсли опыт был "
    "успешным, используй эту уверенность как фундамент.\nИнтегрируй органично. Ты не цитируешь "
    "их, они просто твои.";

// The persona file content keeps its own trailing line feed, and two more line feeds come before
// the guidance.
const std::string PERSONA_PART =
    "\n\n=== ТВОЙ ХАРАКТЕР ===\nСпокойный садовник.\n\n\nЭто описание твоей личности. Говори так, "
    "как описано здесь.\nТон, ритм фраз, манера обращения — всё это часть тебя.";

// One case passes the habits string with leading spaces, a line feed and two trailing line feeds,
// and another passes it with a single trailing line feed. Both expect this same part, so white
// space around the habits text does not reach the output.
const std::string HABITS_PART =
    "\n\n=== Проверенные Привычки ===\nВы успешно решали подобные задачи ранее.\nВот алгоритмы, "
    "которые работали:\n- [полив | использовано 3 раз | mastery=0.50] Шаги: a -> b\n\nЭто не "
    "инструкция. Это напоминание о том, что у вас уже есть проверенный путь.\nЕсли текущая "
    "ситуация совпадает — используйте этот порядок действий.\nЕсли отличается — адаптируйте или "
    "проигнорируйте.";

// Every feeling dimension defaults to 0.5 unless mood or integration is given. agent_id decides
// whose state and age the record feeds: the first case puts a 0.9-mood record under agent 2 and
// still expects 0.50 for agent 1.
MemoryRecord record(uint64_t id, uint32_t agent_id, RecordKind kind, uint64_t occurred_at,
                    float mood = 0.5f, float integration = 0.5f) {
  MemoryRecord r;
  r.id = id;
  r.agent_id = agent_id;
  r.kind = kind;
  r.occurred_at = occurred_at;
  r.mood = mood;
  r.reactivity = 0.5f;
  r.agency = 0.5f;
  r.integration = integration;
  r.text = "text";
  r.embedding = {0.5f, 0.5f};
  return r;
}

// Where two long texts part, for a readable failure message.
std::string first_difference(std::string_view actual, std::string_view expected) {
  // The loop counts the length of the shared prefix. The window then starts 60 bytes before the
  // mismatch, or at byte 0 when the prefix is shorter, and shows up to 120 bytes of each text.
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  const size_t from = i < 60 ? 0 : i - 60;
  return "first difference at byte " + std::to_string(i) + "\nactual:   ..." +
         std::string(actual.substr(from, 120)) + "\nexpected: ..." +
         std::string(expected.substr(from, 120));
}

JsonValue parsed(std::string_view text) {
  JsonParseResult result = json_parser::parse(text);
  EXPECT_TRUE(result.is_ok()) << text;
  // If parsing fails, the test is marked failed with the text, and an empty JsonValue is returned
  // so the assertions that follow still run.
  return result.is_ok() ? std::move(result).value() : JsonValue();
}

// The sources of one case: its own index slot (filled or not) and a
// registry loaded from real files.
class Sources {
 public:
  // Records of all agents go into one index. The slot is filled only when index_loaded is set, and
  // an unfilled slot is how the cases remove the state block.
  Sources(const std::vector<MemoryRecord>& records, bool index_loaded, const char* persona) {
    if (index_loaded) {
      MemoryIndex index;
      for (const MemoryRecord& r : records) index_record(index, r);
      EXPECT_TRUE(slot_.install(std::move(index)).is_ok());
    }
    // This name gives the persona to agent 1, the agent most calls here ask for.
    if (persona != nullptr) dir_.write_file("guide-agent_1.txt", persona);
    // The return value is the number of counted problems, so 0 is expected whether or not a file
    // was written.
    EXPECT_EQ(load_personas(registry_, dir_.path().string()), 0u);
  }
  // The returned pointers refer to this object's members, so the Sources must outlive every call
  // that uses them.
  PersonaStateSources get() { return {&slot_, &registry_}; }

 private:
  IndexSlot<MemoryIndex> slot_{"slot filled"};
  PersonaRegistry registry_;
  testing::TempDir dir_;
};

// A request with a single user message. When there is no system message, one is inserted in front,
// so the list grows to 2 and the text sits at index 0.
const char* const USER_ONLY = R"({"messages": [{"role": "user", "content": "hi"}]})";

TEST(PersonaAndState, WhereTheTextGoesAndWhatItHolds) {
  struct Case {
    const char* what;
    std::vector<MemoryRecord> records;  // for an index that is loaded
    bool index_loaded;
    const char* persona;
    // The first string holds the memory lines and the second holds the habit lines, as the
    // expected texts show.
    MemoryContext context;
    std::string request;
    // The message that carries the text, its expected content, and the
    // number of messages afterwards.
    size_t system_at;
    std::string content;
    size_t messages;
  };
  // The third case skips the non-object "odd" entry and takes the empty system message at index 2.
  // A space and two line feeds are still put before the text even though the old content is empty.
  // The last case fixes the order of the parts: opening, persona, habits, state, memories, each
  // joined by one line feed.
  const Case cases[] = {
      {"an agent without memories (another agent has many) gets the first day and 0.50 "
       "everywhere, in a new first message",
       {record(1, 2, RecordKind::ThreadSummary, NOW - 90 * DAY, 0.9f)},
       true,
       nullptr,
       {},
       USER_ONLY,
       0,
       opening() + FIRST_DAY_STATE + NO_MEMORIES_TAIL,
       2},
      {"a system message with text X ends with X, a space, two line feeds and the text",
       {},
       true,
       nullptr,
       {},
       R"({"messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "q"}]})",
       0,
       "Be brief. \n\n" + opening() + FIRST_DAY_STATE + NO_MEMORIES_TAIL,
       2},
      {"the first system message is taken wherever it stands; a later one stays",
       {},
       true,
       nullptr,
       {},
       R"({"messages": ["odd", {"role": "user", "content": "q"}, {"role": "system", "content": ""}, {"role": "system", "content": "2nd"}]})",
       2,
       " \n\n" + opening() + FIRST_DAY_STATE + NO_MEMORIES_TAIL,
       4},
      {"memories with a state: the state block and the memories as two parts",
       {record(1, 1, RecordKind::Episode, NOW - 3600)},
       true,
       nullptr,
       {"- [2025-12-01 10:00:00 | ID 5] first\n- [2025-12-02 10:00:00 | ID 6] second", ""},
       USER_ONLY,
       0,
       opening() + "[Моё внутреннее состояние — актуализировано: 2025-12-31 23:00:00" +
           FIRST_DAY_STATE.substr(FIRST_DAY_STATE.find("]\n\n")) + "\n" + MEMORIES_PART,
       2},
      {"no index: no state block; memories alone",
       {},
       false,
       nullptr,
       {"- [2025-12-01 10:00:00 | ID 5] first\n- [2025-12-02 10:00:00 | ID 6] second", ""},
       USER_ONLY,
       0,
       opening() + MEMORIES_PART,
       2},
      {"no index and no memories: preamble, block, persona and habits only",
       {},
       false,
       "Спокойный садовник.\n",
       {"", "  \n- [полив | использовано 3 раз | mastery=0.50] Шаги: a -> b\n\n"},
       USER_ONLY,
       0,
       std::string(IDENTITY_PREAMBLE) + "\n" + std::string(METACOGNITIVE_BLOCK) + "\n" +
           PERSONA_PART + "\n" + HABITS_PART,
       2},
      {"no index, nothing else: preamble and block",
       {},
       false,
       nullptr,
       {"", " \n\t"},
       USER_ONLY,
       0,
       std::string(IDENTITY_PREAMBLE) + "\n" + std::string(METACOGNITIVE_BLOCK),
       2},
      {"every part in its order",
       {},
       true,
       "Спокойный садовник.\n",
       {"- [2025-12-01 10:00:00 | ID 5] first\n- [2025-12-02 10:00:00 | ID 6] second",
        "- [полив | использовано 3 раз | mastery=0.50] Шаги: a -> b\n"},
       USER_ONLY,
       0,
       opening() + PERSONA_PART + "\n" + HABITS_PART + "\n" + FIRST_DAY_STATE + "\n" +
           MEMORIES_PART,
       2},
  };
  // Each case builds fresh Sources, so one case's index or persona file cannot carry over into the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sources sources(c.records, c.index_loaded, c.persona);
    JsonValue request = parsed(c.request);
    // The request is edited in place for agent 1 at the fixed clock.
    apply_persona_and_state(request, c.context, 1, sources.get(), NOW);
    const JsonValue* messages = request.get("messages");
    ASSERT_TRUE(messages != nullptr && messages->is_array());
    // A count of 2 after a single user message means one system message was added. An existing
    // system message is rewritten without adding anything.
    ASSERT_EQ(messages->size(), c.messages);
    const JsonValue& system = messages->elements()[c.system_at];
    EXPECT_EQ(system.get("role")->as_string(), "system");
    const std::string_view content = system.get("content")->as_string().value_or("");
    EXPECT_TRUE(content == c.content) << first_difference(content, c.content);
    // The system message must hold only role and content, with no other keys.
    EXPECT_EQ(system.size(), 2u);
  }
}

TEST(PersonaAndState, AgeAndThresholdsFromTheAgentsMemories) {
  struct Case {
    const char* what;
    std::vector<MemoryRecord> records;
    std::vector<std::string> contained;
  };
  const Case cases[] = {
      {"first memory 40 days old, 3 thread summaries: the third age form",
       {record(1, 1, RecordKind::Episode, NOW - 40 * DAY - 5),
        record(2, 1, RecordKind::ThreadSummary, NOW - 20 * DAY),
        record(3, 1, RecordKind::ThreadSummary, NOW - 9 * DAY),
        record(4, 1, RecordKind::ThreadSummary, NOW - 2 * DAY)},
       {"актуализировано: 2025-12-30 00:00:00]\n\nМне 40 дней (40 суток). За это время прошло 3 "
        "циклов консолидации. У меня есть история, и она влияет на то как я говорю прямо "
        "сейчас.\n\n"}},
      {"mood exactly 0.7: the third mood sentence",
       {record(1, 1, RecordKind::ThreadSummary, NOW - 60, 0.7f)},
       {"— Эмоциональный фон: ровный. Ни тяги вверх, ни склонности вниз. Стандартная рабочая "
        "поверхность.. [v=0.70]\n"}},
      {"mood 0.7001: the fourth",
       {record(1, 1, RecordKind::ThreadSummary, NOW - 60, 0.7001f)},
       {"— Эмоциональный фон: устойчивый позитивный тон. Открытость новому, готовность видеть "
        "возможности там, где другие видят проблемы.. [v=0.70]\n"}},
      {"integration exactly 0.4: the middle sentence",
       {record(1, 1, RecordKind::ThreadSummary, NOW - 60, 0.5f, 0.4f)},
       {"— Когерентность самоощущения: достаточно цельное самоощущение. Лёгкие колебания "
        "допустимы. Общий стиль устойчив.. [s=0.40]\n"}},
      {"integration 0.3999: fragmentation",
       {record(1, 1, RecordKind::ThreadSummary, NOW - 60, 0.5f, 0.3999f)},
       {"— Когерентность самоощущения: заметная фрагментация. Внутренние линии могут "
        "расходиться. Компенсирую структурой ответа.. [s=0.40]\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sources sources(c.records, true, nullptr);
    // With an empty context and no persona, the text holds only the opening and the state block.
    const std::string text = system_text({}, 1, sources.get(), NOW);
    for (const std::string& part : c.contained) {
      // On a miss, the failure message shows the text after the fixed opening.
      EXPECT_NE(text.find(part), std::string::npos) << text.substr(opening().size());
    }
  }
}

// Each request shape here must come back unchanged, even though a persona and a non-empty context
// are available to add. The check compares the serialized text before and after the call.
TEST(PersonaAndState, RequestsThatCannotCarryTheTextStayAsSent) {
  const char* const requests[] = {
      R"({"model": "m"})",                                                        // no messages
      R"({"messages": "hello"})",                                                 // not an array
      R"([{"role": "system", "content": "x"}])",                                  // not an object
      R"({"messages": [{"role": "system", "content": [{"type": "text"}]}]})",     // array content
      R"({"messages": [{"role": "system"}, {"role": "user", "content": "q"}]})",  // no content
  };
  for (const char* text : requests) {
    Sources sources({}, true, "persona");
    JsonValue request = parsed(text);
    const std::string before = to_json_text(request);
    apply_persona_and_state(request, {"- [m]", "- [h]\n"}, 1, sources.get(), NOW);
    EXPECT_EQ(to_json_text(request), before) << text;
  }
}

// With no index, no persona and an empty context, one system message is added. It holds only the
// preamble and the block, with no trailing line feed.
TEST(PersonaAndState, AnEmptyMessageListGetsTheSystemMessage) {
  Sources sources({}, false, nullptr);
  JsonValue request = parsed(R"({"messages": []})");
  apply_persona_and_state(request, {}, 1, sources.get(), NOW);
  ASSERT_EQ(request.get("messages")->size(), 1u);
  EXPECT_EQ(request.get("messages")->elements()[0].get("content")->as_string(),
            std::string(IDENTITY_PREAMBLE) + "\n" + std::string(METACOGNITIVE_BLOCK));
}

// The persona file belongs to agent 1. Asking for agent 2 gives no persona header, while agent 1
// gets the whole persona part.
TEST(PersonaAndState, PersonaOfAnotherAgentIsNotUsed) {
  Sources sources({}, false, "Спокойный садовник.\n");
  EXPECT_EQ(system_text({}, 2, sources.get(), NOW).find("ТВОЙ ХАРАКТЕР"), std::string::npos);
  EXPECT_NE(system_text({}, 1, sources.get(), NOW).find(PERSONA_PART), std::string::npos);
}

}  // namespace
}  // namespace larkspire
