// ASCII letter case for protocol tokens, header names and keywords that are
// matched without regard to case. Only A-Z and a-z are folded; every other
// byte (UTF-8 sequences included) is compared as it is.
#pragma once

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

}  // namespace larkspire
