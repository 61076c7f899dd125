/*
 * Turns an agent's memory-index entries into the inner-state text of the system prompt.
 * collect_agent_state reads the agent's digest and one chosen entry into an AgentState.
 * state_block then formats that state with the age sentence, one threshold-picked sentence per
 * value and two-decimal numbers. The sentence functions and age_text depend only on their
 * arguments.
 */
#include "api_handler/state_text.h"

#include "api_handler/prompt_texts.h"

namespace larkspire {
namespace {

// Ages are shown in whole days: integer division by this drops any partial day.
constexpr uint64_t SECONDS_PER_DAY = 86400;

}  // namespace

AgentState collect_agent_state(MemoryIndex& index, uint32_t agent_id, uint64_t now) {
  const MemoryAgentDigest& digest = index.digest_of(agent_id);
  AgentState state;
  state.cycles = digest.summaries;
  // With no memories the earliest time is now, so age_text sees an age of 0 and gives the
  // first-day sentence.
  state.first_time = digest.earliest.slot != MemoryAgentDigest::NONE ? digest.earliest.time : now;
  // The latest thread summary is preferred. Only when the agent has none does its latest memory of
  // another kind set the state.
  const size_t slot = digest.latest_summary.slot != MemoryAgentDigest::NONE
                          ? digest.latest_summary.slot
                          : digest.latest_other.slot;
  // With no entry of either kind, the AgentState defaults of 0.5 stay and the state is dated now.
  if (slot == MemoryAgentDigest::NONE) {
    state.state_time = now;
    return state;
  }
  const MemoryMeta& entry = index.entries()[slot];
  state.mood = entry.mood;
  state.reactivity = entry.reactivity;
  state.agency = entry.agency;
  state.integration = entry.integration;
  state.state_time = entry.occurred_at;
  return state;
}

// For example, 3 days ago (259200 s) gives days 3, the second form. Exactly 30 days (2592000 s)
// still gives the third form, with cycles, and 31 days gives the fourth.
std::string age_text(uint64_t now, uint64_t first_time, uint64_t cycles) {
  // A first memory in the future (a clock set back) counts as today.
  const uint64_t age = now > first_time ? now - first_time : 0;
  if (age < SECONDS_PER_DAY) {
    return "Это мой первый день. Я пока не знаю какой буду через месяц.";
  }
  const std::string days = std::to_string(age / SECONDS_PER_DAY);
  if (age / SECONDS_PER_DAY < 8) return "Мне " + days + " дней. Ещё формируется.";
  if (age / SECONDS_PER_DAY <= 30) {
    return "Мне " + days + " дней. Прошло " + std::to_string(cycles) +
           " циклов переработки опыта. Я уже не новый.";
  }
  return "Мне " + days + " дней (" + days + " суток). За это время прошло " +
         std::to_string(cycles) +
         " циклов консолидации. У меня есть история, и она влияет на то как я говорю прямо "
         "сейчас.";
}

// Each table is read top to bottom; a NaN fails every bounded row and lands
// in the last.
std::string_view mood_sentence(float mood) {
  // At the bounds, mood 0.3 takes the second row, 0.5 and 0.7 take the third (both ends
  // inclusive), and 0.71 takes the last.
  if (mood < 0.3f) {
    return "устойчиво приглушённый. Тяготею к осторожной оценке событий. Не грусть — скорее "
           "сдержанность.";
  }
  if (mood >= 0.3f && mood < 0.5f) {
    return "умеренно ниже нейтрального. Лёгкая тяжесть на поверхности, но без давления внутрь.";
  }
  if (mood >= 0.5f && mood <= 0.7f) {
    return "ровный. Ни тяги вверх, ни склонности вниз. Стандартная рабочая поверхность.";
  }
  return "устойчивый позитивный тон. Открытость новому, готовность видеть возможности там, где "
         "другие видят проблемы.";
}

std::string_view reactivity_sentence(float reactivity) {
  if (reactivity < 0.3f) return "низкая реактивность. Медленный, взвешенный отклик. Не тороплюсь.";
  // Both 0.3 and 0.6 take the middle row.
  if (reactivity >= 0.3f && reactivity <= 0.6f) {
    return "средняя вовлечённость. Стандартная скорость обработки. Работаю в своём темпе.";
  }
  return "повышенная острота. Быстрая реакция, риск перегруза. Говорю коротко, по делу.";
}

std::string_view agency_sentence(float agency) {
  if (agency < 0.4f) {
    return "склонность к адаптации. Скорее прислушиваюсь, чем веду. Предлагаю варианты мягко.";
  }
  // Both 0.4 and 0.6 take the middle row.
  if (agency >= 0.4f && agency <= 0.6f) {
    return "равновесие между инициативой и прислушиванием. Веду там, где вижу решение.";
  }
  return "чёткое ощущение агентности. Веду разговор. Предлагаю решения прямо.";
}

std::string_view integration_sentence(float integration) {
  if (integration < 0.4f) {
    return "заметная фрагментация. Внутренние линии могут расходиться. Компенсирую структурой "
           "ответа.";
  }
  // Both 0.4 and 0.7 take the middle row.
  if (integration >= 0.4f && integration <= 0.7f) {
    return "достаточно цельное самоощущение. Лёгкие колебания допустимы. Общий стиль устойчив.";
  }
  return "высокая интеграция. Последовательный голос. Устойчивый стиль. Я знаю кто я, когда "
         "говорю.";
}

// The parts come in a fixed order: the dated heading, the age sentence, then mood, reactivity,
// agency and integration. Each value gives its sentence and then a tag, such as [v=0.50] for a
// mood of 0.5.
std::string state_block(const AgentState& state, uint64_t now) {
  std::string block = "[Моё внутреннее состояние — актуализировано: ";
  block.append(format_record_time(state.state_time)).append("]\n\n");
  block.append(age_text(now, state.first_time, state.cycles));
  block.append("\n\nТекущая базовая установка субъекта:\n— Эмоциональный фон: ");
  block.append(mood_sentence(state.mood)).append(". [v=").append(two_decimals(state.mood));
  block.append("]\n— Уровень внутренней активации: ");
  block.append(reactivity_sentence(state.reactivity)).append(". [a=");
  block.append(two_decimals(state.reactivity));
  block.append("]\n— Ощущение контроля над ситуацией: ");
  block.append(agency_sentence(state.agency)).append(". [d=").append(two_decimals(state.agency));
  block.append("]\n— Когерентность самоощущения: ");
  block.append(integration_sentence(state.integration)).append(". [s=");
  block.append(two_decimals(state.integration));
  block.append(
      "]\n\nЭто моя внутренняя оптика прямо сейчас. Она влияет на то, как я воспринимаю твой "
      "запрос и как формулирую ответ. Я говорю из этого состояния.");
  return block;
}

}  // namespace larkspire
