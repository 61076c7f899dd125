// The inner loop of the retrieval scan: the dot products of one query with
// many embeddings, one embedding per vector lane.
//
// Every lane computes its sum exactly as the single retrieval score does:
// from 0, in index order, one product rounded and then one addition rounded
// per step (no fused multiply-add). Lanes never mix, so the sums are
// bit for bit those of the plain loop whatever the kernel; only the number
// of embeddings served at once differs.
//
// The kernels are chosen when the process runs, from what the processor and
// the operating system support, so that one binary runs everywhere and uses
// the widest vectors it finds.
#pragma once

#include <cstddef>
#include <span>

namespace larkspire {

// The most embeddings any kernel takes in one call.
constexpr size_t MAX_SCAN_LANES = 16;

struct ScanKernel {
  const char* name;
  // Embeddings per call.
  size_t lanes;
  // For j < lanes: dot[j] = the sum of query[k] * embeddings[j][k], k from
  // 0 to dimension - 1.
  // Each embeddings[j] has `dimension` readable values; the pointers need
  // not be distinct or aligned. `next` holds `lanes` embeddings of the same
  // size that the next call will read: a kernel may fetch them into the
  // cache meanwhile (a scan's time is mostly spent waiting for memory).
  void (*dots)(const float* const* embeddings, const float* query, size_t dimension, float* dot,
               const float* const* next);
};

// The kernels this processor can run, widest first; never empty (the last
// one is plain C++).
std::span<const ScanKernel> scan_kernels();

// The first of scan_kernels(): the one the scan uses.
inline const ScanKernel& widest_scan_kernel() {
  return scan_kernels().front();
}

}  // namespace larkspire
