// What the router hands to a route handler and gets back.
#pragma once

#include <cstdint>
#include <optional>

#include "config/settings.h"
#include "web/access_log.h"
#include "web/conn_io.h"

namespace larkspire {

// A handler writes its whole response itself and returns the completed
// log record and whether the connection must be closed afterwards.
struct HandlerOutcome {
  AccessLogRecord record;
  bool close = false;
};

// The chat completions endpoint. `reader` is positioned at the first body
// byte (some of the body may already be buffered there); the handler reads
// exactly the body it needs.
using ChatHandler = HandlerOutcome (*)(ConnReader& reader, ConnWriter& writer,
                                       const Settings& settings,
                                       std::optional<uint64_t> content_length, uint32_t agent_id,
                                       bool client_wants_close, AccessLogRecord record);

// Stands in while no chat endpoint is wired in: answers 500 and closes the
// connection (its body is left unread), so no client can mistake it for an
// answer.
HandlerOutcome chat_endpoint_unavailable(ConnReader& reader, ConnWriter& writer,
                                         const Settings& settings,
                                         std::optional<uint64_t> content_length, uint32_t agent_id,
                                         bool client_wants_close, AccessLogRecord record);

}  // namespace larkspire
