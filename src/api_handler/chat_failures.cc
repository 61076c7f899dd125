/*
 * Turns each chat failure into a reply kind, a status and a connection rule, then writes that
 * reply. chat_failure_answer is a plain lookup; answer_chat_failure writes the error page, JSON
 * error or stream end and fills the access-log record's status and byte count. A JSON error that
 * cannot be written is answered again as kResponseWriteFailed, which writes nothing.
 */
#include "api_handler/chat_failures.h"

#include "api_handler/chat_texts.h"
#include "utils/process_state.h"
#include "web/http_infra.h"

namespace larkspire {

FailureAnswer chat_failure_answer(ChatFailure failure) {
  using R = FailureReply;
  switch (failure) {
    case ChatFailure::kNoContentLength:
      return {R::kErrorPage, 500, true, false};
    case ChatFailure::kBodyTimedOut:
      return {R::kErrorPage, 408, true, false};
    case ChatFailure::kBodyClientClosed:
      // Written for form's sake: the client is gone.
      return {R::kErrorPage, 499, true, false};
    case ChatFailure::kBodyReadFailed:
      return {R::kErrorPage, 500, true, false};
    case ChatFailure::kBodyTooLarge:
      // The unread body is still on the connection.
      return {R::kJsonError, 400, true, false};
    case ChatFailure::kBodyNotJson:
    case ChatFailure::kNoMessages:
      return {R::kJsonError, 400, false, false};
    case ChatFailure::kStreamRequestUnreadable:
      // Streaming requests always end their connection.
      return {R::kJsonError, 400, true, false};
    case ChatFailure::kResponseWriteFailed:
      return {R::kNothing, 500, true, false};
    case ChatFailure::kSseHeadFailed:
    case ChatFailure::kPrimingFailed:
    case ChatFailure::kUpstreamUnavailable:
      return {R::kNothing, 502, true, false};
    case ChatFailure::kRelayTimedOut:
    case ChatFailure::kRelayReadFailed:
    case ChatFailure::kChunkWriteFailed:
      return {R::kStreamEnd, 502, true, false};
    case ChatFailure::kClientGone:
    case ChatFailure::kChunkFlushFailed:
      return {R::kStreamEnd, 200, true, true};
  }
  // Reached only for a value outside the enumerators; it is treated like a failed write.
  return {R::kNothing, 500, true, false};
}

void write_stream_end(ConnWriter& writer) {
  // The zero-size chunk follows only when the [DONE] chunk went out.
  if (write_chunk(writer, STREAM_DONE_EVENT).is_ok()) (void)write_last_chunk(writer);
}

HandlerOutcome answer_chat_failure(ChatFailure failure, std::string_view message,
                                   ConnWriter& writer, bool client_wants_close,
                                   AccessLogRecord record, uint64_t bytes) {
  const FailureAnswer answer = chat_failure_answer(failure);
  // E.g. kBodyNotJson from a client that keeps its connection leaves it open; kBodyTooLarge closes
  // it regardless.
  const bool close = answer.always_close || client_wants_close;
  switch (answer.reply) {
    case FailureReply::kErrorPage:
      write_error_page(writer, answer.status, BODY_ERROR_REASON, BODY_ERROR_MESSAGE);
      break;
    case FailureReply::kJsonError: {
      const std::string body = error_body(message);
      ResponseHead head(answer.status, "Bad Request");
      head.content_type("application/json").content_length(body.size());
      // The header reflects the process stopping, but the returned close flag does not.
      if (close || SHUTDOWN.load()) head.connection_close();
      head.finish();
      // Only this reply replaces the caller's byte count; the error page and stream end keep the
      // value given, 0 by default.
      bytes = head.bytes().size() + body.size();
      // If any write or the flush fails, the record becomes kResponseWriteFailed: status 500,
      // bytes 0, connection closed, nothing more written.
      if (!writer.write(head.bytes()).is_ok() || !writer.write(body).is_ok() ||
          !writer.flush().is_ok()) {
        // The client did not get its answer.
        return answer_chat_failure(ChatFailure::kResponseWriteFailed, "", writer,
                                   client_wants_close, std::move(record));
      }
      break;
    }
    case FailureReply::kNothing:
      break;
    case FailureReply::kStreamEnd:
      write_stream_end(writer);
      break;
  }
  record.status = answer.status;
  record.bytes = bytes;
  return HandlerOutcome{std::move(record), close};
}

}  // namespace larkspire
