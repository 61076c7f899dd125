#include "memory/scan_kernels.h"

#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#define LARKSPIRE_X86 1
#include <immintrin.h>
#endif

namespace larkspire {
namespace {

// The products from index `k` on, added lane by lane to sums already run
// up to `k`: how every vector kernel finishes a dimension that is not a
// multiple of its block.
void finish_dots(const float* const* embeddings, const float* query, size_t k, size_t dimension,
                 size_t lanes, float* dot) {
  for (; k < dimension; ++k) {
    const float q = query[k];
    for (size_t j = 0; j < lanes; ++j) dot[j] += q * embeddings[j][k];
  }
}

constexpr size_t PORTABLE_LANES = 8;

// Eight independent sums per step keep the processor busy while each sum
// waits for its previous addition.
void portable_dots(const float* const* embeddings, const float* query, size_t dimension, float* dot,
                   const float* const*) {
  for (size_t j = 0; j < PORTABLE_LANES; ++j) dot[j] = 0.0f;
  finish_dots(embeddings, query, 0, dimension, PORTABLE_LANES, dot);
}

#if LARKSPIRE_X86

constexpr size_t SSE2_LANES = 8;

// Two vectors of four lanes. A 4 x 4 transpose turns four values of four
// embeddings into four vectors of one index each, added in index order.
__attribute__((target("sse2"))) void sse2_dots(const float* const* e, const float* query,
                                               size_t dimension, float* dot, const float* const*) {
  __m128 dot_a = _mm_setzero_ps();
  __m128 dot_b = _mm_setzero_ps();
  size_t k = 0;
  for (; k + 4 <= dimension; k += 4) {
    __m128 a0 = _mm_loadu_ps(e[0] + k), a1 = _mm_loadu_ps(e[1] + k);
    __m128 a2 = _mm_loadu_ps(e[2] + k), a3 = _mm_loadu_ps(e[3] + k);
    __m128 b0 = _mm_loadu_ps(e[4] + k), b1 = _mm_loadu_ps(e[5] + k);
    __m128 b2 = _mm_loadu_ps(e[6] + k), b3 = _mm_loadu_ps(e[7] + k);
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
    _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
    const __m128 a[4] = {a0, a1, a2, a3};
    const __m128 b[4] = {b0, b1, b2, b3};
#pragma GCC unroll 16
    for (size_t i = 0; i < 4; ++i) {
      const __m128 q = _mm_set1_ps(query[k + i]);
      dot_a = _mm_add_ps(dot_a, _mm_mul_ps(q, a[i]));
      dot_b = _mm_add_ps(dot_b, _mm_mul_ps(q, b[i]));
    }
  }
  _mm_storeu_ps(dot, dot_a);
  _mm_storeu_ps(dot + 4, dot_b);
  finish_dots(e, query, k, dimension, SSE2_LANES, dot);
}

// Eight steps of sixteen values ahead: far enough to cover most of memory's
// latency, near enough that what is fetched for sixteen embeddings (8 KiB)
// stays in the first-level cache until it is loaded.
constexpr size_t PREFETCH_VALUES = 16 * 8;

// One cache line of each of LANES embeddings, PREFETCH_VALUES past index
// `k`: in this call's embeddings while that lies inside them, then running
// on into the next call's.
template <size_t LANES>
__attribute__((always_inline)) inline void prefetch_ahead(const float* const* e,
                                                          const float* const* next, size_t k,
                                                          size_t dimension) {
  const size_t ahead = k + PREFETCH_VALUES;
  const float* const* fetched = ahead < dimension ? e : next;
  const size_t at = ahead < dimension ? ahead : ahead - dimension;
  if (at >= dimension) return;
#pragma GCC unroll 16
  for (size_t j = 0; j < LANES; ++j) _mm_prefetch(fetched[j] + at, _MM_HINT_T0);
}

constexpr size_t AVX512_LANES = 16;

// Sixteen lanes. Each step loads sixteen values of each of the sixteen
// embeddings (row j = embedding j) and transposes the 16 x 16 block, so
// that column i holds index k + i of all sixteen; the columns are then
// added in index order.
__attribute__((target("avx512f"))) void avx512_dots(const float* const* e, const float* query,
                                                    size_t dimension, float* dot,
                                                    const float* const* next) {
  __m512 dot_v = _mm512_setzero_ps();
  size_t k = 0;
  for (size_t j = 0; j < 16; ++j) _mm_prefetch(next[j] + dimension - 1, _MM_HINT_T0);
  for (; k + 16 <= dimension; k += 16) {
    prefetch_ahead<16>(e, next, k, dimension);
    __m512 r[16];
#pragma GCC unroll 16
    for (size_t j = 0; j < 16; ++j) r[j] = _mm512_loadu_ps(e[j] + k);
    // Within each 128-bit quarter Q: a[2p] = rows 2p, 2p+1 at indexes
    // 4Q, 4Q+1 interleaved; a[2p+1] the same at 4Q+2, 4Q+3.
    __m512 a[16];
#pragma GCC unroll 16
    for (size_t p = 0; p < 8; ++p) {
      a[2 * p] = _mm512_unpacklo_ps(r[2 * p], r[2 * p + 1]);
      a[2 * p + 1] = _mm512_unpackhi_ps(r[2 * p], r[2 * p + 1]);
    }
    // b[4g + m], quarter Q: rows 4g .. 4g+3 at index 4Q + m.
    __m512 b[16];
#pragma GCC unroll 16
    for (size_t g = 0; g < 4; ++g) {
      const __m512d lo0 = _mm512_castps_pd(a[4 * g]), lo1 = _mm512_castps_pd(a[4 * g + 2]);
      const __m512d hi0 = _mm512_castps_pd(a[4 * g + 1]), hi1 = _mm512_castps_pd(a[4 * g + 3]);
      b[4 * g] = _mm512_castpd_ps(_mm512_unpacklo_pd(lo0, lo1));
      b[4 * g + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(lo0, lo1));
      b[4 * g + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(hi0, hi1));
      b[4 * g + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(hi0, hi1));
    }
    // Gather quarter Q of b[m], b[4+m], b[8+m], b[12+m] into column 4Q + m.
    __m512 column[16];
#pragma GCC unroll 16
    for (size_t m = 0; m < 4; ++m) {
      const __m512 rows0_7_low = _mm512_shuffle_f32x4(b[m], b[4 + m], 0x44);
      const __m512 rows0_7_high = _mm512_shuffle_f32x4(b[m], b[4 + m], 0xEE);
      const __m512 rows8_15_low = _mm512_shuffle_f32x4(b[8 + m], b[12 + m], 0x44);
      const __m512 rows8_15_high = _mm512_shuffle_f32x4(b[8 + m], b[12 + m], 0xEE);
      column[m] = _mm512_shuffle_f32x4(rows0_7_low, rows8_15_low, 0x88);
      column[4 + m] = _mm512_shuffle_f32x4(rows0_7_low, rows8_15_low, 0xDD);
      column[8 + m] = _mm512_shuffle_f32x4(rows0_7_high, rows8_15_high, 0x88);
      column[12 + m] = _mm512_shuffle_f32x4(rows0_7_high, rows8_15_high, 0xDD);
    }
#pragma GCC unroll 16
    for (size_t i = 0; i < 16; ++i) {
      const __m512 q = _mm512_set1_ps(query[k + i]);
      dot_v = _mm512_add_ps(dot_v, _mm512_mul_ps(q, column[i]));
    }
  }
  _mm512_storeu_ps(dot, dot_v);
  finish_dots(e, query, k, dimension, AVX512_LANES, dot);
}

constexpr size_t AVX2_LANES = 8;

// Eight lanes, for processors without AVX-512: each step transposes an 8 x 8
// block (row j = eight values of embedding j) into eight columns of one
// index each, added in index order. Prefetching as in the AVX-512 kernel.
__attribute__((target("avx2"))) void avx2_dots(const float* const* e, const float* query,
                                               size_t dimension, float* dot,
                                               const float* const* next) {
  __m256 dot_v = _mm256_setzero_ps();
  size_t k = 0;
  for (size_t j = 0; j < 8; ++j) _mm_prefetch(next[j] + dimension - 1, _MM_HINT_T0);
  for (; k + 8 <= dimension; k += 8) {
    if (k % 16 == 0) prefetch_ahead<8>(e, next, k, dimension);
    __m256 r[8];
#pragma GCC unroll 8
    for (size_t j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(e[j] + k);
    // Per 128-bit half H: t[2p] = rows 2p, 2p+1 at 4H, 4H+1 interleaved,
    // t[2p+1] the same at 4H+2, 4H+3.
    __m256 t[8];
#pragma GCC unroll 8
    for (size_t p = 0; p < 4; ++p) {
      t[2 * p] = _mm256_unpacklo_ps(r[2 * p], r[2 * p + 1]);
      t[2 * p + 1] = _mm256_unpackhi_ps(r[2 * p], r[2 * p + 1]);
    }
    // u[4g + m], half H: rows 4g .. 4g+3 at index 4H + m.
    __m256 u[8];
#pragma GCC unroll 8
    for (size_t g = 0; g < 2; ++g) {
      u[4 * g] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
      u[4 * g + 1] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
      u[4 * g + 2] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
      u[4 * g + 3] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
    }
    __m256 column[8];
#pragma GCC unroll 8
    for (size_t m = 0; m < 4; ++m) {
      column[m] = _mm256_permute2f128_ps(u[m], u[4 + m], 0x20);
      column[4 + m] = _mm256_permute2f128_ps(u[m], u[4 + m], 0x31);
    }
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) {
      dot_v = _mm256_add_ps(dot_v, _mm256_mul_ps(_mm256_set1_ps(query[k + i]), column[i]));
    }
  }
  _mm256_storeu_ps(dot, dot_v);
  finish_dots(e, query, k, dimension, AVX2_LANES, dot);
}

#endif  // LARKSPIRE_X86

std::vector<ScanKernel> detect_kernels() {
  std::vector<ScanKernel> kernels;
#if LARKSPIRE_X86
  __builtin_cpu_init();
  // The checks include the operating system's support for the registers.
  if (__builtin_cpu_supports("avx512f")) kernels.push_back({"avx512", AVX512_LANES, avx512_dots});
  if (__builtin_cpu_supports("avx2")) kernels.push_back({"avx2", AVX2_LANES, avx2_dots});
  if (__builtin_cpu_supports("sse2")) kernels.push_back({"sse2", SSE2_LANES, sse2_dots});
#endif
  kernels.push_back({"portable", PORTABLE_LANES, portable_dots});
  return kernels;
}

}  // namespace

std::span<const ScanKernel> scan_kernels() {
  static const std::vector<ScanKernel> kernels = detect_kernels();
  return kernels;
}

}  // namespace larkspire
