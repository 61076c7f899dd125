// Constants of the gzip member (RFC 1952) and of the fixed-Huffman DEFLATE
// block (RFC 1951) that the encoder writes, and the code tables built from
// the RFC's rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace larkspire::deflate {

// The member header: magic 1F 8B, method 8 (deflate), no flags, modification
// time 0, no extra flags, operating system 3 (Unix).
inline constexpr std::array<uint8_t, 10> GZIP_HEADER = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};

// BFINAL = 1 then BTYPE = 01 (fixed codes), packed from the least
// significant bit: the bits 1, 1, 0.
inline constexpr uint32_t FINAL_FIXED_BLOCK_HEADER = 3;
inline constexpr uint32_t BLOCK_HEADER_BITS = 3;

inline constexpr uint32_t MIN_MATCH = 3;
inline constexpr uint32_t MAX_MATCH = 258;
inline constexpr uint32_t MAX_DISTANCE = 32768;
inline constexpr uint32_t END_OF_BLOCK = 256;

// Literal/length alphabet: 0..255 literals, 256 end of block, 257..285
// lengths (286 and 287 take part in code construction but never occur).
inline constexpr int LITLEN_SYMBOLS = 288;
inline constexpr int LENGTH_CODES = 29;    // symbols 257..285
inline constexpr int DISTANCE_CODES = 30;  // 0..29, all 5 bits long with fixed codes
inline constexpr uint32_t DISTANCE_CODE_BITS = 5;

// A piece of the bit stream ready to be appended from its least significant
// bit: a Huffman code with its bits reversed (codes are sent most significant
// bit first), possibly followed by extra bits.
struct BitCode {
  uint32_t bits = 0;
  uint32_t length = 0;  // number of valid bits, at most 31
};

struct DistanceCode {
  uint32_t reversed_code = 0;  // the 5-bit code, bit-reversed
  uint32_t extra_bits = 0;
  uint32_t base = 0;  // smallest distance of the code
};

struct FixedTables {
  // Code of every literal/length symbol, without extra bits.
  std::array<BitCode, LITLEN_SYMBOLS> litlen;
  // For every match length 3..258 (index = length): the length symbol's code
  // followed by its extra bits, ready to emit. Entries 0..2 are unused.
  std::array<BitCode, MAX_MATCH + 1> match_length;
  // The length symbol (257..285) of every match length, for inspection.
  std::array<uint16_t, MAX_MATCH + 1> length_symbol;
  std::array<DistanceCode, DISTANCE_CODES> distance;
  // Distance code of distance d: distance_code_of[d - 1] for d <= 256, else
  // distance_code_of[256 + ((d - 1) >> 7)] (codes 16 and up span multiples
  // of 128 distances).
  std::array<uint8_t, 512> distance_code_of;
};

// Built on first use, shared by every encoder; safe to call from any thread.
const FixedTables& fixed_tables();

// REQUIRES: 1 <= distance <= MAX_DISTANCE
inline uint32_t distance_code(const FixedTables& t, uint32_t distance) {
  const uint32_t d = distance - 1;
  // One load at a chosen index rather than a choice of loads: near and far
  // distances alternate unpredictably.
  return t.distance_code_of[d < 256 ? d : 256 + (d >> 7)];
}

}  // namespace larkspire::deflate
