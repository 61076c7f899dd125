// Request heads: finding where one ends in the received bytes, and turning
// it into a RequestInfo.
//
// Both work on the caller's buffer. Only the request line and six headers
// mean anything to the server; every other line is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/utf8.h"

namespace larkspire {

enum class HeadScanState {
  kIncomplete,   // no blank line yet, still within the size limit
  kLine,         // next_line() only: one more line of the head, not the last
  kComplete,     // head_size() bytes, ending with the blank line, form the head
  kTooLarge,     // the head would exceed the limit
  kInvalidUtf8,  // a complete line is not valid UTF-8
};

// Finds the end of a head: the first line that ends with a line feed and is
// empty once whitespace is trimmed. A head of exactly `max_header_size`
// bytes (blank line included) is accepted; the scanner reports kTooLarge as
// soon as max_header_size + 1 bytes are buffered without an end, so no more
// than that is ever needed to decide.
//
// Scanning is incremental: call scan() again with the same buffer grown by
// newly received bytes; lines already checked are not looked at again.
class HeadScanner {
 public:
  explicit HeadScanner(uint64_t max_header_size) : max_header_size_(max_header_size) {}

  // `received` starts at the first byte of the head. Looks at every
  // complete line; never returns kLine.
  HeadScanState scan(std::string_view received);
  // Looks at one more line at most: kLine when it was complete and not the
  // last, kIncomplete when the next line has not fully arrived.
  HeadScanState next_line(std::string_view received);
  // REQUIRES: the last scan() returned kComplete
  size_t head_size() const { return head_size_; }

 private:
  uint64_t max_header_size_;
  size_t next_line_ = 0;  // offset of the first line not yet checked
  size_t searched_ = 0;   // no line feed before this offset after next_line_
  size_t head_size_ = 0;
};

// The facts of one request that handlers receive.
struct RequestInfo {
  std::string method;
  std::string path;  // as sent: not decoded, query string included
  std::string version;
  bool accepts_gzip = false;
  bool client_wants_close = false;
  std::optional<uint64_t> content_length;
  uint32_t agent_id = 1;  // 1..4095
  std::string referer = "-";
  std::string user_agent = "-";
};

enum class HeadParseError { kNone, kEmptyRequest, kMalformedRequestLine };

struct ParsedHead {
  HeadParseError error = HeadParseError::kNone;
  RequestInfo info;  // meaningful when error == kNone
};

// Parses a complete head as found by HeadScanner (valid UTF-8).
ParsedHead parse_request_head(std::string_view head);

}  // namespace larkspire
