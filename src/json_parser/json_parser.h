// The system's only JSON reader.
//
// Strict about structure (no trailing commas, no comments, exact literals, no
// leading zeros) but raw control bytes are accepted inside strings. Bounded in
// every dimension by the limits below, so hostile input costs time and memory
// proportional to its length and never more than the depth limit of stack.
// Every failure is one of a fixed set of English messages with the byte
// offset (0-based, counting a leading byte-order mark) where it was detected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "json_parser/json_value.h"

namespace larkspire {

// Limits. A document of exactly the size limit is accepted.
inline constexpr size_t JSON_MAX_DOCUMENT_BYTES = 16 * 1024 * 1024;
// The message a document over that bound fails with; the chat endpoint
// refuses an announced body over it with the same words before reading it.
inline constexpr std::string_view JSON_DOCUMENT_TOO_LARGE =
    "Input document exceeds maximum allowed size";
// The top-level value stands at depth 1; each container adds one for its
// contents, so the deepest value stands at depth JSON_MAX_DEPTH.
inline constexpr size_t JSON_MAX_DEPTH = 128;
inline constexpr size_t JSON_MAX_ARRAY_ELEMENTS = 10'000;
// Counts distinct keys: a repeated key is refused as well once this many
// distinct keys are held.
inline constexpr size_t JSON_MAX_OBJECT_MEMBERS = 10'000;
// Decoded bytes, not input bytes.
inline constexpr size_t JSON_MAX_STRING_BYTES = 4 * 1024 * 1024;
// Whole number text; only an exponent can take a number past it.
inline constexpr size_t JSON_MAX_NUMBER_BYTES = 64;
inline constexpr size_t JSON_MAX_INTEGER_DIGITS = 30;
inline constexpr size_t JSON_MAX_FRACTION_DIGITS = 30;
inline constexpr size_t JSON_MAX_EXPONENT_DIGITS = 4;

struct ParseError {
  // One of the parser's fixed messages (static storage).
  std::string_view message;
  uint64_t position;
};

class [[nodiscard]] JsonParseResult {
 public:
  JsonParseResult(JsonValue value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  JsonParseResult(ParseError error) : state_(error) {}            // NOLINT

  bool is_ok() const { return state_.index() == 0; }
  explicit operator bool() const { return is_ok(); }

  // REQUIRES: is_ok()
  JsonValue& value() & { return std::get<0>(state_); }
  const JsonValue& value() const& { return std::get<0>(state_); }
  JsonValue&& value() && { return std::get<0>(std::move(state_)); }

  // REQUIRES: !is_ok()
  const ParseError& error() const { return std::get<1>(state_); }

 private:
  std::variant<JsonValue, ParseError> state_;
};

namespace json_parser {

// Parses exactly one JSON value, optionally surrounded by whitespace and
// preceded by a UTF-8 byte-order mark. `bytes` need not be valid UTF-8 nor
// NUL-terminated and is never modified. Reentrant; keeps no state.
JsonParseResult parse(const char* bytes, size_t length);
inline JsonParseResult parse(std::string_view text) {
  return parse(text.data(), text.size());
}

}  // namespace json_parser
}  // namespace larkspire
