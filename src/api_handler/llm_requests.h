// Every HTTP/1.1 exchange with the upstream LLM server.
//
//   raw_llm_request   one prompt to the analysis endpoint (ai-emotional),
//                     over the pooled keep-alive connection
//   forward_chat      a non-streaming chat request to the chat endpoint
//                     (ai), on a new connection closed afterwards
//   open_chat_stream  a streaming chat request to the chat endpoint, on a
//                     new connection the caller then reads and closes
//
// Only numeric IP addresses are supported. Errors come back as the texts
// below; nothing is retried here. What is read from the upstream is
// bounded (upstream_limits.h): past a bound the exchange fails as a read
// failure of its kind, with the bound's text after the usual prefix.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "json_parser/json_value.h"
#include "pool/upstream_pool.h"
#include "utils/net.h"
#include "utils/result.h"
#include "web/conn_io.h"

namespace larkspire {

// raw_llm_request reads the response through a buffer of this size;
// open_chat_stream through one of STREAM_READ_BUFFER.
inline constexpr size_t RAW_READ_BUFFER = 4096;
inline constexpr size_t STREAM_READ_BUFFER = 8192;
// Responses read until the server closes start with this much room.
inline constexpr size_t READ_TO_CLOSE_INITIAL = 8192;
inline constexpr int32_t DEFAULT_MAX_TOKENS = 512;
// The streaming connect time-out is at least this long.
inline constexpr uint64_t MIN_STREAM_CONNECT_SECS = 30;

inline constexpr std::string_view POOL_NOT_INITIALIZED =
    "Connection pool not initialized. Cannot proceed with raw LLM request.";
inline constexpr std::string_view LLM_TIMED_OUT = "LLM response timed out";
inline constexpr std::string_view HEADERS_CUT_OFF =
    "Connection closed while reading response headers";

// The request body of raw_llm_request: a fixed template holding
// `max_tokens`, temperature "0.00" and the escaped prompt.
std::string analysis_request_body(int32_t max_tokens, std::string_view prompt);

// Sends `prompt` as the only user message to the analysis endpoint through
// the registered pool and returns the JSON value the model wrote in its
// answer (normally an object). `endpoint` is the ai-emotional settings.
// Blocks for the whole exchange.
Result<JsonValue> raw_llm_request(const LlmEndpointSettings& endpoint, std::string_view prompt);
// The same through a given pool.
Result<JsonValue> raw_llm_request(UpstreamPool& pool, const LlmEndpointSettings& endpoint,
                                  std::string_view prompt);

// Sends the chat request `body` (complete JSON text) to the ai endpoint and
// returns the parsed response document. Reads until the server closes the
// connection, or to the end of a chunked body.
Result<JsonValue> forward_chat(const LlmEndpointSettings& ai, std::string_view body);

// An upstream response being streamed: the connection, its reader holding
// any bytes already received past the header block, and that block.
class ChatStream {
 public:
  explicit ChatStream(Socket socket)
      : socket_(std::move(socket)), reader_(socket_, STREAM_READ_BUFFER) {}
  ChatStream(const ChatStream&) = delete;
  ChatStream& operator=(const ChatStream&) = delete;

  const Socket& socket() const { return socket_; }
  ConnReader& reader() { return reader_; }
  // The status line and header lines, each with its line end, and the
  // final empty line.
  std::string header_block;

 private:
  Socket socket_;  // declared before reader_, which refers to it
  ConnReader reader_;
};

// Sends the chat request `body` with "Accept: text/event-stream" to the ai
// endpoint and reads the response's header block. The receive time-out
// (ai.llm_response_timeout_secs; 0 for none) stays set for the caller.
Result<std::unique_ptr<ChatStream>> open_chat_stream(const LlmEndpointSettings& ai,
                                                     std::string_view body);

// "host:port" of an endpoint, as written in messages.
std::string endpoint_address_text(const LlmEndpointSettings& endpoint);

}  // namespace larkspire
