// The system text of a chat request: the identity preamble, the
// metacognitive block, the agent's persona, its proven habits, its inner
// state and age, and its retrieved memories, joined by "\n" and merged into
// the request's first system message (after its text, " \n\n" between) or
// put in a new first message.
//
// Locks: the MemoryIndex mutex while the state inputs are gathered, then
// the PersonaRegistry's lock for the lookup; one after the other, never
// nested. Only the given request is edited.
#pragma once

#include <cstdint>
#include <string>

#include "api_handler/chat_memory.h"
#include "api_handler/personas.h"
#include "json_parser/json_value.h"
#include "memory/index_slot.h"
#include "memory/memory_index.h"

namespace larkspire {

struct PersonaStateSources {
  IndexSlot<MemoryIndex>* memory_index = nullptr;  // null or empty: no state block
  const PersonaRegistry* personas = nullptr;       // null: no persona
};

// The process-wide index and registry.
PersonaStateSources server_persona_state_sources();

// The system text for `agent_id` at `now` (unix seconds).
std::string system_text(const MemoryContext& context, uint32_t agent_id,
                        const PersonaStateSources& sources, uint64_t now);

// Puts `text` into `request`: appended to the content of the first message
// whose role is "system" when that content is a string (left alone when it
// is anything else), or as a new first message with role "system". Nothing
// happens when `text` is blank or the request has no "messages" array.
void insert_system_text(JsonValue& request, const std::string& text);

// Both steps; never fails.
void apply_persona_and_state(JsonValue& request, const MemoryContext& context, uint32_t agent_id,
                             const PersonaStateSources& sources, uint64_t now);

// The server's step: its sources and the current time.
void apply_persona_and_state(JsonValue& request, const MemoryContext& context, uint32_t agent_id);

}  // namespace larkspire
