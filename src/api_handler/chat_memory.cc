#include "api_handler/chat_memory.h"

namespace larkspire {

const ChatMemory& default_chat_memory() {
  static const ChatMemory memory{
      // No memory index answers yet: nothing is retrieved.
      [](std::string_view, uint32_t, const LlmEndpointSettings&) { return MemoryContext{}; },
      // No persona or state text yet: the request goes out as the client
      // wrote it.
      [](JsonValue&, const MemoryContext&, uint32_t) {},
      // No dialog tracker yet: nothing is recorded.
      [](JsonValue::ArrayStorage, uint32_t, std::string_view) {},
  };
  return memory;
}

}  // namespace larkspire
