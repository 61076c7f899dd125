// How much of an upstream response is read before the exchange is given
// up. The upstream is an outside server: without these bounds a response
// head, an event-stream line, a chunk size line or a body that never ends
// would grow in memory until the process dies.
#pragma once

#include <cstddef>
#include <string_view>

#include "json_parser/json_parser.h"

namespace larkspire {

// One line, its line end included: a head line, an event-stream line, a
// chunk size line or the chunked body's trailer line.
inline constexpr size_t UPSTREAM_MAX_LINE_BYTES = 1024 * 1024;
// A whole response head, status line to the empty line that ends it.
inline constexpr size_t UPSTREAM_MAX_HEAD_BYTES = 1024 * 1024;
// A response body kept whole (after any chunked framing is removed): no
// more than the parser accepts as one document.
inline constexpr size_t UPSTREAM_MAX_BODY_BYTES = JSON_MAX_DOCUMENT_BYTES;
// A streamed answer put together from its events. The answer is recorded in
// a dialog file that must parse again, so it stays within one document too.
inline constexpr size_t UPSTREAM_MAX_ANSWER_BYTES = JSON_MAX_DOCUMENT_BYTES;

// The texts of the three failures; the numbers are the bounds above.
inline constexpr std::string_view UPSTREAM_LINE_TOO_LONG = "Line exceeds 1048576 bytes";
inline constexpr std::string_view UPSTREAM_HEAD_TOO_LARGE = "Response head exceeds 1048576 bytes";
inline constexpr std::string_view UPSTREAM_BODY_TOO_LARGE = "Response body exceeds 16777216 bytes";
inline constexpr std::string_view UPSTREAM_ANSWER_TOO_LARGE = "Answer exceeds 16777216 bytes";

}  // namespace larkspire
