// ASCII letter case for protocol tokens, header names and keywords that are
// matched without regard to case. Only A-Z and a-z are folded; every other
// byte (UTF-8 sequences included) is compared as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspire {

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered;
}

inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// One or more decimal digits and nothing else, no larger than `max`.
inline std::optional<uint64_t> parse_decimal_digits(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// An optional leading "+", then decimal digits no larger than `max`: the
// unsigned numbers of header values and the configuration file.
inline std::optional<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_decimal_digits(text, max);
}

// An optional leading "+", then one or more hexadecimal digits of either
// case whose value fits 64 bits: chunk sizes and the thread ids in dialog
// file names.
inline std::optional<uint64_t> parse_unsigned_hex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (value > (UINT64_MAX >> 4)) return std::nullopt;  // would overflow
    value = value << 4 | digit;
  }
  return value;
}

}  // namespace larkspire
