// Every way a chat request can end other than with a complete answer, and
// what each one means for the client, the access log and the connection.
//
// chat_failure_answer() is the one mapping from failure to HTTP answer;
// answer_chat_failure() carries it out. Once a stream has begun the status
// line is already out, so later failures only decide whether the stream gets
// its proper end and what the log says.
#pragma once

#include <cstdint>
#include <string_view>

#include "web/access_log.h"
#include "web/conn_io.h"
#include "web/handler.h"

namespace larkspire {

enum class ChatFailure {
  // Reading the request body.
  kNoContentLength,
  kBodyTimedOut,
  kBodyClientClosed,
  kBodyReadFailed,
  kBodyTooLarge,  // announced beyond the parser's document limit; never read
  // The request itself.
  kBodyNotJson,
  kNoMessages,
  kStreamRequestUnreadable,  // the normalised streaming request did not parse again
  // Answering without a stream.
  kResponseWriteFailed,
  // Streaming: before and while relaying.
  kSseHeadFailed,
  kPrimingFailed,
  kUpstreamUnavailable,  // connect, send, header block, or not an event stream
  kRelayTimedOut,
  kRelayReadFailed,
  kChunkWriteFailed,
  // Streaming, ended as if the upstream had finished: the partial answer
  // counts.
  kClientGone,
  kChunkFlushFailed,
};

enum class FailureReply {
  kErrorPage,  // the HTML page "Error Reading Body" / "Failed to read request body"
  kJsonError,  // 400 with {"error": {"message": ...}}
  kNothing,    // nothing (more) is written
  kStreamEnd,  // the [DONE] event and the last chunk
};

struct FailureAnswer {
  FailureReply reply;
  uint16_t status;  // of the page or JSON error, and the access-log status
  // Otherwise the connection closes only when the client asked.
  bool always_close;
  // The answer relayed so far is kept and recorded like a finished one.
  bool keeps_answer;
};

FailureAnswer chat_failure_answer(ChatFailure failure);

inline constexpr std::string_view BODY_ERROR_REASON = "Error Reading Body";
inline constexpr std::string_view BODY_ERROR_MESSAGE = "Failed to read request body";

// Writes what `failure` calls for and completes `record` (status; `bytes`
// as given, or the size of a JSON error answer). `message` is the text of a
// JSON error. "Connection: close" goes into a JSON error when the
// connection will close or the process is stopping.
HandlerOutcome answer_chat_failure(ChatFailure failure, std::string_view message,
                                   ConnWriter& writer, bool client_wants_close,
                                   AccessLogRecord record, uint64_t bytes = 0);

// The end of a stream: the [DONE] event, the zero-size chunk, a flush.
// Failures are ignored: the connection closes next either way.
void write_stream_end(ConnWriter& writer);

}  // namespace larkspire
