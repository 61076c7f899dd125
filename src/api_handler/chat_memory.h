// Where a chat request meets the agent's memory.
//
// The endpoint calls three steps, in this order, at fixed points of every
// request: context assembly (after the query is chosen), the persona and
// state text (before the sampling defaults), and dialog recording (once the
// answer is complete and not blank). default_chat_memory() holds the
// server's steps (context_assembly.h, persona_state.h and the dialog
// tracker); tests substitute their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "json_parser/json_value.h"

namespace larkspire {

// The retrieved memory and habit lines for one request; empty blocks when
// nothing qualifies.
struct MemoryContext {
  std::string memories;  // up to 10 lines joined by "\n"
  std::string habits;    // up to 3 lines, each ending in "\n"
};

struct ChatMemory {
  // Never fails; `analysis` is the ai-emotional endpoint.
  std::function<MemoryContext(std::string_view query, uint32_t agent_id,
                              const LlmEndpointSettings& analysis)>
      assemble_context;
  // Edits the parsed request in place.
  std::function<void(JsonValue& request, const MemoryContext& context, uint32_t agent_id)>
      apply_persona_and_state;
  // `messages` is a deep copy of the request's message list; failures are
  // silent.
  std::function<void(JsonValue::ArrayStorage messages, uint32_t agent_id, std::string_view answer)>
      record_exchange;
};

// The steps the server runs with.
const ChatMemory& default_chat_memory();

}  // namespace larkspire
