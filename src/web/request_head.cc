/*
 * Finds where a request head ends in bytes that arrive piece by piece, then splits a found head
 * into lines and turns it into a RequestInfo. HeadScanner keeps two offsets between calls: the
 * first line not yet checked and how far past it no line feed was found, so each byte is searched
 * once however the head arrives. parse_request_head takes the head as the scanner delimited it,
 * already checked as UTF-8, splits the request line at Unicode whitespace and applies the
 * recognized headers in order.
 */
#include "web/request_head.h"

#include <algorithm>
#include <vector>

#include "utils/ascii.h"
#include "utils/utf8.h"

namespace larkspire {
namespace {

// Unicode White_Space: the characters trimmed around header values and
// between request-line tokens.
bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence that starts with `lead` (text is valid).
size_t sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Keeps only the payload bits of each byte: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break
// space, which is_white_space accepts.
uint32_t decode_at(std::string_view text, size_t pos, size_t length) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[pos + i]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
    case 3:
      return (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
    default:
      return (byte(0) & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 |
             (byte(3) & 0x3Fu);
  }
}

// Length of the whitespace character at `pos`, or 0 if there is none.
size_t white_space_at(std::string_view text, size_t pos) {
  const size_t length = sequence_length(static_cast<uint8_t>(text[pos]));
  // A sequence cut short by the end of the text counts as no whitespace rather than reading past
  // it.
  if (pos + length > text.size()) return 0;
  return is_white_space(decode_at(text, pos, length)) ? length : 0;
}

// Splits at runs of whitespace; no empty tokens.
std::vector<std::string_view> split_whitespace(std::string_view text, size_t max_tokens) {
  std::vector<std::string_view> tokens;
  size_t pos = 0;
  // Stops at max_tokens, so for "GET / HTTP/1.1 x" with three tokens the trailing "x" is never
  // looked at.
  while (pos < text.size() && tokens.size() < max_tokens) {
    while (pos < text.size()) {
      const size_t ws = white_space_at(text, pos);
      if (ws == 0) break;
      pos += ws;
    }
    const size_t start = pos;
    while (pos < text.size() && white_space_at(text, pos) == 0) {
      pos += sequence_length(static_cast<uint8_t>(text[pos]));
    }
    // The clamp keeps a token inside the text if a lead byte's length overran its end.
    if (pos > start) tokens.push_back(text.substr(start, std::min(pos, text.size()) - start));
  }
  return tokens;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The value of a header line: after the first colon, trimmed.
std::string_view header_value(std::string_view line) {
  // Only called on lines already matched to a name ending in ':', so the colon is always found.
  const size_t colon = line.find(':');
  return trim_whitespace(line.substr(colon + 1));
}

// The original line with every leading copy of `name` removed, trimmed.
std::string strip_name(std::string_view line, std::string_view name) {
  while (starts_with(line, name)) line.remove_prefix(name.size());
  return std::string(trim_whitespace(line));
}

void apply_header_line(std::string_view line, RequestInfo* info) {
  // Names match in any case; values read from the lowered copy compare in any case too, so
  // "Connection: Close" counts as close.
  const std::string lowered = ascii_lower(line);
  if (starts_with(lowered, "accept-encoding:")) {
    std::string_view items = header_value(lowered);
    for (;;) {
      const size_t comma = items.find(',');
      const std::string_view item = trim_whitespace(items.substr(0, comma));
      // Items compare whole after trimming: "br, gzip" sets the flag at its second item.
      if (item == "gzip" || item == "*") info->accepts_gzip = true;
      if (comma == std::string_view::npos) break;
      items.remove_prefix(comma + 1);
    }
  } else if (starts_with(lowered, "referer:")) {
    // The value is cut from the original line, so its case is kept.
    info->referer = strip_name(line, "Referer:");
  } else if (starts_with(lowered, "user-agent:")) {
    info->user_agent = strip_name(line, "User-Agent:");
  } else if (starts_with(lowered, "connection:")) {
    if (header_value(lowered) == "close") info->client_wants_close = true;
  } else if (starts_with(lowered, "content-length:")) {
    // Lines apply in order, so a repeated Content-Length, Referer or User-Agent leaves the last
    // one.
    info->content_length = parse_unsigned_decimal(header_value(lowered), UINT64_MAX);
  } else if (starts_with(lowered, "x-agent-id:")) {
    const auto id = parse_unsigned_decimal(header_value(lowered), UINT32_MAX);
    // Ids outside 1..4095 leave the default 1, or an earlier valid id, in place.
    if (id && *id >= 1 && *id <= 4095) info->agent_id = static_cast<uint32_t>(*id);
  }
}

}  // namespace

HeadScanState HeadScanner::next_line(std::string_view received) {
  // Only the first max_header_size bytes may hold the end of the head.
  const size_t searchable =
      static_cast<size_t>(std::min<uint64_t>(received.size(), max_header_size_));
  // A line that arrives in many small reads is searched only in its new
  // bytes, so scanning stays linear in the head's size.
  const size_t from = std::max(next_line_, searched_);
  // The search never looks past the limit, so a line feed beyond it cannot end the head.
  const size_t newline =
      from < searchable ? received.substr(0, searchable).find('\n', from) : std::string_view::npos;
  if (newline == std::string_view::npos) {
    searched_ = std::max(from, searchable);
    // With a limit of 8192, 8192 bytes without an end are still kIncomplete; the 8193rd makes it
    // kTooLarge.
    return received.size() > max_header_size_ ? HeadScanState::kTooLarge
                                              : HeadScanState::kIncomplete;
  }
  // The line keeps its line feed.
  const std::string_view line = received.substr(next_line_, newline + 1 - next_line_);
  if (!is_valid_utf8(line)) return HeadScanState::kInvalidUtf8;
  next_line_ = newline + 1;
  if (!trim_whitespace(line).empty()) return HeadScanState::kLine;
  // The head's size includes the blank line, so consuming it leaves the reader at the body.
  head_size_ = next_line_;
  return HeadScanState::kComplete;
}

HeadScanState HeadScanner::scan(std::string_view received) {
  HeadScanState state;
  while ((state = next_line(received)) == HeadScanState::kLine) {
  }
  return state;
}

ParsedHead parse_request_head(std::string_view head) {
  ParsedHead parsed;
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const size_t newline = head.find('\n');
    std::string_view line = head.substr(0, newline);
    // A carriage return is dropped only before a line feed.
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    head.remove_prefix(newline + 1);
  }
  // Only an empty head gets here; a head of just "\r\n" yields one empty line and fails as a
  // malformed request line.
  if (lines.empty()) {
    parsed.error = HeadParseError::kEmptyRequest;
    return parsed;
  }
  // "GET /a" yields two tokens and is rejected.
  const std::vector<std::string_view> tokens = split_whitespace(lines[0], 3);
  if (tokens.size() < 3) {
    parsed.error = HeadParseError::kMalformedRequestLine;
    return parsed;
  }
  RequestInfo& info = parsed.info;
  info.method = tokens[0];
  info.path = tokens[1];
  info.version = tokens[2];
  // The closing blank line matches no header name and changes nothing.
  for (size_t i = 1; i < lines.size(); ++i) apply_header_line(lines[i], &info);
  return parsed;
}

}  // namespace larkspire
