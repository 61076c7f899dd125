// One client connection from the moment a worker takes it until it closes:
// rate check, head reading within the size and time limits, routing, one
// access-log line per request, keep-alive.
//
// Routes: "GET" and "HEAD" (exactly so) to the static files; "POST" in any
// letter case whose path starts with "/v1/chat/completions" to the chat
// handler; everything else gets 404 and keeps the connection. Only the chat
// handler reads a request body: after any other request that announced one,
// the connection ends, so the body is never taken for the next request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "web/admission.h"
#include "utils/channel.h"
#include "utils/net.h"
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

// Serves requests on `socket` until the client, an error, the handler or the
// settings end the connection. Always releases the connection's admission
// (ACTIVE_CONNECTIONS) and closes the socket before returning.
void serve_connection(Socket socket, const ConnectionContext& context);

// The client address as logged: the IP address without port ("unknown"
// when the peer address cannot be obtained).
std::string client_address_text(const std::optional<PeerAddress>& peer);

}  // namespace larkspire
