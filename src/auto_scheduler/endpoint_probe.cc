#include "auto_scheduler/endpoint_probe.h"

#include <optional>
#include <string>

#include "utils/net.h"

namespace larkspire {
namespace {

std::optional<PeerAddress> endpoint_address(const LlmEndpointSettings& endpoint) {
  return parse_socket_address(endpoint.llm_host + ":" + std::to_string(endpoint.llm_port));
}

}  // namespace

bool endpoint_reachable(const LlmEndpointSettings& endpoint) {
  const std::optional<PeerAddress> address = endpoint_address(endpoint);
  if (!address) return false;
  // The connection only shows that the endpoint accepts; it closes here.
  return connect_address(*address, PROBE_TIMEOUT).is_ok();
}

bool endpoint_address_is_numeric(const LlmEndpointSettings& endpoint) {
  return endpoint_address(endpoint).has_value();
}

}  // namespace larkspire
