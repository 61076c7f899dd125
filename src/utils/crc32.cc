#include "utils/crc32.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

uint32_t crc32_update_portable(uint32_t state, const uint8_t* data, size_t n) {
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

#if defined(__x86_64__)
namespace {

// Carry-less multiplication folds 16 bytes at a time (the method of Intel's
// "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ"). In the
// reflected order, a 16-byte block X standing N bits before the end of the
// data contributes X(z) * z^N to the remainder; with X = lo * z^64 + hi
// (the lower addresses hold the higher powers) that is congruent to
// lo * (z^(N+64) mod P) + hi * (z^N mod P), at most 96 bits, which is XORed
// into the block N bits later. A reflected carry-less product carries one
// extra factor z, so the constants are z^(N+63) mod P and z^(N-1) mod P,
// bit-reflected into 64 bits. Once one block is left, the remainder of the
// data equals that of the block, and the table finishes it with the tail.
constexpr uint64_t FOLD_512_LOW = 0x653D982200000000;   // z^575 mod P
constexpr uint64_t FOLD_512_HIGH = 0xCAD38E8F00000000;  // z^511 mod P
constexpr uint64_t FOLD_128_LOW = 0x65673B4600000000;   // z^191 mod P
constexpr uint64_t FOLD_128_HIGH = 0x9BA54C6F00000000;  // z^127 mod P
constexpr size_t FOLD_MINIMUM = 64;                     // four blocks to start with

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i block, __m128i constants) {
  return _mm_xor_si128(_mm_clmulepi64_si128(block, constants, 0x00),
                       _mm_clmulepi64_si128(block, constants, 0x11));
}

// REQUIRES: n >= FOLD_MINIMUM
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_update_clmul(uint32_t state,
                                                                     const uint8_t* data,
                                                                     size_t n) {
  auto load = [](const uint8_t* p) __attribute__((target("sse4.1"))) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  const __m128i by_512 =
      _mm_set_epi64x(static_cast<int64_t>(FOLD_512_HIGH), static_cast<int64_t>(FOLD_512_LOW));
  const __m128i by_128 =
      _mm_set_epi64x(static_cast<int64_t>(FOLD_128_HIGH), static_cast<int64_t>(FOLD_128_LOW));
  // The register joins the data as if XORed into its first four bytes.
  __m128i x0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x1 = load(data + 16);
  __m128i x2 = load(data + 32);
  __m128i x3 = load(data + 48);
  data += 64;
  n -= 64;
  for (; n >= 64; data += 64, n -= 64) {
    x0 = _mm_xor_si128(fold(x0, by_512), load(data));
    x1 = _mm_xor_si128(fold(x1, by_512), load(data + 16));
    x2 = _mm_xor_si128(fold(x2, by_512), load(data + 32));
    x3 = _mm_xor_si128(fold(x3, by_512), load(data + 48));
  }
  __m128i x = _mm_xor_si128(fold(x0, by_128), x1);
  x = _mm_xor_si128(fold(x, by_128), x2);
  x = _mm_xor_si128(fold(x, by_128), x3);
  for (; n >= 16; data += 16, n -= 16) x = _mm_xor_si128(fold(x, by_128), load(data));
  uint8_t last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
  return crc32_update_portable(crc32_update_portable(0, last, sizeof last), data, n);
}

}  // namespace
#endif

uint32_t crc32_update(uint32_t state, const uint8_t* data, size_t n) {
#if defined(__x86_64__)
  static const bool has_clmul =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  if (has_clmul && n >= FOLD_MINIMUM) return crc32_update_clmul(state, data, n);
#endif
  return crc32_update_portable(state, data, n);
}

}  // namespace larkspire
