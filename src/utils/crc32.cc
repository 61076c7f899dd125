#include "utils/crc32.h"

#include <array>

namespace larkspire {
namespace {

// Entry n is the register after shifting the byte n through eight rounds of
// the reflected polynomial: the standard table-driven form of RFC 1952 §8.
std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

}  // namespace

uint32_t crc32_update(uint32_t state, const uint8_t* data, size_t n) {
  static const std::array<uint32_t, 256> table = make_table();  // built on first use
  for (size_t i = 0; i < n; ++i) state = table[(state ^ data[i]) & 0xFF] ^ (state >> 8);
  return state;
}

}  // namespace larkspire
