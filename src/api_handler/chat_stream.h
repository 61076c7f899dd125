// The streaming path of the chat endpoint: relays the upstream's event
// stream to the client as it arrives.
#pragma once

#include <cstdint>
#include <string>

#include "api_handler/chat_endpoint.h"
#include "api_handler/chat_memory.h"
#include "config/settings.h"
#include "json_parser/json_value.h"

namespace larkspire {

// The upstream sent this much of a non-stream answer for the failure text.
inline constexpr size_t NON_SSE_SNIPPET_BYTES = 200;

// Writes the event-stream head and a priming event, forwards `forwarded`
// (the serialised request) to the chat endpoint and relays every content
// piece of its stream as one event; at the end, records the exchange when
// the answer is not blank. The connection always closes afterwards.
ChatOutcome relay_chat_stream(ConnWriter& writer, const Settings& settings,
                              const std::string& forwarded, JsonValue::ArrayStorage messages,
                              uint32_t agent_id, AccessLogRecord record, const ChatMemory& memory);

}  // namespace larkspire
