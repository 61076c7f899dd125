// Fuzz target for the request head reader and the routing decision.
//
// The input (after a few bytes that choose the header limit and how the
// bytes arrive) is what a client sends. Checks, besides the sanitizers':
// - scanning the bytes as they arrive in pieces of any size ends in the same
//   state, with the same head size, as scanning them all at once;
// - a complete head ends with a line feed, lies inside the input and within
//   the limit;
// - a parsed head has three non-empty request-line tokens free of white
//   space, an agent id in 1..4095, and is routed as the router's rules say:
//   "GET"/"HEAD" exactly to the static files, "POST" in any case with the
//   chat path to the chat handler, everything else to 404.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "web/request_head.h"
#include "web/router.h"

namespace {

using larkspire::HeadParseError;
using larkspire::HeadScanner;
using larkspire::HeadScanState;
using larkspire::Route;

bool has_ascii_space(std::string_view token) {
  return token.find_first_of(" \t\r\n\v\f") != std::string_view::npos;
}

Route expected_route(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD") return Route::kStatic;
  std::string lower(method);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "post" && path.starts_with("/v1/chat/completions")) return Route::kChat;
  return Route::kNotFound;
}

void check_parsed(std::string_view head) {
  const larkspire::ParsedHead parsed = larkspire::parse_request_head(head);
  if (parsed.error != HeadParseError::kNone) return;
  const larkspire::RequestInfo& info = parsed.info;
  FUZZ_CHECK(!info.method.empty() && !info.path.empty() && !info.version.empty());
  FUZZ_CHECK(!has_ascii_space(info.method) && !has_ascii_space(info.path) &&
             !has_ascii_space(info.version));
  FUZZ_CHECK(info.agent_id >= 1 && info.agent_id <= 4095, "agent %u", info.agent_id);
  FUZZ_CHECK(larkspire::route_for(info.method, info.path) ==
             expected_route(info.method, info.path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const uint64_t max_header_size =
      provider.ConsumeBool() ? 65536 : provider.ConsumeIntegralInRange<uint64_t>(0, 600);
  larkspire::fuzz::Pieces pieces(provider.ConsumeIntegral<uint32_t>(), 24);
  const std::string received = provider.ConsumeRemainingBytesAsString();

  HeadScanner whole(max_header_size);
  const HeadScanState final_state = whole.scan(received);
  FUZZ_CHECK(final_state != HeadScanState::kLine);

  // The same bytes as a socket may deliver them.
  HeadScanner incremental(max_header_size);
  HeadScanState state = HeadScanState::kIncomplete;
  size_t arrived = 0;
  while (state == HeadScanState::kIncomplete && arrived < received.size()) {
    arrived = std::min(received.size(), arrived + pieces.next_size());
    state = incremental.scan(std::string_view(received).substr(0, arrived));
  }
  if (received.empty()) state = incremental.scan(received);
  FUZZ_CHECK(state == final_state, "in pieces %d, whole %d", static_cast<int>(state),
             static_cast<int>(final_state));

  if (final_state == HeadScanState::kComplete) {
    const size_t head_size = whole.head_size();
    FUZZ_CHECK(incremental.head_size() == head_size);
    FUZZ_CHECK(head_size >= 1 && head_size <= received.size() && head_size <= max_header_size);
    FUZZ_CHECK(received[head_size - 1] == '\n');
    check_parsed(std::string_view(received).substr(0, head_size));
  }
  if (final_state == HeadScanState::kTooLarge) FUZZ_CHECK(received.size() > max_header_size);
  // Any valid UTF-8 text is a head the parser must survive.
  if (larkspire::is_valid_utf8(received)) check_parsed(received);
  return 0;
}
