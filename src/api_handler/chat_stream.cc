/*
 * Streams a chat answer to the client. relay_chat_stream writes the event-stream head and an empty
 * priming event, opens the upstream stream and rejects a reply that is neither event-stream nor
 * chunked, quoting a snippet of its body. Otherwise a Relay reads the upstream body line by line,
 * keeps only data lines, takes each delta's text with delta_content and forwards it as one chunk
 * event, building the answer and a token estimate as it goes. The way the relay ended decides the
 * client's answer and whether the exchange is stored in chat memory.
 */
#include "api_handler/chat_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "api_handler/chat_failures.h"
#include "api_handler/chat_texts.h"
#include "api_handler/llm_requests.h"
#include "api_handler/upstream_http.h"
#include "api_handler/upstream_limits.h"
#include "json_parser/json_parser.h"
#include "utils/ascii.h"
#include "utils/time_fmt.h"
#include "utils/utf8.h"
#include "web/http_infra.h"

namespace larkspire {
namespace {

constexpr std::string_view DATA_PREFIX = "data:";
constexpr std::string_view DONE_PAYLOAD = "[DONE]";
constexpr std::string_view SSE_IO_ERROR = "I/O error in SSE stream: ";

// The text piece of one stream event: choices[0].delta.content when it is a
// non-empty string.
std::optional<std::string> delta_content(std::string_view payload) {
  // A payload that does not parse, has no choices, or has empty or non-string content yields
  // nothing, so events without text are skipped instead of being sent as empty pieces.
  JsonParseResult event = json_parser::parse(payload);
  if (!event.is_ok()) return std::nullopt;
  const JsonValue* choices = event.value().get("choices");
  if (choices == nullptr || choices->size() == 0 || !choices->is_array()) return std::nullopt;
  const JsonValue* delta = choices->elements()[0].get("delta");
  const JsonValue* content = delta == nullptr ? nullptr : delta->get("content");
  if (content == nullptr || !content->is_string() || content->string_payload().empty()) {
    return std::nullopt;
  }
  return content->string_payload();
}

// What the upstream sent instead of an event stream: up to
// NON_SSE_SNIPPET_BYTES of its body. Reading stops there, at the end of a
// declared body, or when the upstream closes, so an upstream that keeps
// its connection open does not hold the client until the time-out.
std::string non_sse_snippet(ChatStream& stream) {
  std::vector<std::string> lines;
  // Splits the raw header block into lines, each keeping its '\n', for declared_content_length.
  for (size_t start = 0; start < stream.header_block.size();) {
    const size_t end = stream.header_block.find('\n', start);
    const size_t next = end == std::string::npos ? stream.header_block.size() : end + 1;
    lines.push_back(stream.header_block.substr(start, next - start));
    start = next;
  }
  const uint64_t wanted = std::min<uint64_t>(
      NON_SSE_SNIPPET_BYTES, declared_content_length(lines).value_or(NON_SSE_SNIPPET_BYTES));
  ConnReader& reader = stream.reader();
  while (reader.buffered().size() < wanted) {
    const IoResult read = reader.fill();
    if (!read.ok() || read.bytes == 0) break;
  }
  const std::string_view held = reader.buffered();
  // Lossy decoding keeps a cut inside a multi-byte character from failing the message.
  return decode_utf8_lossy(held.substr(0, std::min<size_t>(held.size(), wanted)));
}

// Why the relay ended: no failure when the upstream's stream ended.
struct RelayEnd {
  std::optional<ChatFailure> failure;
  std::string detail;
};

class Relay {
 public:
  Relay(ConnWriter& writer, uint64_t first_id) : writer_(writer), first_id_(first_id) {}

  // Relays events until the stream ends or fails.
  RelayEnd run(UpstreamBody& body, uint64_t idle_timeout_secs) {
    for (;;) {
      std::string line;
      const LineRead read = body.read_line(&line, UPSTREAM_MAX_LINE_BYTES);
      switch (read.status) {
        case LineRead::Status::kOk:
          break;
        case LineRead::Status::kReadFailed:
          if (is_timeout(read.error)) {
            return {ChatFailure::kRelayTimedOut, "Streaming interrupted by idle timeout after " +
                                                     std::to_string(idle_timeout_secs) +
                                                     " seconds"};
          }
          return {ChatFailure::kRelayReadFailed,
                  std::string(SSE_IO_ERROR) + std::strerror(read.error)};
        case LineRead::Status::kTooLong:
          return {ChatFailure::kRelayReadFailed,
                  std::string(SSE_IO_ERROR) + std::string(UPSTREAM_LINE_TOO_LONG)};
        case LineRead::Status::kBadFraming:
          return {ChatFailure::kRelayReadFailed, std::string(SSE_IO_ERROR) + read.framing_error};
      }
      // Zero bytes with status kOk is the end of the upstream body, a normal end just like [DONE].
      if (read.bytes == 0) return {};
      if (!is_valid_utf8(line)) {
        return {ChatFailure::kRelayReadFailed,
                std::string(SSE_IO_ERROR) + "stream did not contain valid UTF-8"};
      }
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      // Only data lines carry payloads; other fields, comments and the blank lines between events
      // are skipped.
      if (line.size() < DATA_PREFIX.size() ||
          line.compare(0, DATA_PREFIX.size(), DATA_PREFIX) != 0) {
        continue;
      }
      const std::string_view payload =
          trim_leading_whitespace(std::string_view(line).substr(DATA_PREFIX.size()));
      if (payload == DONE_PAYLOAD) return {};
      const std::optional<std::string> content = delta_content(payload);
      if (!content) continue;
      if (std::optional<RelayEnd> end = forward(*content)) return std::move(*end);
    }
  }

  const std::string& answer() const { return answer_; }
  uint64_t tokens() const { return tokens_; }

 private:
  // Sends one content piece to the client; why the relay must stop, if it
  // must.
  std::optional<RelayEnd> forward(const std::string& content) {
    // The check is written as a subtraction so it cannot overflow. answer_ never passes
    // UPSTREAM_MAX_ANSWER_BYTES because only pieces that fit are appended.
    if (content.size() > UPSTREAM_MAX_ANSWER_BYTES - answer_.size()) {
      return RelayEnd{ChatFailure::kRelayReadFailed,
                      std::string(SSE_IO_ERROR) + std::string(UPSTREAM_ANSWER_TOO_LARGE)};
    }
    // Ids step on from the stream's first id: with first_id_ 1000 the content events get 1000,
    // 1005, 1010.
    const uint64_t id = first_id_ + STREAM_ID_STEP * sent_;
    if (!write_chunk(writer_, stream_chunk_event(id, content)).is_ok()) {
      // A failed write counts as the client leaving when the writer saw the peer go; otherwise it
      // is an I/O error reported with the writer's errno.
      if (writer_.client_gone()) return RelayEnd{ChatFailure::kClientGone, "Client went away"};
      return RelayEnd{
          ChatFailure::kChunkWriteFailed,
          "I/O error forwarding chunk: " + std::string(std::strerror(writer_.last_error()))};
    }
    if (!writer_.flush().is_ok()) {
      return RelayEnd{ChatFailure::kChunkFlushFailed, "Failed flushing chunk"};
    }
    // The counters and the answer advance only after the piece was written and flushed, so the
    // stored answer holds only what the client was sent.
    ++sent_;
    answer_.append(content);
    tokens_ += estimate_tokens(content);
    return std::nullopt;
  }

  ConnWriter& writer_;
  const uint64_t first_id_;
  uint64_t sent_ = 0;  // content events sent so far
  std::string answer_;
  uint64_t tokens_ = 0;
};

}  // namespace

ChatOutcome relay_chat_stream(ConnWriter& writer, const Settings& settings,
                              const std::string& forwarded, JsonValue::ArrayStorage messages,
                              uint32_t agent_id, AccessLogRecord record, const ChatMemory& memory) {
  // Every failure path goes through here. It answers the client for that failure kind, asks for
  // the connection to close and carries the detail text into the outcome.
  const auto fail = [&](ChatFailure failure, std::string detail, uint64_t bytes = 0) {
    HandlerOutcome handler = answer_chat_failure(
        failure, detail, writer, /*client_wants_close=*/true, std::move(record), bytes);
    return ChatOutcome{std::move(handler), std::move(detail)};
  };

  // Wall-clock milliseconds seed the event ids, so the ids of one stream rise from the moment it
  // started.
  const uint64_t first_id = wall_clock_unix_millis();
  if (Status s = writer.write(SSE_HEAD); !s.is_ok()) {
    return fail(ChatFailure::kSseHeadFailed, "Failed writing SSE headers: " + s.message());
  }
  if (Status s = writer.flush(); !s.is_ok()) {
    return fail(ChatFailure::kSseHeadFailed, "Failed flushing SSE headers: " + s.message());
  }
  // The priming event is flushed to the client before the upstream is contacted, so the stream is
  // open while the upstream connects.
  if (!write_chunk(writer, stream_chunk_event(first_id, "")).is_ok() || !writer.flush().is_ok()) {
    return fail(ChatFailure::kPrimingFailed, "Failed sending the priming event");
  }

  Result<std::unique_ptr<ChatStream>> opened = open_chat_stream(settings.ai, forwarded);
  if (!opened.is_ok()) return fail(ChatFailure::kUpstreamUnavailable, opened.error());
  ChatStream& stream = *opened.value();
  // Matched case-insensitively over the whole header block: an event-stream type or a chunked
  // coding is enough to be treated as a stream.
  const std::string lower_head = ascii_lower(stream.header_block);
  if (lower_head.find("text/event-stream") == std::string::npos &&
      lower_head.find("chunked") == std::string::npos) {
    return fail(ChatFailure::kUpstreamUnavailable,
                "LLM returned non-SSE response. Snippet: '" + non_sse_snippet(stream) + "'");
  }

  // A chunk border may fall anywhere in an event, so the framing goes
  // before the lines are split.
  UpstreamBody body(stream.reader(), declares_chunked(lower_head));
  Relay relay(writer, first_id);
  RelayEnd end = relay.run(body, settings.ai.llm_response_timeout_secs);
  // The logged byte count is four times the token estimate: 10 characters give 2 tokens, which are
  // logged as 8 bytes.
  const uint64_t bytes = relay.tokens() * 4;
  bool keeps_answer = true;
  ChatOutcome outcome;
  if (end.failure) {
    // A client that went away no longer reads: the upstream's sending
    // ends as well before the connection closes.
    if (writer.client_gone()) shutdown_both(stream.socket());
    // chat_failure_answer decides, for each failure kind, whether a partial answer is still
    // stored.
    keeps_answer = chat_failure_answer(*end.failure).keeps_answer;
    outcome = fail(*end.failure, std::move(end.detail), bytes);
  } else {
    write_stream_end(writer);
    record.status = 200;
    record.bytes = bytes;
    outcome = ChatOutcome{HandlerOutcome{std::move(record), true}, {}};
  }
  // An empty history or an answer of only white space is not recorded.
  if (keeps_answer && !messages.empty() && !trim_whitespace(relay.answer()).empty()) {
    memory.record_exchange(std::move(messages), agent_id, relay.answer());
  }
  return outcome;
}

}  // namespace larkspire
