#include "api_handler/llm_requests.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "api_handler/chunked_decoder.h"
#include "api_handler/llm_content.h"
#include "api_handler/upstream_http.h"
#include "api_handler/upstream_limits.h"
#include "json_parser/json_parser.h"
#include "json_parser/json_writer.h"
#include "pool/pool_registry.h"
#include "utils/utf8.h"
#include "web/router.h"

namespace larkspire {
namespace {

constexpr std::string_view CHAT_REQUEST_LINE = "POST /v1/chat/completions HTTP/1.1\r\n";
constexpr std::string_view READ_FAILED = "Read from LLM socket failed: ";
// Why a chat exchange cannot even connect when the configured host and
// port are not a numeric address.
constexpr std::string_view NOT_NUMERIC_ADDRESS = "not a numeric IP address and port";
constexpr std::string_view BODY_CUT_OFF = "Connection closed before the end of the response body";

std::string describe(int error) {
  return std::strerror(error);
}

std::chrono::milliseconds connect_timeout_ms(uint64_t seconds) {
  // poll() takes an int of milliseconds.
  constexpr uint64_t MAX_MILLISECONDS = 2147483647;
  return std::chrono::milliseconds(seconds > MAX_MILLISECONDS / 1000 ? MAX_MILLISECONDS
                                                                     : seconds * 1000);
}

Error pooled_read_error(int error) {
  if (is_timeout(error)) return Error{std::string(LLM_TIMED_OUT)};
  return Error{std::string(READ_FAILED) + describe(error)};
}

// Makes at least one unread byte available; false at the end of the
// stream, an error for a failed read.
Result<bool> more_input(ConnReader& reader) {
  if (!reader.buffered().empty()) return true;
  const IoResult read = reader.fill();
  if (!read.ok()) return pooled_read_error(read.error);
  return read.bytes > 0;
}

Error pooled_failure(std::string_view why) {
  return Error{std::string(READ_FAILED) + std::string(why)};
}

// Reads one response to a pooled request: the header lines up to the
// first blank one, then the body in the framing they declare. The head and
// the body are bounded (upstream_limits.h).
Result<std::string> read_pooled_response(ConnReader& reader) {
  std::vector<std::string> header_lines;
  std::string header_block;
  for (;;) {
    std::string line;
    const LineRead read = read_line(reader, &line, UPSTREAM_MAX_HEAD_BYTES - header_block.size());
    if (read.status == LineRead::Status::kTooLong) return pooled_failure(UPSTREAM_HEAD_TOO_LARGE);
    if (!read.ok()) return pooled_read_error(read.error);
    if (read.bytes == 0) return pooled_failure(HEADERS_CUT_OFF);
    const bool last = trim_whitespace(line).empty();
    header_block.append(line);
    header_lines.push_back(std::move(line));
    if (last) break;
  }

  std::string body;
  if (declares_chunked(header_block)) {
    ChunkedDecoder decoder;
    while (decoder.state() == ChunkedDecoder::State::kNeedMore) {
      Result<bool> more = more_input(reader);
      // A failed read of the trailer's last line loses nothing.
      if (!more.is_ok() && !decoder.body_complete()) return Error{more.error()};
      if (!more.is_ok() || !more.value()) {
        decoder.finish();
        break;
      }
      reader.consume(decoder.feed(reader.buffered(), &body));
      // One read's worth at most lies beyond the bound when this trips.
      if (body.size() > UPSTREAM_MAX_BODY_BYTES) return pooled_failure(UPSTREAM_BODY_TOO_LARGE);
    }
    if (decoder.state() == ChunkedDecoder::State::kError) return pooled_failure(decoder.error());
  } else if (const std::optional<uint64_t> length = declared_content_length(header_lines)) {
    if (*length > UPSTREAM_MAX_BODY_BYTES) return pooled_failure(UPSTREAM_BODY_TOO_LARGE);
    while (body.size() < *length) {
      Result<bool> more = more_input(reader);
      if (!more.is_ok()) return Error{more.error()};
      if (!more.value()) return pooled_failure(BODY_CUT_OFF);
      const std::string_view held = reader.buffered();
      const size_t take = static_cast<size_t>(
          std::min<uint64_t>(*length - body.size(), static_cast<uint64_t>(held.size())));
      body.append(held.substr(0, take));
      reader.consume(take);
    }
  } else {
    body.reserve(READ_TO_CLOSE_INITIAL);
    for (;;) {
      Result<bool> more = more_input(reader);
      if (!more.is_ok()) return Error{more.error()};
      if (!more.value()) break;
      body.append(reader.buffered());
      reader.consume(reader.buffered().size());
      if (body.size() > UPSTREAM_MAX_BODY_BYTES) return pooled_failure(UPSTREAM_BODY_TOO_LARGE);
    }
  }
  return body;
}

// What forward_chat read: the body, and whether a head came before it.
struct ForwardedResponse {
  bool has_head = false;
  std::string body;
};

// Reads the answer to a forwarded chat request until the server closes the
// connection (or its chunked body ends). The bytes up to the first CR LF CR
// LF are the head, when there is one; without one, everything is the body.
// A head may hold UPSTREAM_MAX_HEAD_BYTES, a body (decoded, when the head
// declares chunks) UPSTREAM_MAX_BODY_BYTES.
Result<ForwardedResponse> read_forwarded_response(const Socket& socket) {
  constexpr std::string_view HEAD_END = "\r\n\r\n";
  const auto read_error = [](std::string_view why) {
    return Error{"Read error: " + std::string(why)};
  };
  ForwardedResponse response;
  std::string received;  // until the head ends: everything read
  std::optional<ChunkedDecoder> decoder;
  response.body.reserve(READ_TO_CLOSE_INITIAL);
  char piece[READ_TO_CLOSE_INITIAL];
  for (;;) {
    const IoResult read = receive_some(socket, piece, sizeof piece);
    if (!read.ok()) return read_error(describe(read.error));
    if (read.bytes == 0) break;
    std::string_view data(piece, read.bytes);
    if (!response.has_head) {
      // The head end may straddle two reads.
      const size_t search_from =
          received.size() < HEAD_END.size() - 1 ? 0 : received.size() - (HEAD_END.size() - 1);
      received.append(data);
      const size_t head_end = received.find(HEAD_END, search_from);
      if (head_end == std::string::npos) {
        // Still a head, or a body without one: both bounds passed.
        if (received.size() > UPSTREAM_MAX_BODY_BYTES) return read_error(UPSTREAM_BODY_TOO_LARGE);
        continue;
      }
      const size_t body_start = head_end + HEAD_END.size();
      if (body_start > UPSTREAM_MAX_HEAD_BYTES) return read_error(UPSTREAM_HEAD_TOO_LARGE);
      response.has_head = true;
      // An HTTP/1.1 upstream may frame even this answer in chunks.
      if (declares_chunked(std::string_view(received).substr(0, head_end))) decoder.emplace();
      received.erase(0, body_start);
      data = received;
    }
    if (decoder) {
      decoder->feed(data, &response.body);
    } else {
      response.body.append(data);
    }
    received.clear();
    if (response.body.size() > UPSTREAM_MAX_BODY_BYTES) return read_error(UPSTREAM_BODY_TOO_LARGE);
    if (decoder && decoder->state() != ChunkedDecoder::State::kNeedMore) break;
  }
  if (!response.has_head) response.body = std::move(received);
  if (decoder) {
    decoder->finish();
    if (decoder->state() == ChunkedDecoder::State::kError) return read_error(decoder->error());
  }
  return response;
}

// The JSON value the model wrote in a decoded response body.
Result<JsonValue> value_in_answer(std::string_view body) {
  const std::string text = decode_utf8_lossy(body);
  JsonParseResult document = json_parser::parse(text);
  if (!document.is_ok()) {
    return Error{"Invalid API Response Structure: " + std::string(document.error().message)};
  }
  const std::string content = extract_content(document.value());
  const std::string_view trimmed = trim_whitespace(content);
  if (trimmed.empty()) return Error{"Empty model output"};
  JsonParseResult value = json_parser::parse(json_object_text(trimmed));
  if (!value.is_ok()) {
    return Error{"Invalid State JSON in content: " + std::string(value.error().message)};
  }
  return std::move(value).value();
}

// Header lines go before or after Content-Length, each with its CR LF.
std::string chat_request(std::string_view host, std::string_view before_length,
                         std::string_view after_length, std::string_view body) {
  std::string request(CHAT_REQUEST_LINE);
  request.append("Host: ").append(host).append("\r\nContent-Type: application/json\r\n");
  request.append(before_length);
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  request.append(after_length).append("\r\n");
  // The line end after the body is not part of it (nor of Content-Length).
  request.append(body).append("\r\n");
  return request;
}

// Connects to the chat endpoint; on failure `*error_text` gets the cause.
Result<Socket> connect_chat(const LlmEndpointSettings& ai, uint64_t timeout_secs,
                            std::string* error_text) {
  const std::optional<PeerAddress> address = parse_socket_address(endpoint_address_text(ai));
  if (!address) {
    *error_text = std::string(NOT_NUMERIC_ADDRESS);
    return Error{*error_text};
  }
  int error = 0;
  Result<Socket> socket = connect_address(*address, connect_timeout_ms(timeout_secs), &error);
  if (!socket.is_ok()) *error_text = describe(error);
  return socket;
}

}  // namespace

std::string endpoint_address_text(const LlmEndpointSettings& endpoint) {
  return endpoint.llm_host + ":" + std::to_string(endpoint.llm_port);
}

std::string analysis_request_body(int32_t max_tokens, std::string_view prompt) {
  std::string body = "{\n            \"model\": \"default\",\n            \"max_tokens\": ";
  body.append(std::to_string(max_tokens));
  body.append(",\n            \"temperature\": ");
  body.append("0.00");
  body.append(
      ",\n            \"chat_template_kwargs\": {\"enable_thinking\": false},\n"
      "            \"messages\": [\n                {\n"
      "                    \"role\": \"user\",\n"
      "                    \"content\": \"");
  append_json_escaped(prompt, &body);
  body.append("\"\n                }\n            ]\n        }");
  return body;
}

Result<JsonValue> raw_llm_request(const LlmEndpointSettings& endpoint, std::string_view prompt) {
  const std::shared_ptr<UpstreamPool> pool = analysis_pool();
  if (!pool) return Error{std::string(POOL_NOT_INITIALIZED)};
  return raw_llm_request(*pool, endpoint, prompt);
}

Result<JsonValue> raw_llm_request(UpstreamPool& pool, const LlmEndpointSettings& endpoint,
                                  std::string_view prompt) {
  const std::string body =
      analysis_request_body(endpoint.max_tokens.value_or(DEFAULT_MAX_TOKENS), prompt);
  Result<Socket> acquired = pool.acquire();
  if (!acquired.is_ok()) return Error{acquired.error()};
  Socket socket = std::move(acquired).value();

  // A response time-out of 0 means none. The connection may still carry
  // the short time-out of the pool's probes, so it is cleared, not kept.
  if (endpoint.llm_response_timeout_secs == 0) {
    (void)clear_receive_timeout(socket);
  } else {
    (void)set_receive_timeout(socket, timeout_milliseconds(endpoint.llm_response_timeout_secs));
  }
  (void)set_send_timeout(socket, timeout_milliseconds(pool.connect_timeout().count()));

  const std::string request =
      chat_request(pool.socket_address().to_string(),
                   "Accept: application/json\r\nConnection: keep-alive\r\n", "", body);
  const IoResult sent = send_all(socket, request.data(), request.size());
  if (!sent.ok()) {
    pool.discard(std::move(socket));
    return Error{"Write to LLM socket failed: " + describe(sent.error)};
  }

  Result<std::string> response = [&socket] {
    ConnReader reader(socket, RAW_READ_BUFFER);
    return read_pooled_response(reader);
  }();
  if (!response.is_ok()) {
    pool.discard(std::move(socket));
    return Error{response.error()};
  }
  pool.release(std::move(socket));
  return value_in_answer(response.value());
}

Result<JsonValue> forward_chat(const LlmEndpointSettings& ai, std::string_view body) {
  std::string cause;
  Result<Socket> connected = connect_chat(ai, ai.llm_timeout_secs, &cause);
  if (!connected.is_ok()) return Error{"Connection failed: " + cause};
  const Socket socket = std::move(connected).value();

  const std::string request = chat_request(ai.llm_host, "", "Connection: close\r\n", body);
  const IoResult sent = send_all(socket, request.data(), request.size());
  if (!sent.ok()) return Error{"Write error: " + describe(sent.error)};

  (void)set_receive_timeout(socket, timeout_milliseconds(ai.llm_response_timeout_secs));
  Result<ForwardedResponse> response = read_forwarded_response(socket);
  if (!response.is_ok()) return Error{response.error()};
  const std::string& document = response.value().body;
  if (!is_valid_utf8(document)) {
    return Error{response.value().has_head ? "Response body is not valid UTF-8"
                                           : "No headers found in response"};
  }

  JsonParseResult parsed = json_parser::parse(document);
  if (!parsed.is_ok()) {
    return Error{"Invalid JSON from LLM: " + std::string(parsed.error().message)};
  }
  return std::move(parsed).value();
}

Result<std::unique_ptr<ChatStream>> open_chat_stream(const LlmEndpointSettings& ai,
                                                     std::string_view body) {
  std::string cause;
  Result<Socket> connected =
      connect_chat(ai, std::max(ai.llm_timeout_secs, MIN_STREAM_CONNECT_SECS), &cause);
  if (!connected.is_ok()) {
    return Error{"Cannot connect to LLM at " + endpoint_address_text(ai) + ": " + cause};
  }
  auto stream = std::make_unique<ChatStream>(std::move(connected).value());
  // Also the relay's idle time-out.
  (void)set_receive_timeout(stream->socket(), timeout_milliseconds(ai.llm_response_timeout_secs));

  const std::string request = chat_request(ai.llm_host, "Accept: text/event-stream\r\n", "", body);
  const IoResult sent = send_all(stream->socket(), request.data(), request.size());
  if (!sent.ok()) return Error{"Write to LLM socket failed: " + describe(sent.error)};

  stream->header_block.reserve(512);
  for (;;) {
    std::string line;
    const LineRead read =
        read_line(stream->reader(), &line, UPSTREAM_MAX_HEAD_BYTES - stream->header_block.size());
    if (read.status == LineRead::Status::kTooLong) {
      return Error{"Header read error: " + std::string(UPSTREAM_HEAD_TOO_LARGE)};
    }
    if (!read.ok()) return Error{"Header read error: " + describe(read.error)};
    if (read.bytes == 0) return Error{std::string(HEADERS_CUT_OFF)};
    stream->header_block.append(line);
    if (line == "\n" || line == "\r\n") break;
  }
  return stream;
}

}  // namespace larkspire
