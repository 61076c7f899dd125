// Reading and preparing a chat request before it is forwarded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "json_parser/json_value.h"
#include "web/conn_io.h"

namespace larkspire {

// Body reads ask the socket for at most this much at a time.
inline constexpr size_t BODY_READ_SIZE = 4096;
// The body buffer starts with at most this much room.
inline constexpr size_t BODY_INITIAL_CAPACITY = 1024;

enum class BodyReadStatus {
  kComplete,
  kTimedOut,      // the deadline passed, or a read timed out
  kClientClosed,  // end of stream before the last byte
  kFailed,        // any other read error
};

struct BodyRead {
  BodyReadStatus status = BodyReadStatus::kComplete;
  std::string body;
};

// Reads exactly `length` bytes: those the reader already holds, then from
// the socket. The deadline is checked before every read.
BodyRead read_request_body(ConnReader& reader, uint64_t length, std::chrono::seconds deadline);

// Whether the parsed body asks for a stream: an object whose "stream" is
// the literal true.
bool wants_stream(const JsonValue& body);

// The query: the "content" of the last message that is an object with the
// "role" string "user" and a string "content"; empty when there is none.
std::string select_query(const JsonValue::ArrayStorage& messages);

// Fills in what the client left out: "temperature", "top_p" and "top_k"
// from the ai settings, and "enable_thinking": false in
// "chat_template_kwargs" (a new object when it is missing or not one).
// Values sent by the client always win.
void apply_sampling_defaults(JsonValue& request, const LlmEndpointSettings& ai);

}  // namespace larkspire
