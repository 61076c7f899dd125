#include "utils/utf8.h"

#include <cstdint>
#include <cstring>

namespace larkspire {
namespace {

// Length of the well-formed sequence that starts with `p[0]` (one of
// `available` bytes), or 0 when it is ill-formed. When 0, `*subpart`
// receives the length of the maximal subpart to replace: the longest prefix
// that could still begin a well-formed sequence (at least one byte).
inline size_t sequence_length(const uint8_t* p, size_t available, size_t* subpart) {
  const uint8_t lead = p[0];
  *subpart = 1;
  if (lead < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong three-byte forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;  // no overlong four-byte forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;  // C0, C1, F5..FF and stray continuation bytes
  }
  // Later bytes are continuation bytes, 80..BF.
  if (available < 2 || p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < need; ++k) {
    *subpart = k;
    if (available <= k || (p[k] & 0xC0) != 0x80) return 0;
  }
  return need;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t size = bytes.size();
  size_t i = 0, subpart;
  while (i < size) {
    // ASCII runs dominate real text: pass over them 16 bytes at a time, then
    // byte by byte up to the next sequence.
    for (uint64_t words[2]; size - i >= sizeof words; i += sizeof words) {
      std::memcpy(words, p + i, sizeof words);
      if ((words[0] | words[1]) & 0x8080808080808080u) break;
    }
    while (i < size && p[i] < 0x80) ++i;
    while (i < size && p[i] >= 0x80) {
      const size_t n = sequence_length(p + i, size - i, &subpart);
      if (n == 0) return false;
      i += n;
    }
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0, subpart;
  while (i < bytes.size()) {
    const size_t n = sequence_length(p + i, bytes.size() - i, &subpart);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      i += subpart;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of a well-formed sequence of `n` bytes at `p`.
uint32_t decode(const unsigned char* p, size_t n) {
  if (n == 1) return p[0];
  if (n == 2) return (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
  if (n == 3) return (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
  return (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
}

// Length of the white-space character starting at `i`, or 0. Ill-formed
// sequences are never white space, overlong forms of a space included.
size_t white_space_at(std::string_view text, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  size_t subpart;
  const size_t n = sequence_length(p, text.size() - i, &subpart);
  return n != 0 && is_white_space(decode(p, n)) ? n : 0;
}

// Length of the white-space character that ends at `end` (exclusive), or 0.
size_t white_space_before(std::string_view text, size_t end) {
  size_t start = end;
  // Back over at most three continuation bytes to the lead byte.
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  if (start == end) return 0;
  const size_t n = white_space_at(text, start);
  return n == end - start ? n : 0;
}

}  // namespace

std::string_view trim_leading_whitespace(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = white_space_at(text, i);
    if (n == 0) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_trailing_whitespace(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(0, end);
}

std::string_view trim_whitespace(std::string_view text) {
  return trim_trailing_whitespace(trim_leading_whitespace(text));
}

std::vector<std::string_view> split_at_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  size_t word_start = 0;
  while (i < text.size()) {
    // A continuation byte never begins a white-space character, so stepping
    // one byte at a time outside white space cannot split a character.
    const size_t n = white_space_at(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (i > word_start) words.push_back(text.substr(word_start, i - word_start));
    i += n;
    word_start = i;
  }
  if (i > word_start) words.push_back(text.substr(word_start, i - word_start));
  return words;
}

}  // namespace larkspire
