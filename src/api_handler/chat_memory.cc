#include "api_handler/chat_memory.h"

#include "dialog_tracker/dialog_tracker.h"

namespace larkspire {

const ChatMemory& default_chat_memory() {
  static const ChatMemory memory{
      // No memory index answers yet: nothing is retrieved.
      [](std::string_view, uint32_t, const LlmEndpointSettings&) { return MemoryContext{}; },
      // No persona or state text yet: the request goes out as the client
      // wrote it.
      [](JsonValue&, const MemoryContext&, uint32_t) {},
      // The exchange becomes (part of) a dialog file in ./data/dialogs.
      [](JsonValue::ArrayStorage messages, uint32_t agent_id, std::string_view answer) {
        record_exchange(std::move(messages), agent_id, answer);
      },
  };
  return memory;
}

}  // namespace larkspire
