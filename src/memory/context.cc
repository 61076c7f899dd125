/*
 * Reads and writes the context map's byte form and derives the retrieval boost from its weights.
 * Parsing accepts a damaged tail by keeping every entry decoded before it. Serialising drops
 * entries it cannot write and counts only the ones it writes, so the count always matches the
 * body.
 */
#include "memory/context.h"

#include <cmath>
#include <cstdint>

#include "utils/coding.h"
#include "utils/utf8.h"

namespace larkspire {
namespace {

constexpr size_t COUNT_SIZE = 2;
constexpr size_t KEY_LENGTH_SIZE = 2;
constexpr size_t VALUE_SIZE = 4;
constexpr size_t MAX_KEY_BYTES = 0xFFFF;
constexpr size_t MAX_ENTRIES = 0xFFFF;

const uint8_t* bytes_at(std::string_view s, size_t pos) {
  return reinterpret_cast<const uint8_t*>(s.data()) + pos;
}

}  // namespace

ContextMap parse_context_map(std::string_view bytes) {
  ContextMap map;
  // Also covers the one-byte form of the empty map.
  if (bytes.size() < COUNT_SIZE) return map;
  const uint16_t count = decode_u16(bytes_at(bytes, 0));
  size_t pos = COUNT_SIZE;
  for (uint16_t i = 0; i < count; ++i) {
    // pos never passes bytes.size() after a complete entry, so this subtraction cannot wrap.
    if (bytes.size() - pos < KEY_LENGTH_SIZE) break;
    const size_t key_length = decode_u16(bytes_at(bytes, pos));
    pos += KEY_LENGTH_SIZE;
    if (bytes.size() - pos < key_length + VALUE_SIZE) break;
    const std::string_view key = bytes.substr(pos, key_length);
    if (!is_valid_utf8(key)) break;
    pos += key_length;
    map.insert_or_assign(std::string(key), decode_f32(bytes_at(bytes, pos)));
    pos += VALUE_SIZE;
  }
  return map;
}

std::string serialize_context_map(const ContextMap& map) {
  if (map.empty()) return std::string(1, '\0');
  std::string body;
  uint16_t count = 0;
  for (const auto& [key, value] : map) {
    if (count == MAX_ENTRIES) break;
    if (key.size() > MAX_KEY_BYTES) continue;
    put_u16(&body, static_cast<uint16_t>(key.size()));
    body += key;
    put_f32(&body, value);
    ++count;
  }
  // The count is written after the loop because skipped keys are not counted; if every key was
  // skipped, the result is the empty form.
  if (count == 0) return std::string(1, '\0');
  std::string out;
  put_u16(&out, count);
  return out + body;
}

float context_boost(const ContextMap& map) {
  float sum = 0.0f;
  // With weights 20 and 10, the sum 30 gives 1 + 0.3 = 1.3. A sum of 80 is capped at 1.5, and a
  // sum of -80 gives 0.2, which is then raised to the floor of 0.5.
  for (const auto& entry : map) sum += entry.second;
  // fmin/fmax return the other operand when one is NaN, so a NaN weight
  // gives the largest boost instead of poisoning every score.
  return std::fmax(1.0f + std::fmin(sum / 100.0f, 0.5f), 0.5f);
}

}  // namespace larkspire
