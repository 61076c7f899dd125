// Whether the analysis endpoint accepts connections, asked before any
// training work that would need it.
#pragma once

#include <chrono>

#include "config/settings.h"

namespace larkspire {

inline constexpr std::chrono::seconds PROBE_TIMEOUT{3};

// Opens a TCP connection to the endpoint's numeric address ("a.b.c.d:port"
// or "[v6]:port"; host names are not resolved) within PROBE_TIMEOUT and
// closes it at once. False when that fails or the address is not numeric.
bool endpoint_reachable(const LlmEndpointSettings& endpoint);
// Whether the endpoint's host and port form a numeric address at all.
bool endpoint_address_is_numeric(const LlmEndpointSettings& endpoint);

}  // namespace larkspire
