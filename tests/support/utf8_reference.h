// A reference UTF-8 checker for test oracles, written straight from the
// syntax of RFC 3629 (section 4) and sharing no code with src/utils/utf8:
//
//   UTF8-1 = %x00-7F
//   UTF8-2 = %xC2-DF UTF8-tail
//   UTF8-3 = %xE0 %xA0-BF UTF8-tail / %xE1-EC 2( UTF8-tail ) /
//            %xED %x80-9F UTF8-tail / %xEE-EF 2( UTF8-tail )
//   UTF8-4 = %xF0 %x90-BF 2( UTF8-tail ) / %xF1-F3 3( UTF8-tail ) /
//            %xF4 %x80-8F 2( UTF8-tail )
//   UTF8-tail = %x80-BF
//
// Each alternative is one row below: a range of lead bytes and the allowed
// range of every following byte. Slow and plain on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::testing {

struct Utf8Form {
  uint8_t lead_low, lead_high;
  size_t length;  // bytes in the sequence, lead included
  struct {
    uint8_t low, high;
  } next[3];  // ranges of bytes 2, 3, 4
};

inline constexpr Utf8Form RFC3629_FORMS[] = {
    {0x00, 0x7F, 1, {}},
    {0xC2, 0xDF, 2, {{0x80, 0xBF}}},
    {0xE0, 0xE0, 3, {{0xA0, 0xBF}, {0x80, 0xBF}}},
    {0xE1, 0xEC, 3, {{0x80, 0xBF}, {0x80, 0xBF}}},
    {0xED, 0xED, 3, {{0x80, 0x9F}, {0x80, 0xBF}}},
    {0xEE, 0xEF, 3, {{0x80, 0xBF}, {0x80, 0xBF}}},
    {0xF0, 0xF0, 4, {{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {0xF1, 0xF3, 4, {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {0xF4, 0xF4, 4, {{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}},
};

// Whether `bytes` is a sequence of UTF8-char, i.e. well-formed UTF-8.
inline bool reference_is_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(bytes[i + k]); };
    const Utf8Form* form = nullptr;
    for (const Utf8Form& f : RFC3629_FORMS) {
      if (byte(0) >= f.lead_low && byte(0) <= f.lead_high) form = &f;
    }
    if (form == nullptr || bytes.size() - i < form->length) return false;
    for (size_t k = 1; k < form->length; ++k) {
      if (byte(k) < form->next[k - 1].low || byte(k) > form->next[k - 1].high) return false;
    }
    i += form->length;
  }
  return true;
}

// Pieces for random texts that test a validator at every bound of the
// grammar: the lowest and the highest sequence of each row (well-formed), and
// near misses: those with one byte moved just outside its range, or cut short
// by one byte. Most near misses are ill-formed; the reference decides.
struct Utf8BoundaryPieces {
  std::vector<std::string> well_formed;
  std::vector<std::string> near_misses;
};

inline Utf8BoundaryPieces utf8_boundary_pieces() {
  Utf8BoundaryPieces pieces;
  for (const Utf8Form& f : RFC3629_FORMS) {
    std::string low(1, static_cast<char>(f.lead_low)), high(1, static_cast<char>(f.lead_high));
    for (size_t k = 1; k < f.length; ++k) {
      low += static_cast<char>(f.next[k - 1].low);
      high += static_cast<char>(f.next[k - 1].high);
    }
    pieces.well_formed.push_back(low);
    pieces.well_formed.push_back(high);
    for (size_t k = 0; k < f.length; ++k) {
      const int below = (k == 0 ? f.lead_low : f.next[k - 1].low) - 1;
      const int above = (k == 0 ? f.lead_high : f.next[k - 1].high) + 1;
      if (below >= 0) pieces.near_misses.push_back(std::string(low).replace(k, 1, 1, char(below)));
      if (above <= 0xFF) {
        pieces.near_misses.push_back(std::string(high).replace(k, 1, 1, char(above)));
      }
    }
    if (f.length > 1) {
      pieces.near_misses.push_back(low.substr(0, f.length - 1));
      pieces.near_misses.push_back(high.substr(0, f.length - 1));
    }
  }
  return pieces;
}

}  // namespace larkspire::testing
