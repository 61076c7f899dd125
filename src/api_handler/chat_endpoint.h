// POST /v1/chat/completions: the OpenAI-style chat completions endpoint.
//
// For every request: read the body, normalise chat-template text, choose
// the query, let the memory steps add their text, fill in sampling
// defaults, forward the request to the chat endpoint of the upstream (one
// answer, or an event stream relayed piece by piece as it arrives), answer
// the client under the model name "local-agent-v1", and hand the finished
// exchange to the memory steps. The handler writes its whole response
// itself; chat_failures.h says how each failure ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api_handler/chat_memory.h"
#include "config/settings.h"
#include "web/handler.h"

namespace larkspire {

// The handler the router calls (a ChatHandler), with the server's memory
// steps.
HandlerOutcome handle_chat_completions(ConnReader& reader, ConnWriter& writer,
                                       const Settings& settings,
                                       std::optional<uint64_t> content_length, uint32_t agent_id,
                                       bool client_wants_close, AccessLogRecord record);

// What serve_chat did: the router's outcome, and why the request did not
// end normally (empty when it did). For a non-streamed answer that came out
// empty because the upstream failed, the upstream's error.
struct ChatOutcome {
  HandlerOutcome handler;
  std::string detail;
};

// The endpoint with the given memory steps.
ChatOutcome serve_chat(ConnReader& reader, ConnWriter& writer, const Settings& settings,
                       std::optional<uint64_t> content_length, uint32_t agent_id,
                       bool client_wants_close, AccessLogRecord record, const ChatMemory& memory);

}  // namespace larkspire
