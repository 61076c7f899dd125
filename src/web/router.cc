#include "web/router.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "utils/ascii.h"
#include "utils/process_state.h"
#include "utils/time_fmt.h"
#include "web/conn_io.h"
#include "web/http_infra.h"
#include "web/static_files.h"

namespace larkspire {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view CHAT_PATH = "/v1/chat/completions";

// Why reading a head ended without one.
enum class HeadOutcome { kComplete, kTimedOut, kTooLarge, kReadFailed, kClientClosed };

// The error answer for a head that could not be read; the client that
// closed gets none (nullptr).
const HttpError* error_for(HeadOutcome outcome) {
  switch (outcome) {
    case HeadOutcome::kTimedOut:
      return &HTTP_REQUEST_TIMEOUT;
    case HeadOutcome::kTooLarge:
      return &HTTP_HEADER_TOO_LARGE;
    case HeadOutcome::kReadFailed:
      return &HTTP_INTERNAL_ERROR;
    case HeadOutcome::kClientClosed:
    case HeadOutcome::kComplete:
      break;
  }
  return nullptr;
}

uint16_t log_status_for(HeadOutcome outcome) {
  return outcome == HeadOutcome::kClientClosed ? 499 : error_for(outcome)->status;
}

// A time-out in seconds as a clock duration, saturated: a configured value
// of centuries means "no hurry", never an overflow.
SteadyClock::duration seconds_duration(uint64_t seconds) {
  constexpr auto MAX_SECONDS = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::duration::max()).count());
  return std::chrono::seconds(static_cast<int64_t>(std::min(seconds, MAX_SECONDS)));
}

// Socket time-out for what is left of a deadline: whole milliseconds
// rounded up, so the read does not end before the deadline has passed; at
// least 1 (0 would mean none) and at most what a socket takes.
uint64_t remaining_milliseconds(SteadyClock::duration left) {
  constexpr uint64_t MAX_MILLISECONDS = 4294967295u;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (ms < 1) return 1;
  return std::min(static_cast<uint64_t>(ms), MAX_MILLISECONDS);
}

// Waits for a complete head in the connection's reader, reading from the
// socket as needed, within `deadline` from the start of the wait.
//
// The deadline is checked before each line is taken, whether it is already
// buffered or still to come, and before every socket read; and each read
// waits no longer than what is left of it. A client that keeps sending,
// whole lines or single bytes, is cut off at the first line or read past
// the deadline; one that stops mid-head, when the deadline passes. Where
// idle_timeout is the shorter wait, a read that outlasts it is a read
// failure, as the socket's receive time-out has always made it.
HeadOutcome read_head(Connection& connection, SteadyClock::duration deadline, size_t* head_size) {
  ConnReader& reader = connection.reader;
  HeadScanner scanner(connection.settings.max_header_size);
  const uint64_t idle_ms = timeout_milliseconds(connection.settings.idle_timeout);
  const SteadyClock::time_point start = connection.wait_start();
  const auto past_deadline = [&] { return SteadyClock::now() - start > deadline; };
  bool receive_timeout_changed = false;
  const auto outcome = [&](HeadOutcome result) {
    // The body and whatever else follows the head wait as they always did.
    if (receive_timeout_changed) {
      if (idle_ms == 0) {
        (void)clear_receive_timeout(connection.socket);
      } else {
        (void)set_receive_timeout(connection.socket, idle_ms);
      }
    }
    return result;
  };
  for (;;) {
    if (past_deadline()) return outcome(HeadOutcome::kTimedOut);
    HeadScanState state;
    while ((state = scanner.next_line(reader.buffered())) == HeadScanState::kIncomplete) {
      const SteadyClock::duration elapsed = SteadyClock::now() - start;
      if (elapsed > deadline) return outcome(HeadOutcome::kTimedOut);
      // What has arrived already is taken without a wait, so the socket's
      // time-out is only changed for a read that has to wait.
      IoResult read = reader.fill_available();
      bool deadline_first = false;
      if (!read.ok() && is_timeout(read.error)) {
        const uint64_t left_ms = remaining_milliseconds(deadline - elapsed);
        deadline_first = idle_ms == 0 || left_ms <= idle_ms;
        (void)set_receive_timeout(connection.socket, deadline_first ? left_ms : idle_ms);
        receive_timeout_changed = true;
        read = reader.fill();
      }
      if (!read.ok()) {
        const bool timed_out = deadline_first && is_timeout(read.error);
        return outcome(timed_out ? HeadOutcome::kTimedOut : HeadOutcome::kReadFailed);
      }
      if (read.bytes == 0) return outcome(HeadOutcome::kClientClosed);
    }
    switch (state) {
      case HeadScanState::kComplete:
        *head_size = scanner.head_size();
        return outcome(HeadOutcome::kComplete);
      case HeadScanState::kTooLarge:
        return outcome(HeadOutcome::kTooLarge);
      case HeadScanState::kInvalidUtf8:
        return outcome(HeadOutcome::kReadFailed);
      case HeadScanState::kLine:
      case HeadScanState::kIncomplete:
        break;
    }
  }
}

HandlerOutcome answer(ConnWriter& writer, const HttpError& error, AccessLogRecord record,
                      bool close) {
  write_error_page(writer, error);
  record.status = error.status;
  record.bytes = 0;
  return HandlerOutcome{std::move(record), close};
}

}  // namespace

Route route_for(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD") return Route::kStatic;
  if (equals_ignoring_ascii_case(method, "POST") && path.substr(0, CHAT_PATH.size()) == CHAT_PATH) {
    return Route::kChat;
  }
  return Route::kNotFound;
}

std::unique_ptr<Connection> serve_connection(std::unique_ptr<Connection> connection,
                                             const ConnectionContext& context) {
  Connection& c = *connection;
  c.taken();
  const Settings& settings = c.settings;
  ConnReader& reader = c.reader;
  ConnWriter& writer = c.writer;
  const auto log = [&](const AccessLogRecord& record) {
    context.log_queue.post(format_access_log_line(record, now_log_time()));
  };

  while (!SHUTDOWN.load()) {
    AccessLogRecord record;
    record.ip = c.client;
    if (c.rate_refused()) {
      log(answer(writer, HTTP_TOO_MANY_REQUESTS, std::move(record), true).record);
      break;
    }
    const SteadyClock::duration deadline = seconds_duration(
        c.request_number() == 0 ? settings.timeout_incoming : settings.idle_timeout);
    size_t head_size = 0;
    const HeadOutcome head = read_head(c, deadline, &head_size);
    if (head != HeadOutcome::kComplete) {
      if (const HttpError* error = error_for(head)) write_error_page(writer, *error);
      record.status = log_status_for(head);
      log(record);
      break;
    }
    ParsedHead parsed = parse_request_head(reader.buffered().substr(0, head_size));
    reader.consume(head_size);
    if (parsed.error != HeadParseError::kNone) {
      const HttpError& error = parsed.error == HeadParseError::kEmptyRequest
                                   ? HTTP_EMPTY_REQUEST
                                   : HTTP_MALFORMED_REQUEST_LINE;
      log(answer(writer, error, std::move(record), true).record);
      break;
    }

    RequestInfo& info = parsed.info;
    // Only the chat handler reads a request body. Any other body would be
    // taken for the next request head if the connection were kept.
    const bool body_left_unread = info.content_length.value_or(0) > 0;
    record.request = info.method + " " + info.path + " " + info.version;
    record.referer = std::move(info.referer);
    record.user_agent = std::move(info.user_agent);
    HandlerOutcome outcome;
    switch (route_for(info.method, info.path)) {
      case Route::kStatic:
        outcome = serve_static(info.method, info.path, writer, settings, settings.base_path,
                               info.client_wants_close, info.accepts_gzip, std::move(record));
        outcome.close = outcome.close || body_left_unread;
        break;
      case Route::kChat:
        outcome = context.chat_handler(reader, writer, settings, info.content_length, info.agent_id,
                                       info.client_wants_close, std::move(record));
        break;
      case Route::kNotFound:
        outcome = answer(writer, HTTP_NO_ROUTE, std::move(record),
                         info.client_wants_close || body_left_unread);
        break;
    }
    log(outcome.record);
    if (SHUTDOWN.load() || outcome.close || !settings.enable_keep_alive) break;

    // The next request's wait begins now. A client that has sent nothing of
    // it yet waits elsewhere, so that its silence holds no worker; a
    // refusal is answered at once, as it always was.
    c.begin_wait(context.rate_limiter);
    if (!c.rate_refused() && reader.buffered().empty()) {
      (void)writer.flush();
      return connection;
    }
  }
  c.finish();
  return nullptr;
}

HandlerOutcome chat_endpoint_unavailable(ConnReader& /*reader*/, ConnWriter& writer,
                                         const Settings& /*settings*/,
                                         std::optional<uint64_t> /*content_length*/,
                                         uint32_t /*agent_id*/, bool /*client_wants_close*/,
                                         AccessLogRecord record) {
  return answer(writer, HTTP_INTERNAL_ERROR, std::move(record), true);
}

}  // namespace larkspire
