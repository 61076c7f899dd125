#include "lexical_model.h"

#include <cmath>

namespace testmodel {
namespace {

uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// A pseudo-random direction for one feature: coordinates uniform in [-1, 1],
// derived from the feature's text alone, so the model is the same on every
// machine and every run.
void add_feature(std::string_view feature, float weight, std::vector<float>* v) {
  const uint64_t seed = fnv1a64(feature);
  for (int64_t d = 0; d < EMBEDDING_LENGTH; ++d) {
    const uint64_t r = splitmix64(seed ^ (static_cast<uint64_t>(d) * 0xD6E8FEB86659FD93ull));
    const double unit = static_cast<double>(r >> 11) / 9007199254740992.0;  // [0, 1)
    (*v)[d] += weight * static_cast<float>(2.0 * unit - 1.0);
  }
}

void normalise(std::vector<float>* v) {
  double sum = 0;
  for (float x : *v) sum += static_cast<double>(x) * x;
  if (sum <= 0) return;
  const float inv = static_cast<float>(1.0 / std::sqrt(sum));
  for (float& x : *v) x *= inv;
}

}  // namespace

std::vector<float> token_vector(std::string_view piece) {
  // llama.cpp stores the WordPiece vocabulary in SentencePiece style: a
  // piece that starts a word begins with U+2581 ("▁"); continuation pieces
  // (WordPiece's "##ing") have no mark. The mark itself must not become a
  // shared feature, or every word would look alike.
  constexpr std::string_view WORD_START = "\xE2\x96\x81";
  const bool word_start = piece.substr(0, WORD_START.size()) == WORD_START;
  const bool continuation = !word_start;
  const std::string text(word_start ? piece.substr(WORD_START.size()) : piece);

  std::vector<float> whole(EMBEDDING_LENGTH, 0.0f);
  add_feature("w:" + text, 1.0f, &whole);
  normalise(&whole);

  // Character trigrams with word-boundary marks; pieces of one or two
  // characters contribute their single marked form.
  const std::string marked = (continuation ? "" : "<") + text + ">";
  std::vector<float> grams(EMBEDDING_LENGTH, 0.0f);
  if (marked.size() < 3) {
    add_feature("g:" + marked, 1.0f, &grams);
  } else {
    for (size_t i = 0; i + 3 <= marked.size(); ++i) {
      add_feature("g:" + marked.substr(i, 3), 1.0f, &grams);
    }
  }
  normalise(&grams);

  // Equal parts identity and spelling: an exact repeat scores 1, a shared
  // stem about half of that.
  std::vector<float> v(EMBEDDING_LENGTH);
  for (int64_t d = 0; d < EMBEDDING_LENGTH; ++d) v[d] = 0.7071f * whole[d] + 0.7071f * grams[d];
  normalise(&v);
  return v;
}

}  // namespace testmodel
