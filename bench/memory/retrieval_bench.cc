// Retrieval scan speed: score_memories over every MemoryMeta of one agent,
// for 10k, 100k and 300k entries of 384 values, beside the bound that the
// machine's streaming-read bandwidth puts on any scan that must read every
// embedding once (bytes per vector / bandwidth). 10k embeddings fit in a
// large cache, so that size may pass the bound and carries no goal.
//
// Figures are vectors per second of the thread's processor time; each
// trial measures the bandwidth and then the scan, back to back. Besides the
// kernel the scan uses (the widest the processor runs), the human table
// shows every other kernel the processor runs, and the single
// retrieval_score loop.
//
// Usage: memory_retrieval_bench [--brief | --rows] [--trials N]
//        [--seconds S] [--filter TEXT]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/bench_report.h"
#include "memory/memory_index.h"

using namespace larkspire;
using namespace larkspire::bench;

namespace {

constexpr size_t DIMENSION = 384;
constexpr uint64_t NOW = 1800000000;
constexpr double GOAL_RATIO = 0.6;

// Bytes per processor second of summing a buffer far larger than any
// cache, with independent accumulators so that only the loads limit the
// speed; the best of two passes.
double streaming_read_bandwidth(const std::vector<uint64_t>& buffer) {
  const size_t words = buffer.size();
  double best = 0.0;
  uint64_t sink = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const double start = thread_cpu_seconds();
    asm volatile("" : : : "memory");
    uint64_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0;
    for (size_t i = 0; i + 8 <= words; i += 8) {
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
    // The loop has no effect the compiler must keep before the clock is
    // read again; this forces its result out first.
    asm volatile("" : : "r"(sink) : "memory");
    best = std::max(best,
                    static_cast<double>(words * sizeof(uint64_t)) / (thread_cpu_seconds() - start));
  }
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  std::mt19937 random(12345);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> query(DIMENSION);
  for (float& x : query) x = noise(random);

  // 256 MiB: many times the largest cache.
  std::vector<uint64_t> read_buffer((size_t{256} << 20) / sizeof(uint64_t));
  for (size_t i = 0; i < read_buffer.size(); ++i) read_buffer[i] = i * 0x9E3779B97F4A7C15ull;
  const double bytes_per_vector = DIMENSION * sizeof(float);
  const ScanKernel& widest = widest_scan_kernel();

  if (!options.rows) {
    std::printf("retrieval scan, %zu values per embedding, %d trials of %.2f s processor time\n",
                DIMENSION, options.trials, options.seconds);
    std::printf("%-8s %-10s %12s %12s %8s\n", "entries", "scan", "Mvec/s", "bound Mvec/s",
                "x bound");
  }
  for (const size_t entries : {size_t{10000}, size_t{100000}, size_t{300000}}) {
    const std::string what = "retrieval scan " + std::to_string(entries / 1000) + "k x " +
                             std::to_string(DIMENSION) + " (" + widest.name + ")";
    if (!selected(options, what)) continue;
    const MemoryIndex index = make_index(entries, query, random);
    std::vector<ScoredMemory> scored;
    const auto scan_rate = [&](const ScanKernel& kernel) {
      return static_cast<double>(entries) *
             calls_per_second(
                 [&] {
                   score_memories(index, query, 1, NOW, &scored, kernel);
                   return scored.size();
                 },
                 options.seconds);
    };
    const std::string goal =
        entries >= 100000 ? "ratio>=" + std::to_string(GOAL_RATIO).substr(0, 3) : "-";

    std::vector<double> bounds;
    std::vector<double> ours;
    for (int trial = 0; trial < options.trials; ++trial) {
      const double bound = streaming_read_bandwidth(read_buffer) / bytes_per_vector;
      const double rate = scan_rate(widest);
      bounds.push_back(bound);
      ours.push_back(rate);
      if (options.rows) {
        print_row(what, "Mvec/s", "higher", rate / 1e6, "read bound", bound / 1e6, goal);
      }
    }
    if (options.rows) continue;
    const double bound = median(bounds);
    std::printf("%-8zu %-10s %12.2f %12.2f %8.2f\n", entries, widest.name, median(ours) / 1e6,
                bound / 1e6, median(ours) / bound);
    if (options.only_ours) continue;
    for (const ScanKernel& kernel : scan_kernels().subspan(1)) {
      const double rate = scan_rate(kernel);
      std::printf("%-8zu %-10s %12.2f %12s %8.2f\n", entries, kernel.name, rate / 1e6, "",
                  rate / bound);
    }
    size_t single_candidates = 0;
    const double single =
        static_cast<double>(entries) * calls_per_second(
                                           [&] {
                                             single_candidates = 0;
                                             for (const MemoryMeta& meta : index.entries()) {
                                               if (retrieval_score(meta, query, 1, NOW)) {
                                                 ++single_candidates;
                                               }
                                             }
                                             return single_candidates;
                                           },
                                           options.seconds);
    if (single_candidates != scored.size()) std::printf("candidate counts differ!\n");
    std::printf("%-8zu %-10s %12.2f %12s %8.2f\n", entries, "single", single / 1e6, "",
                single / bound);
  }
  return 0;
}
