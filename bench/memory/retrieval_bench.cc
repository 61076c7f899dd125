// Retrieval scan speed: retrieval_score over every MemoryMeta of one agent,
// for 10k, 100k and 300k entries of 384 values, next to the bound that the
// machine's streaming-read bandwidth puts on any scan that must read every
// embedding once (bytes per vector / bandwidth).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "memory/memory_index.h"

using namespace larkspire;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t DIMENSION = 384;
constexpr uint64_t NOW = 1800000000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of several passes summing a buffer far larger than any cache, with
// independent accumulators so that only the loads limit the speed.
double streaming_read_bandwidth() {
  const size_t words = (size_t{1} << 30) / sizeof(uint64_t);  // 1 GiB
  std::vector<uint64_t> buffer(words);
  for (size_t i = 0; i < words; ++i) buffer[i] = i * 0x9E3779B97F4A7C15ull;
  double best = 0.0;
  uint64_t sink = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const Clock::time_point start = Clock::now();
    uint64_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0;
    for (size_t i = 0; i < words; i += 8) {
      a += buffer[i];
      b += buffer[i + 1];
      c += buffer[i + 2];
      d += buffer[i + 3];
      e += buffer[i + 4];
      f += buffer[i + 5];
      g += buffer[i + 6];
      h += buffer[i + 7];
    }
    sink += a + b + c + d + e + f + g + h;
    best = std::max(best, static_cast<double>(words * sizeof(uint64_t)) / seconds_since(start));
  }
  if (sink == 42) std::puts("");  // keeps the sums alive
  return best;
}

MemoryIndex make_index(size_t entries, const std::vector<float>& query, std::mt19937& random) {
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  MemoryIndex index;
  for (size_t i = 0; i < entries; ++i) {
    MemoryMeta m;
    m.id = i + 1;
    m.agent_id = 1;
    m.tier = 1;
    m.certainty = unit(random);
    m.familiarity = unit(random);
    m.self_relevance = unit(random);
    m.arousal = static_cast<uint8_t>(i);
    m.occurred_at = NOW - static_cast<uint64_t>(unit(random) * 1000) * 86400;
    // About a third lie close enough to the query to pass the cosine test.
    const float closeness = unit(random) * 2.5f;
    m.embedding.resize(DIMENSION);
    for (size_t k = 0; k < DIMENSION; ++k) m.embedding[k] = query[k] * closeness + noise(random);
    index.upsert(std::move(m));
  }
  return index;
}

// Vectors per second of `scan`, repeated until at least half a second.
template <typename Scan>
double vectors_per_second(size_t entries, Scan scan) {
  scan();  // warm up
  size_t rounds = 0;
  const Clock::time_point start = Clock::now();
  double elapsed = 0.0;
  do {
    scan();
    ++rounds;
    elapsed = seconds_since(start);
  } while (elapsed < 0.5);
  return static_cast<double>(entries * rounds) / elapsed;
}

}  // namespace

int main() {
  std::mt19937 random(12345);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> query(DIMENSION);
  for (float& x : query) x = noise(random);

  const double bandwidth = streaming_read_bandwidth();
  const double bytes_per_vector = DIMENSION * sizeof(float);
  const double bound = bandwidth / bytes_per_vector;
  std::printf("streaming read bandwidth: %.2f GB/s\n", bandwidth / 1e9);
  std::printf("bound: %.0f bytes per vector -> %.2f M vectors/s\n\n", bytes_per_vector,
              bound / 1e6);
  std::printf("%8s %12s %14s %8s %14s %8s\n", "entries", "candidates", "scan Mvec/s", "x bound",
              "single Mvec/s", "x bound");

  for (size_t entries : {size_t{10000}, size_t{100000}, size_t{300000}}) {
    const MemoryIndex index = make_index(entries, query, random);
    std::vector<ScoredMemory> scored;
    const double scan =
        vectors_per_second(entries, [&] { score_memories(index, query, 1, NOW, &scored); });
    const size_t candidates = scored.size();
    size_t single_candidates = 0;
    const double single = vectors_per_second(entries, [&] {
      single_candidates = 0;
      for (const MemoryMeta& meta : index.entries()) {
        if (retrieval_score(meta, query, 1, NOW)) ++single_candidates;
      }
    });
    if (single_candidates != candidates) std::printf("mismatch!\n");
    std::printf("%8zu %12zu %14.2f %8.2f %14.2f %8.2f\n", entries, candidates, scan / 1e6,
                scan / bound, single / 1e6, single / bound);
  }
  return 0;
}
