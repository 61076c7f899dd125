#include "utils/crc32.h"

#include <array>

namespace larkspire {
namespace {

// tables[0][n] is the register after shifting byte n through eight rounds of
// the reflected polynomial: the standard table-driven form of RFC 1952 §8.
// tables[k][n] continues that by k more zero bytes, which lets the loop
// below fold eight input bytes per step ("slicing by 8") with the same
// result as eight single-byte steps.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

Tables make_tables() {
  Tables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
  return t;
}

}  // namespace

uint32_t crc32_update(uint32_t state, const uint8_t* data, size_t n) {
  static const Tables t = make_tables();  // built on first use
  while (n >= 8) {
    const uint32_t lo = state ^ (data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24);
    state = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    data += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++data) state = t[0][(state ^ *data) & 0xFF] ^ (state >> 8);
  return state;
}

}  // namespace larkspire
