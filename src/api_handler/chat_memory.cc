/*
 * Builds the server's memory steps once, each lambda forwarding to the free function of the same
 * name, and returns that one object on every call.
 */
#include "api_handler/chat_memory.h"

#include "api_handler/context_assembly.h"
#include "api_handler/persona_state.h"
#include "dialog_tracker/dialog_tracker.h"

namespace larkspire {

const ChatMemory& default_chat_memory() {
  // A function-local static is initialised once, on first call, even with concurrent callers.
  static const ChatMemory memory{
      [](std::string_view query, uint32_t agent_id, const LlmEndpointSettings& analysis) {
        return assemble_context(query, agent_id, analysis);
      },
      [](JsonValue& request, const MemoryContext& context, uint32_t agent_id) {
        apply_persona_and_state(request, context, agent_id);
      },
      // The exchange becomes (part of) a dialog file in ./data/dialogs.
      [](JsonValue::ArrayStorage messages, uint32_t agent_id, std::string_view answer) {
        record_exchange(std::move(messages), agent_id, answer);
      },
  };
  return memory;
}

}  // namespace larkspire
