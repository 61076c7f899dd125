// The fast decimal-to-double paths, judged by the C++ library's correctly
// rounded std::from_chars on the same decimal text.
#include "json_parser/decimal_to_double.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace larkspire::json_parser {
namespace {

double reference(uint64_t w, int q) {
  const std::string text = std::to_string(w) + "e" + std::to_string(q);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  EXPECT_EQ(ec, std::errc()) << text;
  EXPECT_EQ(end, text.data() + text.size()) << text;
  return v;
}

// Bit for bit, so that a sign or one unit in the last place shows.
void expect_converts(uint64_t w, int q) {
  const std::optional<double> fast = decimal_to_double(w, q);
  ASSERT_TRUE(fast.has_value()) << w << "e" << q;
  EXPECT_EQ(std::bit_cast<uint64_t>(*fast), std::bit_cast<uint64_t>(reference(w, q)))
      << w << "e" << q << ": " << *fast << " vs " << reference(w, q);
}

uint64_t power_of(uint64_t base, int exponent) {
  uint64_t v = 1;
  for (int i = 0; i < exponent; ++i) v *= base;
  return v;
}

TEST(DecimalToDouble, EdgesOfTheFastPaths) {
  struct Row {
    const char* guards;
    uint64_t w;
    int q;
    bool fast;  // whether a fast path takes it
  };
  const uint64_t two53 = uint64_t{1} << 53;
  const Row rows[] = {
      {"zero, whatever the power", 0, 400, true},
      {"exact path: 2^53, largest exact power", two53, 22, true},
      {"exact path: 2^53, smallest exact power", two53, -22, true},
      {"2^53 + 1 leaves the exact path for the product", two53 + 1, 0, true},
      {"10^22 needs the product past the exact powers", 1, 23, true},
      {"largest 19-digit significand", 9999999999999999999u, 0, true},
      {"largest significand the type holds", UINT64_MAX, 0, true},
      {"lowest power of the product path", 123456789012345678, DECIMAL_FAST_MIN_POWER, true},
      {"one below it: the caller's full conversion", 123456789012345678, DECIMAL_FAST_MIN_POWER - 1,
       false},
      {"highest power of the product path", 123456789012345678, DECIMAL_FAST_MAX_POWER, true},
      {"one above it", 123456789012345678, DECIMAL_FAST_MAX_POWER + 1, false},
      {"small significand far below: declines", 5, -300, false},
      {"small significand far above: declines", 5, 300, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.guards);
    if (row.fast) {
      expect_converts(row.w, row.q);
    } else {
      EXPECT_FALSE(decimal_to_double(row.w, row.q).has_value());
    }
  }
}

// Every power of the fast range with significands of every length.
TEST(DecimalToDouble, RandomSignificandsAtEveryPower) {
  std::mt19937_64 random(5);
  for (int q = DECIMAL_FAST_MIN_POWER; q <= DECIMAL_FAST_MAX_POWER; ++q) {
    for (int digits = 1; digits <= 19; ++digits) {
      const uint64_t low = power_of(10, digits - 1);
      for (int i = 0; i < 60; ++i) {
        const uint64_t w = low + random() % (low * 9);
        expect_converts(w, q);
      }
    }
  }
}

// Decimals exactly halfway between two doubles must round to the even one,
// and their neighbours one unit away to the nearer one. A halfway value is
// (2m + 1) x 2^(e - 1) for a 53-bit m; it is w x 10^q when 5^|q| divides
// in the right place. Such ties exist only for -4 <= q <= 23.
TEST(DecimalToDouble, TiesRoundToEvenAndTheirNeighboursDoNot) {
  std::mt19937_64 random(9);
  int ties = 0;
  for (int q = 0; q <= 23; ++q) {
    const uint64_t five = power_of(5, q);
    for (int i = 0; i < 200; ++i) {
      // An odd 54-bit number 2m + 1 = 5^q x k, then w = k x 2^s.
      const uint64_t k_low = ((uint64_t{1} << 53) + five - 1) / five;
      const uint64_t k_high = ((uint64_t{1} << 54) - 1) / five;
      if (k_low > k_high) break;
      uint64_t k = k_low + random() % (k_high - k_low + 1);
      if (k % 2 == 0) k = k + 1 <= k_high ? k + 1 : k - 1;
      for (int s = 0; s < 10; ++s) {
        if (k > (UINT64_MAX >> s)) break;
        const uint64_t w = k << s;
        expect_converts(w, q);
        expect_converts(w - 1, q);
        if (w < UINT64_MAX) expect_converts(w + 1, q);
        ++ties;
      }
    }
  }
  for (int n = 1; n <= 4; ++n) {
    const uint64_t five = power_of(5, n);
    for (int i = 0; i < 500; ++i) {
      // w x 10^-n = (2m + 1) x 2^t with w = (2m + 1) x 5^n x 2^(n + t).
      const uint64_t odd = ((uint64_t{1} << 53) | (random() & ((uint64_t{1} << 53) - 1))) | 1;
      const uint64_t w = odd * five;
      if (w / five != odd) continue;
      expect_converts(w, -n);
      expect_converts(w - 1, -n);
      expect_converts(w + 1, -n);
      ++ties;
    }
  }
  EXPECT_GT(ties, 5000);
}

}  // namespace
}  // namespace larkspire::json_parser
