#include "web/router.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "utils/process_state.h"
#include "utils/ascii.h"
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

// Waits for a complete head in `reader`, reading from the socket as needed.
// The deadline is checked before each line is taken, whether it is already
// buffered or still to come, and before every socket read: a client that
// keeps sending, whole lines or single bytes, is cut off at the first line
// or read past the deadline, while a silent one is cut off by the socket's
// receive time-out (a read failure).
HeadOutcome read_head(ConnReader& reader, uint64_t max_header_size, SteadyClock::duration deadline,
                      size_t* head_size) {
  HeadScanner scanner(max_header_size);
  const SteadyClock::time_point start = SteadyClock::now();
  const auto past_deadline = [&] { return SteadyClock::now() - start > deadline; };
  for (;;) {
    if (past_deadline()) return HeadOutcome::kTimedOut;
    HeadScanState state;
    while ((state = scanner.next_line(reader.buffered())) == HeadScanState::kIncomplete) {
      if (past_deadline()) return HeadOutcome::kTimedOut;
      const IoResult read = reader.fill();
      if (!read.ok()) return HeadOutcome::kReadFailed;
      if (read.bytes == 0) return HeadOutcome::kClientClosed;
    }
    switch (state) {
      case HeadScanState::kComplete:
        *head_size = scanner.head_size();
        return HeadOutcome::kComplete;
      case HeadScanState::kTooLarge:
        return HeadOutcome::kTooLarge;
      case HeadScanState::kInvalidUtf8:
        return HeadOutcome::kReadFailed;
      case HeadScanState::kLine:
      case HeadScanState::kIncomplete:
        break;
    }
  }
}

// Closing a socket with unread input makes the system send a reset, which
// can destroy the response still on its way to the client (a 431 for a
// head larger than the limit, say). When input is waiting, end the sending
// side first and discard what arrives for a short, bounded while.
void drain_before_close(const Socket& socket) {
  constexpr auto LINGER_TIME = std::chrono::seconds(1);
  constexpr size_t LINGER_BYTES = 1 << 20;
  if (!has_pending_input(socket)) return;
  shutdown_write(socket);
  (void)set_receive_timeout(socket, 200);
  const SteadyClock::time_point start = SteadyClock::now();
  char discard[4096];
  size_t drained = 0;
  while (drained < LINGER_BYTES && SteadyClock::now() - start < LINGER_TIME) {
    const IoResult read = receive_some(socket, discard, sizeof discard);
    if (!read.ok() || read.bytes == 0) return;
    drained += read.bytes;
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

std::string client_address_text(const std::optional<PeerAddress>& peer) {
  if (!peer) return "unknown";
  std::string text = peer->to_string();
  // Drop the port: "a.b.c.d:port" or "[v6]:port".
  text.erase(text.rfind(':'));
  if (peer->ipv6) text = text.substr(1, text.size() - 2);
  return text;
}

void serve_connection(Socket socket, const ConnectionContext& context) {
  const Settings settings = settings_snapshot(*context.settings);
  (void)set_receive_timeout(socket, timeout_milliseconds(settings.idle_timeout));
  (void)set_send_timeout(socket, timeout_milliseconds(settings.timeout_outgoing));
  // Responses leave in whole buffers, so Nagle's algorithm only delays them.
  (void)set_no_delay(socket);
  const std::optional<PeerAddress> peer = peer_address(socket);
  const std::string client = client_address_text(peer);
  // Without a peer address there is nothing to count the rate against.
  const bool rate_checked = peer.has_value();
  const uint32_t hash = rate_checked ? address_hash(*peer) : 0;

  Result<Socket> read_socket = duplicate(socket);
  if (read_socket.is_ok()) {
    ConnReader reader(read_socket.value(), settings.io_buffer_size);
    ConnWriter writer(socket);
    const auto log = [&](const AccessLogRecord& record) {
      context.log_queue.send(format_access_log_line(record, now_log_time()));
    };

    for (uint64_t request_number = 0; !SHUTDOWN.load(); ++request_number) {
      const SteadyClock::duration deadline =
          seconds_duration(request_number == 0 ? settings.timeout_incoming : settings.idle_timeout);
      AccessLogRecord record;
      record.ip = client;
      if (rate_checked && !context.rate_limiter->check_rate(hash)) {
        log(answer(writer, HTTP_TOO_MANY_REQUESTS, std::move(record), true).record);
        break;
      }

      size_t head_size = 0;
      const HeadOutcome head = read_head(reader, settings.max_header_size, deadline, &head_size);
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
          outcome = context.chat_handler(reader, writer, settings, info.content_length,
                                         info.agent_id, info.client_wants_close, std::move(record));
          break;
        case Route::kNotFound:
          outcome = answer(writer, HTTP_NO_ROUTE, std::move(record),
                           info.client_wants_close || body_left_unread);
          break;
      }
      log(outcome.record);
      if (SHUTDOWN.load() || outcome.close || !settings.enable_keep_alive) break;
    }
    release_connection();
    (void)writer.flush();
    drain_before_close(socket);
  } else {
    release_connection();
  }
  // Both descriptors close here: read_socket and socket go out of scope.
}

HandlerOutcome chat_endpoint_unavailable(ConnReader& /*reader*/, ConnWriter& writer,
                                         const Settings& /*settings*/,
                                         std::optional<uint64_t> /*content_length*/,
                                         uint32_t /*agent_id*/, bool /*client_wants_close*/,
                                         AccessLogRecord record) {
  return answer(writer, HTTP_INTERNAL_ERROR, std::move(record), true);
}

}  // namespace larkspire
