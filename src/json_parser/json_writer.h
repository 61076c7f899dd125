// The JSON writers.
//
// to_json_text writes a whole tree on one line: ", " between elements and
// members, "\": " after keys, object members in ascending byte order of their
// keys, so the same tree always gives the same text. json_escape prepares a
// piece of text for use inside a JSON string literal of a fixed template.
//
// Lossy decoding of bytes from the network into text is decode_utf8_lossy
// (utils/utf8.h, included here): every maximal ill-formed subpart becomes
// U+FFFD, valid input is copied unchanged.
#pragma once

#include <string>
#include <string_view>

#include "json_parser/json_value.h"
#include "utils/utf8.h"

namespace larkspire {

// The text reads back through json_parser::parse to a tree that writes the
// same text again (for a tree the parser produced).
std::string to_json_text(const JsonValue& value);
void append_json_text(const JsonValue& value, std::string* out);

// Escapes `"`, `\`, tab, line feed and carriage return with a backslash and
// every other byte below 0x20 as \u00xx (lowercase hex); copies everything
// else unchanged, including '/', DEL and all bytes >= 0x80. No surrounding
// quotes. `text` should be valid UTF-8 (see decode_utf8_lossy): other bytes
// pass through as they are.
std::string json_escape(std::string_view text);
void append_json_escaped(std::string_view text, std::string* out);

// A double as a JSON number: the shortest digits that read back to the same
// value, written positionally (1e-7 -> 0.0000001, 2.0 -> 2, 1e18 -> 1 and 18
// zeros, -0.0 -> -0). Where the positional text would not read back through
// the parser (more than 30 integer or fraction digits, or an integral value
// outside the signed 64-bit range, which would read back as an out-of-range
// integer), the same digits are written with an exponent: 1e21 -> 1e21,
// 1.5e-40 -> 1.5e-40. Infinities are written 1e400 and -1e400, which read
// back as the same infinities; NaN, which no number text denotes, is written
// null.
void append_json_double(double value, std::string* out);

}  // namespace larkspire
