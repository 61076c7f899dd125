// The context map carried at the end of every memory record: text keys with
// 32-bit float weights, and the retrieval boost derived from it.
//
// Bytes: a u16 entry count, then per entry a u16 key length, the key's UTF-8
// bytes and the little-endian f32 value. The empty map is the single byte 0;
// an empty input, one byte of any value, or a count of 0 all read as empty.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace larkspire {

// Ordered, so that a map always serialises to the same bytes.
using ContextMap = std::map<std::string, float>;

// Reads at most the declared number of entries, stopping at the first entry
// whose length, key or value would pass the end or whose key is not valid
// UTF-8; the entries before it are kept. A repeated key keeps its later value.
ContextMap parse_context_map(std::string_view bytes);

// The byte form above. Keys longer than 65 535 bytes cannot be written and
// are left out, as are entries beyond the 65 535th.
std::string serialize_context_map(const ContextMap& map);

// max(1 + min(S / 100, 0.5), 0.5) where S is the sum of the values, in 32-bit
// float arithmetic; 1.0 for the empty map. A NaN sum counts as a large one (1.5).
float context_boost(const ContextMap& map);

}  // namespace larkspire
