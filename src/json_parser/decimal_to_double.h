// Correctly rounded conversion of a decimal w x 10^q to the nearest double
// (ties to even), for the forms JSON numbers usually take; the caller falls
// back to a full conversion of the text when this declines.
//
// Two fast paths:
//  - w <= 2^53 and |q| <= 22: w and 10^|q| are exact doubles, so one IEEE
//    multiplication or division rounds correctly (Clinger's path);
//  - any w (all 19 significant digits fit in 64 bits) and
//    DECIMAL_FAST_MIN_POWER <= q <= DECIMAL_FAST_MAX_POWER: w times a
//    128-bit approximation of 5^q, as in Eisel and Lemire's algorithm
//    ("Number Parsing at a Gigabyte per Second", 2021). In this range the
//    approximation is exact (q >= 0: 5^q < 2^128) or a 128-bit reciprocal
//    good enough that the algorithm never needs its fallback, and the result
//    can neither underflow nor overflow.
#pragma once

#include <cstdint>
#include <optional>

namespace larkspire::json_parser {

inline constexpr int DECIMAL_FAST_MIN_POWER = -27;
inline constexpr int DECIMAL_FAST_MAX_POWER = 55;

// The double nearest to w x 10^q, or absent when neither fast path applies.
std::optional<double> decimal_to_double(uint64_t w, int q);

}  // namespace larkspire::json_parser
