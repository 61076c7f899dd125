// Serving the requests of one client connection: rate check, head reading
// within the size and time limits, routing, one access-log line per
// request, keep-alive.
//
// Routes: "GET" and "HEAD" (exactly so) to the static files; "POST" in any
// letter case whose path starts with "/v1/chat/completions" to the chat
// handler; everything else gets 404 and keeps the connection. Only the chat
// handler reads a request body: after any other request that announced one,
// the connection ends, so the body is never taken for the next request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "utils/channel.h"
#include "web/admission.h"
#include "web/connection.h"
#include "web/handler.h"
#include "web/request_head.h"

namespace larkspire {

// What every connection shares with the rest of the process.
struct ConnectionContext {
  const SharedSettings* settings = nullptr;
  Sender<std::string> log_queue;
  RateLimiter* rate_limiter = nullptr;
  ChatHandler chat_handler = chat_endpoint_unavailable;
};

enum class Route { kStatic, kChat, kNotFound };

Route route_for(std::string_view method, std::string_view path);

// Serves requests on `connection` for as long as they follow without a
// wait: first the one whose wait has begun (Connection::begin_wait), then
// any already received behind it. Returns the connection when it is to
// wait for its next request elsewhere (kept alive, that request's rate
// check passed, none of its bytes received yet); otherwise ends it
// (Connection::finish) and returns null.
//
// A request head must be complete within its deadline from the start of
// its wait (time spent queued for a worker left out): timeout_incoming for
// the first request, idle_timeout for later ones. Every read of a head waits at most for what is
// left of that deadline (408 when it passes) and never longer than idle_timeout (500, the socket's
// receive time-out).
std::unique_ptr<Connection> serve_connection(std::unique_ptr<Connection> connection,
                                             const ConnectionContext& context);

}  // namespace larkspire
