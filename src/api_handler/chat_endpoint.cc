/*
 * Serves one chat completions request from a body of known length to a written response. The raw
 * body is parsed once to learn whether a stream is wanted; the normalised body is parsed again to
 * build the request. The messages are then copied, the memory steps and sampling defaults are
 * applied, and the request is serialised, relayed as a stream or answered once by answer_once.
 * Every early exit goes through failed(), which keeps the detail text for the ChatOutcome.
 */
#include "api_handler/chat_endpoint.h"

#include <chrono>

#include "api_handler/chat_failures.h"
#include "api_handler/chat_request.h"
#include "api_handler/chat_stream.h"
#include "api_handler/chat_texts.h"
#include "api_handler/llm_content.h"
#include "api_handler/llm_requests.h"
#include "chat_formats/chat_templates.h"
#include "json_parser/json_parser.h"
#include "json_parser/json_writer.h"
#include "utils/process_state.h"
#include "utils/time_fmt.h"
#include "utils/utf8.h"
#include "web/http_infra.h"

namespace larkspire {
namespace {

constexpr std::string_view JSON_PARSE_ERROR = "JSON Parse Error: ";
constexpr std::string_view MISSING_MESSAGES = "Missing or invalid 'messages' array in request body";
// What the parser says about a document over its size limit.

ChatOutcome failed(ChatFailure failure, std::string detail, ConnWriter& writer,
                   bool client_wants_close, AccessLogRecord record) {
  // answer_chat_failure takes the detail as a view, so it is read here before being moved into the
  // outcome.
  HandlerOutcome handler =
      answer_chat_failure(failure, detail, writer, client_wants_close, std::move(record));
  return ChatOutcome{std::move(handler), std::move(detail)};
}

// kComplete never reaches this from serve_chat; it and kFailed both fall through to
// kBodyReadFailed.
ChatFailure body_failure(BodyReadStatus status) {
  switch (status) {
    case BodyReadStatus::kTimedOut:
      return ChatFailure::kBodyTimedOut;
    case BodyReadStatus::kClientClosed:
      return ChatFailure::kBodyClientClosed;
    case BodyReadStatus::kFailed:
    case BodyReadStatus::kComplete:
      break;
  }
  return ChatFailure::kBodyReadFailed;
}

// The non-streaming path: one upstream exchange, one answer. An upstream
// failure of any kind gives an empty answer, not an error.
ChatOutcome answer_once(ConnWriter& writer, const Settings& settings, const std::string& forwarded,
                        JsonValue::ArrayStorage messages, uint32_t agent_id,
                        bool client_wants_close, AccessLogRecord record, const ChatMemory& memory) {
  std::string answer, detail;
  Result<JsonValue> response = forward_chat(settings.ai, forwarded);
  if (response.is_ok()) {
    answer = extract_content(response.value());
  } else {
    detail = response.error();
  }
  // An empty message array, or an answer that is empty or only whitespace (which includes every
  // upstream failure), records nothing.
  if (!messages.empty() && !trim_whitespace(answer).empty()) {
    memory.record_exchange(std::move(messages), agent_id, answer);
  }

  const uint64_t millis = wall_clock_unix_millis();
  // One clock reading gives both timestamps, e.g. 5250 ms and 5 s, so they cannot disagree.
  const std::string body = completion_body(millis, millis / 1000, answer, estimate_tokens(answer));
  ResponseHead head(200, "OK");
  head.content_type("application/json").content_length(body.size());
  // Shutdown only adds the header; the outcome's close flag below still follows the client's
  // request alone.
  if (client_wants_close || SHUTDOWN.load()) head.connection_close();
  head.finish();
  if (!writer.write(head.bytes()).is_ok() || !writer.write(body).is_ok() ||
      !writer.flush().is_ok()) {
    // A failed write replaces any upstream error in the detail.
    return failed(ChatFailure::kResponseWriteFailed, "Failed to write response", writer,
                  client_wants_close, std::move(record));
  }
  record.status = 200;
  record.bytes = head.bytes().size() + body.size();
  // The status is 200 even when the upstream failed; its error then travels only in the detail.
  return ChatOutcome{HandlerOutcome{std::move(record), client_wants_close}, std::move(detail)};
}

}  // namespace

ChatOutcome serve_chat(ConnReader& reader, ConnWriter& writer, const Settings& settings,
                       std::optional<uint64_t> content_length, uint32_t agent_id,
                       bool client_wants_close, AccessLogRecord record, const ChatMemory& memory) {
  const auto fail = [&](ChatFailure failure, std::string detail) {
    return failed(failure, std::move(detail), writer, client_wants_close, std::move(record));
  };

  // Without a Content-Length the body's extent is unknown, so the request is refused before any
  // read.
  if (!content_length) return fail(ChatFailure::kNoContentLength, "No Content-Length");
  // A body the parser must refuse is not worth reading into memory.
  if (*content_length > JSON_MAX_DOCUMENT_BYTES) {
    return fail(ChatFailure::kBodyTooLarge,
                std::string(JSON_PARSE_ERROR) + std::string(JSON_DOCUMENT_TOO_LARGE));
  }
  BodyRead read =
      read_request_body(reader, *content_length, std::chrono::seconds(settings.timeout_incoming));
  if (read.status != BodyReadStatus::kComplete) {
    return fail(body_failure(read.status), "Failed to read request body");
  }

  bool streaming = false;
  // Streaming is decided from the raw body; a raw body that does not parse counts as
  // non-streaming, and the normalised parse below decides its fate.
  if (JsonParseResult first = json_parser::parse(read.body); first.is_ok()) {
    streaming = wants_stream(first.value());
  }
  const std::string normalized = normalize_chat_body(read.body);
  JsonParseResult parsed = json_parser::parse(normalized);
  if (!parsed.is_ok()) {
    // A streaming request whose normalised form does not parse maps to a failure that always
    // closes the connection.
    return fail(streaming ? ChatFailure::kStreamRequestUnreadable : ChatFailure::kBodyNotJson,
                std::string(JSON_PARSE_ERROR) + std::string(parsed.error().message));
  }
  JsonValue& request = parsed.value();
  const JsonValue* message_list = request.get("messages");
  const bool has_messages = message_list != nullptr && message_list->is_array();
  // A streaming request may go on without a message list; its messages then stay empty.
  if (!streaming && !has_messages) {
    return fail(ChatFailure::kNoMessages, std::string(MISSING_MESSAGES));
  }

  JsonValue::ArrayStorage messages;
  if (has_messages) {
    // The copies are taken before the persona step edits the request in place, so recording sees
    // the messages as normalised, not as forwarded.
    messages.reserve(message_list->size());
    for (const JsonValue& message : message_list->elements()) {
      messages.push_back(message.deep_copy());
    }
  }
  const std::string query = select_query(messages);
  const MemoryContext context = memory.assemble_context(query, agent_id, settings.ai_emotional);
  memory.apply_persona_and_state(request, context, agent_id);
  apply_sampling_defaults(request, settings.ai);
  // Serialised only after every edit, so the upstream receives the persona, state and sampling
  // defaults.
  const std::string forwarded = to_json_text(request);

  if (streaming) {
    return relay_chat_stream(writer, settings, forwarded, std::move(messages), agent_id,
                             std::move(record), memory);
  }
  return answer_once(writer, settings, forwarded, std::move(messages), agent_id, client_wants_close,
                     std::move(record), memory);
}

HandlerOutcome handle_chat_completions(ConnReader& reader, ConnWriter& writer,
                                       const Settings& settings,
                                       std::optional<uint64_t> content_length, uint32_t agent_id,
                                       bool client_wants_close, AccessLogRecord record) {
  // The router needs only the outcome; the detail is dropped.
  return serve_chat(reader, writer, settings, content_length, agent_id, client_wants_close,
                    std::move(record), default_chat_memory())
      .handler;
}

}  // namespace larkspire
