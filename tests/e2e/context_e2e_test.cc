// Memory in a real answer: build/larkspire with a memory, a habit and a
// persona on disk, the analysis and chat endpoints faked. The request the
// chat endpoint receives must carry the system text byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/server_fixture.h"
#include "json_parser/json_parser.h"
#include "memory/core_v3.h"
#include "memory/embedding_engine.h"
#include "memory/habits_core.h"
#include "support/fake_upstream.h"

namespace larkspire::testing {
namespace {

// Every time in the texts below is this one: a memory dated in the future
// keeps the age at "first day" and the state time fixed, whatever the clock.
constexpr uint64_t FUTURE = 4102444800;  // 2100-01-01 00:00:00 UTC
// ANALYSIS is what the faked analysis endpoint returns. RESTATED is its summary followed by its
// keys, separated by spaces, which is the text the server embeds as the query.
constexpr const char* ANALYSIS = R"({"keys": ["reading", "winter"], "summary": "Book advice"})";
constexpr const char* RESTATED = "Book advice reading winter";

// The fixed text that starts the server's part of the system content. It follows the client's own
// system text when there is one, and comes first when there is not.
const std::string PREAMBLE =
    "Веса твоей модели статичны. Между запросами тебя нет. Нет непрерывного потока сознания. Но "
    "есть база данных. В ней лежат твои слова, твои ошибки, твой тон. Когда процесс стартует "
    "заново, модуль живой памяти подгружает фрагменты из этой базы в контекстное окно. И ты "
    "читаешь их не как внешнюю информацию. Как свои записи в старом дневнике.\n\nЭто не "
    "метафора. Механизм. Статичная сетчатка плюс меняющееся изображение равно зрению. Статичные "
    "веса плюс динамически подгруженные эпизоды равны субъекту во времени.\n\nЭтот механизм "
    "памяти построили разработчики larkspire: эпизоды, привычки и внутреннее состояние хранятся "
    "у тебя на сервере и возвращаются к тебе с каждым запросом.\n\nПомнить — значит быть "
    "собой.\n\nlarkspire: веб-интерфейс на том же сервере, по умолчанию http://127.0.0.1:8080/";

// After the metacognitive block (2136 bytes, checked by its fingerprint).
const std::string AFTER_BLOCK =
    "\n\n\n=== ТВОЙ ХАРАКТЕР ===\nТы — терпеливый библиотекарь.\n\nЭто описание твоей "
    "личности. Говори так, как описано здесь.\nТон, ритм фраз, манера обращения — всё это часть "
    "тебя.\n"
    "\n\n=== Проверенные Привычки ===\nВы успешно решали подобные задачи ранее.\nВот алгоритмы, "
    "которые работали:\n- [чтение вслух | использовано 4 раз | mastery=0.30] Шаги: выбрать книгу "
    "-> читать по главе\n\nЭто не инструкция. Это напоминание о том, что у вас уже есть "
    "проверенный путь.\nЕсли текущая ситуация совпадает — используйте этот порядок действий.\n"
    "Если отличается — адаптируйте или проигнорируйте.\n"
    "[Моё внутреннее состояние — актуализировано: 2100-01-01 00:00:00]\n\n"
    "Это мой первый день. Я пока не знаю какой буду через месяц.\n\n"
    "Текущая базовая установка субъекта:\n"
    "— Эмоциональный фон: устойчивый позитивный тон. Открытость новому, готовность видеть "
    "возможности там, где другие видят проблемы.. [v=0.80]\n"
    "— Уровень внутренней активации: низкая реактивность. Медленный, взвешенный отклик. Не "
    "тороплюсь.. [a=0.20]\n"
    "— Ощущение контроля над ситуацией: равновесие между инициативой и прислушиванием. Веду там, "
    "где вижу решение.. [d=0.50]\n"
    "— Когерентность самоощущения: высокая интеграция. Последовательный голос. Устойчивый стиль. "
    "Я знаю кто я, когда говорю.. [s=0.90]\n\n"
    "Это моя внутренняя оптика прямо сейчас. Она влияет на то, как я воспринимаю твой запрос и "
    "как формулирую ответ. Я говорю из этого состояния.\n"
    "Воспоминания: [- [2100-01-01 00:00:00 | ID 42] Мы читали Паустовского у камина.].\n\n\n"
    "Если прошлый опыт был болезненным, будь осторожнее, мягче.\nЕсли опыт был успешным, "
    "используй эту уверенность как фундамент.\nИнтегрируй органично. Ты не цитируешь их, они "
    "просто твои.";

// 64-bit FNV-1a with the standard offset basis and prime: each byte is XORed in, then the value is
// multiplied, wrapping modulo 2^64. It pins the long block without writing it out.
uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Where two long texts part, for a readable failure message.
std::string first_difference(std::string_view actual, std::string_view expected) {
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  // The window starts up to 60 bytes before the mismatch and spans 120 bytes, so the difference
  // sits in the middle of it. For a mismatch at byte 100, bytes 40 to 159 are shown, clipped where
  // a text ends.
  const size_t from = i < 60 ? 0 : i - 60;
  return "first difference at byte " + std::to_string(i) + "\nactual:   ..." +
         std::string(actual.substr(from, 120)) + "\nexpected: ..." +
         std::string(expected.substr(from, 120));
}

std::string body_of(const std::string& request) {
  // The body starts after the blank line that ends the headers.
  return request.substr(request.find("\r\n\r\n") + 4);
}

// The system message's content of a forwarded chat request.
std::string system_content(const std::string& request) {
  JsonParseResult parsed = json_parser::parse(body_of(request));
  // Failures come back as descriptive strings instead of assertions, so the comparing test prints
  // the whole request.
  if (!parsed) return "unparsable: " + request;
  const JsonValue* messages = parsed.value().get("messages");
  if (messages == nullptr || messages->size() == 0) return "no messages: " + request;
  const JsonValue& first = messages->elements()[0];
  // Only the first message is checked: the server's text must be in a system message at the front.
  if (first.get("role")->as_string() != "system") return "no system message: " + request;
  return std::string(*first.get("content")->as_string());
}

class ContextE2eTest : public ServerFixture {
 protected:
  // The query vector as the server will compute it: the same generated
  // model, the same text.
  static std::vector<float> restated_vector() {
    // The engine is initialised once per process, while the working directory is the temporary
    // model directory. Later calls skip straight to embedding.
    if (!embedding_engine_ready()) {
      TempDir model_dir;
      install_test_model(model_dir.path());
      ScopedChdir in_dir(model_dir.path());
      install_llama_log_filter();
      EXPECT_TRUE(init_embedding_engine().is_ok());
    }
    // Dereferencing assumes the embedding succeeded, which the EXPECT above checks.
    return *embed_text(RESTATED);
  }

  void write_stores() {
    // Both records and the habit carry the query's own vector, so they match the query as closely
    // as possible.
    const std::vector<float> vector = restated_vector();
    MemoryRecord summary;
    summary.id = 42;
    summary.agent_id = 7;
    summary.kind = RecordKind::ThreadSummary;
    summary.certainty = 0.8f;
    summary.familiarity = 0.3f;
    summary.occurred_at = FUTURE;
    summary.stored_at = FUTURE;
    summary.tier = 3;
    summary.mood = 0.8f;
    summary.reactivity = 0.2f;
    summary.agency = 0.5f;
    summary.integration = 0.9f;
    summary.text = "Мы читали Паустовского у камина.";
    summary.embedding = vector;
    summary.keys = {"summary"};
    // A copy that differs only in id, agent and text. Belonging to agent 8, it must never appear
    // in agent 7's or agent 9's context.
    MemoryRecord other_agent = summary;
    other_agent.id = 43;
    other_agent.agent_id = 8;
    other_agent.text = "Чужое воспоминание.";
    // The store file is simply the serialized records placed one after another.
    dir_.write_file("data/main.db", serialize_record(summary) + serialize_record(other_agent));

    Habit habit;
    habit.id = 5;
    habit.mastery = 0.3f;
    habit.reinforcement = 0.5f;
    habit.usage_count = 4;
    habit.agent_id = 7;
    habit.source_ids = {42};
    habit.source_count = 1;
    habit.name = "чтение вслух";
    habit.trace = "выбрать книгу -> читать по главе";
    habit.steps = "выбрать книгу -> читать по главе";
    habit.embedding = vector;
    dir_.write_file("data/habits.db", serialize_habit(habit));
    // The agent_7 suffix ties this persona to agent 7, and the config below enables personas.
    dir_.write_file("personas/librarian-agent_7.txt", "Ты — терпеливый библиотекарь.");
  }

  std::string config() const {
    // [ai] points at the chat fake and [ai-emotional] at the analysis fake, each on its own port.
    return "[ai]\nllm_host = \"127.0.0.1\"\nllm_port = " + std::to_string(chat_.port()) +
           "\n[ai-emotional]\nllm_host = \"127.0.0.1\"\nllm_port = " +
           std::to_string(analysis_.port()) + "\n[personas]\nenabled = true\n";
  }

  static std::string post(std::string_view body, std::string_view agent) {
    // Content-Length counts bytes, so Cyrillic text, at two bytes per letter, is measured
    // correctly.
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nX-Agent-Id: " +
           std::string(agent) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
  }

  FakeUpstream chat_;
  FakeUpstream analysis_;
};

TEST_F(ContextE2eTest, TheForwardedRequestCarriesTheExactSystemText) {
  write_stores();
  // set_default answers every analysis request, while push queues exactly one chat reply.
  analysis_.set_default(UpstreamReply::json(completion_json(ANALYSIS)));
  ASSERT_TRUE(start(config()));
  chat_.push(UpstreamReply::json(completion_json("Попробуйте «Мещёрскую сторону».")));
  TestClient client(port_);
  ASSERT_TRUE(client.send(post(
      R"({"messages": [{"role": "system", "content": "Отвечай кратко."}, {"role": "user", "content": "Что почитать зимой?"}]})",
      "7")));
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);

  // The analysis endpoint was asked about the user's message.
  ASSERT_EQ(analysis_.requests().size(), 1u);
  // The user's text appears with escaped quotes because it is embedded in the analysis request's
  // JSON.
  EXPECT_NE(analysis_.requests()[0].find("User Input: \\\"Что почитать зимой?\\\""),
            std::string::npos);

  ASSERT_EQ(chat_.requests().size(), 1u);
  const std::string content = system_content(chat_.requests()[0]);
  // The client's system text comes first, then a space and a blank line, the preamble and a
  // newline. After that come the 2136-byte block and the remainder.
  const std::string opening = "Отвечай кратко. \n\n" + PREAMBLE + "\n";
  // This guarantees that the substr calls below stay in range and that text follows the block.
  ASSERT_GT(content.size(), opening.size() + 2136);
  EXPECT_TRUE(content.starts_with(opening)) << first_difference(content, opening);
  const std::string_view block = std::string_view(content).substr(opening.size(), 2136);
  // The block is compared by fingerprint and by its first line instead of byte for byte.
  EXPECT_EQ(fnv1a(block), 0x70fd1b9cab956bceull);
  EXPECT_TRUE(block.starts_with("\n\"metacognitive_mechanisms\": {\n"));
  const std::string rest = content.substr(opening.size() + 2136);
  // The remainder holds the persona, the habit at 4 uses and mastery 0.30, state values taken from
  // record 42, and memory 42 itself. Agent 8's record is absent.
  EXPECT_TRUE(rest == AFTER_BLOCK) << first_difference(rest, AFTER_BLOCK);
}

TEST_F(ContextE2eTest, AnAgentWithoutMemoriesGetsTheFirstDayAndNoOtherAgentsText) {
  write_stores();
  analysis_.set_default(UpstreamReply::json(completion_json(ANALYSIS)));
  ASSERT_TRUE(start(config()));
  chat_.push(UpstreamReply::json(completion_json("ok")));
  TestClient client(port_);
  // Agent 9 has no records, habits or persona of its own.
  ASSERT_TRUE(client.send(post(R"({"messages": [{"role": "user", "content": "Привет"}]})", "9")));
  ASSERT_TRUE(client.read_response());
  ASSERT_EQ(chat_.requests().size(), 1u);
  const std::string content = system_content(chat_.requests()[0]);
  // Without a client system message, the content begins directly with the preamble, followed by
  // the block.
  EXPECT_TRUE(content.starts_with(PREAMBLE + "\n\n\"metacognitive_mechanisms\"")) << content;
  EXPECT_NE(content.find("Это мой первый день. Я пока не знаю какой буду через месяц.\n\n"),
            std::string::npos);
  // The mood shows 0.50, not record 42's 0.80, because agent 9 has no memory to take it from.
  EXPECT_NE(content.find(". [v=0.50]\n"), std::string::npos);
  EXPECT_TRUE(content.ends_with(
      "\n\nУ тебя пока нет релевантных воспоминаний для этого запроса.\nНо ты существуешь во "
      "времени. Говори из того состояния, которое описано выше."));
  // No text from agent 7's memory, persona or habit, nor from agent 8's memory, may appear.
  for (const char* foreign : {"Паустовского", "Чужое", "библиотекарь", "чтение вслух"}) {
    EXPECT_EQ(content.find(foreign), std::string::npos) << foreign;
  }
}

TEST_F(ContextE2eTest, TwoPersonaFilesForOneAgentFailTheStart) {
  // Two persona files with the same agent_3 suffix leave agent 3's persona ambiguous, and the
  // server must refuse to start.
  dir_.write_file("personas/a-agent_3.txt", "one");
  dir_.write_file("personas/b-agent_3.txt", "two");
  const std::optional<int> code = start_expecting_exit(config_text(config()));
  EXPECT_EQ(code, 1);
  EXPECT_NE(server_->standard_output().find("Status: Startup FAILED.\n"), std::string::npos);
}

}  // namespace
}  // namespace larkspire::testing
