// What the fuzz targets share: a check that ends the run with a message (the
// sanitizers and libFuzzer then report the input), and a source of piece
// sizes drawn from the input itself, so that a finding replays exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition, ...)                                                       \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::fprintf(stderr, "" __VA_ARGS__);                                              \
      std::fprintf(stderr, "\n");                                                        \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace larkspire::fuzz {

// Splits a text into pieces of 1..max_piece bytes, sizes drawn from a seed
// (a linear congruential sequence: cheap, and the same for the same seed).
class Pieces {
 public:
  Pieces(uint32_t seed, size_t max_piece) : state_(seed | 1u), max_piece_(max_piece) {}

  size_t next_size() {
    state_ = state_ * 1664525u + 1013904223u;
    return 1 + (state_ >> 8) % max_piece_;
  }

 private:
  uint32_t state_;
  size_t max_piece_;
};

inline std::string hex_dump(std::string_view bytes, size_t max = 64) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    out.push_back(digits[static_cast<uint8_t>(bytes[i]) >> 4]);
    out.push_back(digits[static_cast<uint8_t>(bytes[i]) & 15]);
  }
  if (bytes.size() > max) out += "...";
  return out;
}

}  // namespace larkspire::fuzz
