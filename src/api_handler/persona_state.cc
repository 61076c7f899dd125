/*
 * Builds the system text for a chat request and merges it into the request's messages. The agent's
 * state is gathered under the memory index's lock, and its persona is looked up in the registry;
 * both are combined with habits and memories by system_text. apply_persona_and_state first checks
 * that a messages array exists, then passes the text to insert_system_text. The short overload
 * supplies the process-wide sources and the wall-clock time.
 */
#include "api_handler/persona_state.h"

#include <optional>
#include <utility>
#include <vector>

#include "api_handler/prompt_texts.h"
#include "api_handler/state_text.h"
#include "utils/time_fmt.h"
#include "utils/utf8.h"

namespace larkspire {

PersonaStateSources server_persona_state_sources() {
  return PersonaStateSources{&memory_index_slot(), &persona_registry()};
}

std::string system_text(const MemoryContext& context, uint32_t agent_id,
                        const PersonaStateSources& sources, uint64_t now) {
  std::optional<AgentState> state;
  if (sources.memory_index != nullptr) {
    sources.memory_index->with(
        [&](MemoryIndex& index) { state = collect_agent_state(index, agent_id, now); });
  }
  // The block is built after the index's mutex is released: the inputs are
  // copies.
  const std::optional<std::string> block =
      state ? std::optional<std::string>(state_block(*state, now)) : std::nullopt;
  const std::optional<std::string> persona =
      sources.personas != nullptr ? sources.personas->find(agent_id) : std::nullopt;

  // The parts keep a fixed order: preamble, metacognitive block, persona, habits, then state and
  // memories.
  std::vector<std::string> parts;
  parts.emplace_back(IDENTITY_PREAMBLE);
  parts.emplace_back(METACOGNITIVE_BLOCK);
  if (persona) parts.push_back(persona_part(*persona));
  const std::string_view habits = trim_whitespace(context.habits);
  if (!habits.empty()) parts.push_back(habits_part(habits));
  // With memories, the state block goes in bare, just before them. Without memories, it is wrapped
  // by state_without_memories_part. With neither, nothing follows the habits.
  if (!context.memories.empty()) {
    if (block) parts.push_back(*block);
    parts.push_back(memories_part(context.memories));
  } else if (block) {
    parts.push_back(state_without_memories_part(*block));
  }

  // Parts are joined with single newlines, so parts A, B and C give "A\nB\nC".
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(parts[i]);
  }
  return text;
}

void insert_system_text(JsonValue& request, const std::string& text) {
  // A blank text returns before the scan, so the request is left untouched.
  if (trim_whitespace(text).empty()) return;
  JsonValue* messages = request.get("messages");
  if (messages == nullptr || !messages->is_array()) return;
  for (JsonValue& message : messages->elements()) {
    if (!message.is_object()) continue;
    const JsonValue* role = message.get("role");
    // A role that is missing or not the string "system" is skipped.
    if (role == nullptr || role->as_string() != "system") continue;
    JsonValue* content = message.get("content");
    if (content != nullptr && content->is_string()) {
      content->string_payload().append(" \n\n").append(text);
    }
    // Stops at the first system message even when its content is not a string, so no second system
    // message is ever added.
    return;
  }
  JsonValue system = JsonValue::object();
  system.insert("role", JsonValue::string("system"));
  system.insert("content", JsonValue::string(text));
  JsonValue::ArrayStorage elements;
  // Rebuilt with the new message first, then the old ones moved in order: [user, assistant]
  // becomes [system, user, assistant].
  elements.reserve(messages->size() + 1);
  elements.push_back(std::move(system));
  for (JsonValue& message : messages->elements()) elements.push_back(std::move(message));
  *messages = JsonValue::array(std::move(elements));
}

void apply_persona_and_state(JsonValue& request, const MemoryContext& context, uint32_t agent_id,
                             const PersonaStateSources& sources, uint64_t now) {
  // A request that cannot carry the text is not worth the index lock.
  const JsonValue* messages = request.get("messages");
  if (messages == nullptr || !messages->is_array()) return;
  insert_system_text(request, system_text(context, agent_id, sources, now));
}

void apply_persona_and_state(JsonValue& request, const MemoryContext& context, uint32_t agent_id) {
  apply_persona_and_state(request, context, agent_id, server_persona_state_sources(),
                          wall_clock_unix_seconds());
}

}  // namespace larkspire
