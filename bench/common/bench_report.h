// What every benchmark shares: its command-line options, paired timing of
// our code beside a reference, and the one line format that bench/run.sh
// collects from all benchmarks into a single table.
//
// Row format, one measurement per line, fields separated by tabs:
//
//   BENCH <what> <unit> <better> <ours> <reference> <reference figure> <goal>
//
// `better` is "higher" (throughput) or "lower" (latency). The ratio shown
// in the table is how many times better ours is: ours / reference when
// higher is better, reference / ours when lower is. `goal` is "ratio>=X",
// "value>=X", "value<=X" or "-" (shown for the horizon only). A benchmark
// prints one row per trial; the table reports medians and the range of the
// per-trial ratios, so each trial must measure ours and the reference back
// to back (the load of a shared machine then disturbs both alike).
#pragma once

#include <time.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace larkspire::bench {

struct Options {
  double seconds = 0.3;    // per timed measurement
  int trials = 5;          // paired measurements per row
  bool rows = false;       // print BENCH rows instead of the human table
  bool only_ours = false;  // skip the references (profiling)
  long iterations = 0;     // > 0: run ours exactly this often, untimed (callgrind)
  std::string filter;      // run only the cases whose name contains this
  std::string rest;        // the first argument that is not an option
};

// --seconds S, --trials N, --rows, --only-ours, --iterations N, --filter TEXT;
// --brief stands for the short settings `make bench` uses (--rows --trials 5
// --seconds 0.1).
inline Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--seconds" && has_value) {
      o.seconds = std::atof(argv[++i]);
    } else if (a == "--trials" && has_value) {
      o.trials = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--iterations" && has_value) {
      o.iterations = std::atol(argv[++i]);
    } else if (a == "--filter" && has_value) {
      o.filter = argv[++i];
    } else if (a == "--rows") {
      o.rows = true;
    } else if (a == "--brief") {
      o.rows = true;
      o.trials = 5;
      o.seconds = 0.1;
    } else if (a == "--only-ours") {
      o.only_ours = true;
    } else if (o.rest.empty()) {
      o.rest = std::string(a);
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      std::exit(2);
    }
  }
  return o;
}

inline bool selected(const Options& o, std::string_view name) {
  return o.filter.empty() || name.find(o.filter) != std::string_view::npos;
}

// Seconds of processor time used by the calling thread. Throughput is
// measured in it rather than in wall time: on a machine shared by many, a
// thread waits for a processor much of the time, and that waiting says
// nothing about the code. (Caches and memory bandwidth are still shared.)
inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Calls per second of processor time of `fn`, calling it until `seconds`
// have been used (at least once). The clock is read between batches that
// grow until they take a hundredth of the time, so reading it costs
// nothing measurable. `fn` returns a value that is summed so the work stays.
template <typename Fn>
double calls_per_second(Fn&& fn, double seconds) {
  size_t calls = 0;
  size_t batch = 1;
  size_t sink = 0;
  const double start = thread_cpu_seconds();
  double elapsed = 0;
  do {
    const double batch_start = thread_cpu_seconds();
    for (size_t i = 0; i < batch; ++i) sink += static_cast<size_t>(fn());
    calls += batch;
    const double now = thread_cpu_seconds();
    elapsed = now - start;
    if (now - batch_start < seconds / 100) batch *= 2;
  } while (elapsed < seconds);
  if (sink == 0x5EED) std::fputs("", stderr);  // keeps `sink` alive
  return static_cast<double>(calls) / elapsed;
}

// One row of the common format (see the top of this file).
inline void print_row(std::string_view what, std::string_view unit, std::string_view better,
                      double ours, std::string_view reference, double reference_figure,
                      std::string_view goal) {
  std::printf("BENCH\t%.*s\t%.*s\t%.*s\t%.6g\t%.*s\t%.6g\t%.*s\n", static_cast<int>(what.size()),
              what.data(), static_cast<int>(unit.size()), unit.data(),
              static_cast<int>(better.size()), better.data(), ours,
              static_cast<int>(reference.size()), reference.data(), reference_figure,
              static_cast<int>(goal.size()), goal.data());
  std::fflush(stdout);
}

}  // namespace larkspire::bench
