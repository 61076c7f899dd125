#include "compression/deflate_format.h"

namespace larkspire::deflate {
namespace {

uint32_t reverse_bits(uint32_t code, uint32_t length) {
  uint32_t out = 0;
  for (uint32_t i = 0; i < length; ++i, code >>= 1) out = (out << 1) | (code & 1);
  return out;
}

// Code lengths of the fixed literal/length code (RFC 1951, 3.2.6):
//   0..143 -> 8 bits, 144..255 -> 9 bits, 256..279 -> 7 bits, 280..287 -> 8 bits.
uint32_t fixed_litlen_length(int symbol) {
  if (symbol <= 143) return 8;
  if (symbol <= 255) return 9;
  if (symbol <= 279) return 7;
  return 8;
}

// Canonical Huffman codes from code lengths (RFC 1951, 3.2.2): count the
// codes of each length; the first code of length n is (first code of length
// n-1 + count of length n-1) << 1; codes of one length are consecutive in
// symbol order. For the fixed code this yields 0x30.. for 0..143, 0x190..
// for 144..255, 0 for 256..279 and 0xC0.. for 280..287.
void build_litlen(FixedTables& t) {
  constexpr uint32_t MAX_BITS = 9;
  std::array<uint32_t, MAX_BITS + 1> count{};
  for (int s = 0; s < LITLEN_SYMBOLS; ++s) ++count[fixed_litlen_length(s)];
  std::array<uint32_t, MAX_BITS + 1> next_code{};
  uint32_t code = 0;
  for (uint32_t bits = 1; bits <= MAX_BITS; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next_code[bits] = code;
  }
  for (int s = 0; s < LITLEN_SYMBOLS; ++s) {
    const uint32_t length = fixed_litlen_length(s);
    t.litlen[s] = {reverse_bits(next_code[length]++, length), length};
  }
}

// Length symbols (RFC 1951, 3.2.5): 257..264 stand for the lengths 3..10
// with no extra bits; from 265 on, every group of four symbols has one more
// extra bit than the group before (1 to 5), each symbol covering 2^extra
// consecutive lengths; 285 alone is the length 258 with no extra bits (284
// could also reach 258 but is never used for it).
void build_lengths(FixedTables& t) {
  uint32_t base = MIN_MATCH;
  for (int i = 0; i < LENGTH_CODES - 1; ++i) {
    const uint32_t symbol = 257 + i;
    const uint32_t extra = i < 8 ? 0 : static_cast<uint32_t>(i / 4 - 1);
    const BitCode code = t.litlen[symbol];
    for (uint32_t v = 0; v < (1u << extra) && base + v < MAX_MATCH; ++v) {
      t.match_length[base + v] = {code.bits | (v << code.length), code.length + extra};
      t.length_symbol[base + v] = static_cast<uint16_t>(symbol);
    }
    base += 1u << extra;
  }
  t.match_length[MAX_MATCH] = t.litlen[285];
  t.length_symbol[MAX_MATCH] = 285;
}

// Distance codes (RFC 1951, 3.2.5): codes 0..3 are the distances 1..4 with
// no extra bits; from code 4 on, every pair of codes has one more extra bit
// than the pair before (1 to 13), each code covering 2^extra distances. With
// fixed codes every distance code is its own 5-bit value.
void build_distances(FixedTables& t) {
  uint32_t base = 1;
  for (uint32_t code = 0; code < DISTANCE_CODES; ++code) {
    const uint32_t extra = code < 4 ? 0 : code / 2 - 1;
    t.distance[code] = {reverse_bits(code, DISTANCE_CODE_BITS), extra, base};
    for (uint32_t d = base; d < base + (1u << extra); ++d) {
      const uint32_t index = d <= 256 ? d - 1 : 256 + ((d - 1) >> 7);
      t.distance_code_of[index] = static_cast<uint8_t>(code);
    }
    base += 1u << extra;
  }
}

FixedTables build() {
  FixedTables t;
  build_litlen(t);
  build_lengths(t);
  build_distances(t);
  return t;
}

}  // namespace

const FixedTables& fixed_tables() {
  static const FixedTables tables = build();
  return tables;
}

}  // namespace larkspire::deflate
