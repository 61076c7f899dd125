#include "json_parser/decimal_to_double.h"

#include <array>
#include <bit>

namespace larkspire::json_parser {
namespace {

using u128 = unsigned __int128;

constexpr int MANTISSA_BITS = 52;  // explicit bits of a double's significand
constexpr int EXPONENT_BIAS = 1023;

struct Power128 {
  uint64_t high, low;
};

// The 128 most significant bits of 5^q, normalised so that bit 127 is set.
//  - q >= 0: 5^q itself, shifted left (exact while 5^q < 2^128, q <= 55);
//  - q < 0: floor(2^(z + 127) / 5^-q) + 1, z being the bit length of 5^-q
//    (5^-q < 2^64 for q >= -27), an upper bound of 2^(z + 127) / 5^-q.
constexpr Power128 power_of_five(int q) {
  if (q >= 0) {
    u128 v = 1;
    for (int i = 0; i < q; ++i) v *= 5;
    while ((v >> 127) == 0) v <<= 1;
    return {static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v)};
  }
  uint64_t divisor = 1;
  for (int i = 0; i < -q; ++i) divisor *= 5;
  const int z = 64 - std::countl_zero(divisor);
  // Long division of 2^(z + 127) (three 64-bit limbs) by the 64-bit divisor.
  const int shift = z + 127;
  uint64_t limbs[3] = {0, 0, 0};  // least significant first
  limbs[shift / 64] = uint64_t{1} << (shift % 64);
  uint64_t quotient[3] = {0, 0, 0};
  u128 remainder = 0;
  for (int i = 2; i >= 0; --i) {
    const u128 current = (remainder << 64) | limbs[i];
    quotient[i] = static_cast<uint64_t>(current / divisor);
    remainder = current % divisor;
  }
  // quotient[2] is 0: the quotient lies in [2^127, 2^128).
  u128 v = (static_cast<u128>(quotient[1]) << 64) | quotient[0];
  v += 1;
  return {static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v)};
}

constexpr int POWERS = DECIMAL_FAST_MAX_POWER - DECIMAL_FAST_MIN_POWER + 1;
constexpr std::array<Power128, POWERS> POWERS_OF_FIVE = [] {
  std::array<Power128, POWERS> table{};
  for (int i = 0; i < POWERS; ++i) table[i] = power_of_five(DECIMAL_FAST_MIN_POWER + i);
  return table;
}();

constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// REQUIRES: w != 0, DECIMAL_FAST_MIN_POWER <= q <= DECIMAL_FAST_MAX_POWER.
std::optional<double> eisel_lemire(uint64_t w, int q) {
  const int leading_zeros = std::countl_zero(w);
  w <<= leading_zeros;
  const Power128 power = POWERS_OF_FIVE[q - DECIMAL_FAST_MIN_POWER];

  // The product's upper 128 bits, from the power's upper half alone unless
  // the bits that decide the rounding could still change (all ones below
  // the significand and its rounding bit): then the lower half is added.
  const u128 first = static_cast<u128>(w) * power.high;
  uint64_t high = static_cast<uint64_t>(first >> 64);
  uint64_t low = static_cast<uint64_t>(first);
  constexpr uint64_t PRECISION_MASK = ~uint64_t{0} >> (MANTISSA_BITS + 3);
  if ((high & PRECISION_MASK) == PRECISION_MASK) {
    const uint64_t second_high = static_cast<uint64_t>((static_cast<u128>(w) * power.low) >> 64);
    low += second_high;
    if (second_high > low) ++high;
  }

  // 54 significant bits (the significand and one rounding bit) from the top.
  const int upper_bit = static_cast<int>(high >> 63);
  const int drop = upper_bit + 64 - MANTISSA_BITS - 3;
  uint64_t mantissa = high >> drop;
  // floor(q * log2(10)) + 63, exact over the whole double range.
  const int power_of_two = ((217706 * q) >> 16) + 63;
  int exponent = power_of_two + upper_bit - leading_zeros + EXPONENT_BIAS;
  if (exponent <= 0 || exponent >= 2 * EXPONENT_BIAS + 1) return std::nullopt;  // not in this range

  // Exactly halfway between two doubles (nothing but zeros dropped, and the
  // product exact, which needs 5^q < 2^64 or a small reciprocal): round to
  // even by not rounding up.
  if (low <= 1 && q >= -4 && q <= 23 && (mantissa & 3) == 1 && (mantissa << drop) == high) {
    mantissa &= ~uint64_t{1};
  }
  mantissa += mantissa & 1;
  mantissa >>= 1;
  if (mantissa >= (uint64_t{2} << MANTISSA_BITS)) {  // rounding carried into a new bit
    mantissa = uint64_t{1} << MANTISSA_BITS;
    ++exponent;
  }
  mantissa &= ~(uint64_t{1} << MANTISSA_BITS);
  return std::bit_cast<double>(mantissa | (static_cast<uint64_t>(exponent) << MANTISSA_BITS));
}

}  // namespace

std::optional<double> decimal_to_double(uint64_t w, int q) {
  if (w == 0) return 0.0;
  if (w <= (uint64_t{1} << 53) && q >= -22 && q <= 22) {
    const double v = static_cast<double>(w);
    return q < 0 ? v / EXACT_POWERS_OF_TEN[-q] : v * EXACT_POWERS_OF_TEN[q];
  }
  if (q < DECIMAL_FAST_MIN_POWER || q > DECIMAL_FAST_MAX_POWER) return std::nullopt;
  return eisel_lemire(w, q);
}

}  // namespace larkspire::json_parser
