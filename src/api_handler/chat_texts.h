// The fixed texts of the chat completions endpoint: the event-stream head,
// the stream events, the completion document and the error document.
// Clients parse these byte for byte; every value spliced in is a decimal
// number or a json_escape'd text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspire {

// The model name reported to clients, whatever the upstream runs.
inline constexpr std::string_view CLIENT_MODEL_NAME = "local-agent-v1";

// The head of every streamed answer (147 bytes).
inline constexpr std::string_view SSE_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "X-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
// The last event of a stream (14 bytes), before the zero-size chunk.
inline constexpr std::string_view STREAM_DONE_EVENT = "data: [DONE]\n\n";
// Successive content events of one stream are numbered this far apart.
inline constexpr uint64_t STREAM_ID_STEP = 5;

// One streamed piece of the answer: `v` is both its id number and its
// "created" value (milliseconds).
std::string stream_chunk_event(uint64_t v, std::string_view content);

// The whole non-streamed answer: id from `millis`, "created" from `seconds`,
// `tokens` as completion and total tokens.
std::string completion_body(uint64_t millis, uint64_t seconds, std::string_view answer,
                            uint64_t tokens);

// {"error": {"message": "..."}}
std::string error_body(std::string_view message);

// Tokens reported to clients: Unicode characters (of valid UTF-8) divided
// by 4, rounded down.
uint64_t estimate_tokens(std::string_view text);

}  // namespace larkspire
