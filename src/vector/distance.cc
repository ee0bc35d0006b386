/*
 * Computes cosine, squared L2, dot and L1 measures over float spans, for one pair or for one query
 * against many vectors, and lower bounds on cosine distances from half-precision copies. The
 * dispatching entry points ask use_kernels(), which caches one processor check in g_path, and then
 * run AVX2+FMA code or scalar loops. The full-precision kernels share one summation order: eight
 * lanes of fused steps, lanes added left to right, then a separately rounded tail, so batched
 * distances carry the same bits as single ones. Cosine results end in cosine_from_roots or its
 * eight-lane twin finish8. For the bounds, unit_halves must first make each copy and its slack,
 * which cosine_lower_bounds then reads; its sums need not keep the shared order.
 */
#include "vector/distance.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace morvane::vector {
namespace {

// Needs both halves of the answer: CPUID must report the instructions, and the OS must have
// enabled the wide registers. A CPUID leaf the processor does not have counts as no support.
bool detect_avx2_fma() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool fma = (c >> 12) & 1;
  const bool xsave = (c >> 26) & 1;
  const bool osxsave = (c >> 27) & 1;
  // This test has to come before xgetbv, which raises an invalid-opcode fault when the OS has not
  // set OSXSAVE.
  if (!fma || !xsave || !osxsave) return false;
  unsigned xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 0x6) != 0x6) return false;  // SSE and AVX state enabled
  // AVX2 is reported in leaf 7, subleaf 0, which older processors lack; the call then returns 0
  // instead of filling the registers.
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b >> 5) & 1;
}

// -1 unknown, 0 portable, 1 kernels.
std::atomic<int> g_path{-1};

// Threads that arrive together at the first call may each run the detection, but they store the
// same value. Relaxed order is enough because no other data is published through g_path.
inline bool use_kernels() {
  int p = g_path.load(std::memory_order_relaxed);
  if (p < 0) [[unlikely]] {
    p = detect_avx2_fma() ? 1 : 0;
    g_path.store(p, std::memory_order_relaxed);
  }
  return p == 1;
}

inline size_t common_len(std::span<const float> a, std::span<const float> b) { return std::min(a.size(), b.size()); }

// Shared by both paths.
inline float cosine_finish(float dot, float norm_a, float norm_b) {
  // Each root is taken before multiplying, so large norms do not overflow: squared norms of 1e20
  // and 1e20 would multiply to 1e40, beyond float, while their roots multiply to 1e20. It also
  // makes this agree bit for bit with callers that keep roots.
  return cosine_from_roots(dot, std::sqrt(norm_a), std::sqrt(norm_b));
}

// The strict left-to-right order is part of the result, since float addition is not associative.
// lane_sums8 adds in the same order, and a pairwise or horizontal add here would make single and
// batched distances differ in their last bits.
inline float lane_sum(const float lanes[8]) {
  float s = lanes[0];
  for (int j = 1; j < 8; ++j) s = s + lanes[j];
  return s;
}

// ---- AVX2+FMA kernels -------------------------------------------------

__attribute__((target("avx2,fma"), always_inline)) inline float hsum_lanes(__m256 acc) {
  // _mm256_store_ps faults on an address that is not a multiple of 32, hence the alignment.
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  return lane_sum(lanes);
}

// Blocks of 32, then of 8, then single elements: n = 45 takes one round of 32, one of 8 and a tail
// of 5. It is kept as an inlined body so that cosine_in_order_kernel can use it in its loop
// without a call per vector.
__attribute__((target("avx2,fma"), always_inline)) inline float dot_body(const float* a, const float* b, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // All four steps feed the same accumulator in turn, so the unrolling changes only the loop
    // overhead and not the result. Separate accumulators would round differently from the
    // eight-element loop below and from cosine8_kernel.
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc);
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc);
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc);
  }
  for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  float s = hsum_lanes(acc);
  for (; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

__attribute__((target("avx2,fma"))) float dot_kernel(const float* a, const float* b, size_t n) { return dot_body(a, b, n); }

// The attribute enables these instructions for single functions, so the rest of the code can run
// on processors without them. Such a function may be called only after use_kernels() has returned
// true; otherwise it can stop on an illegal instruction.
#define MORVANE_KERNEL __attribute__((target("avx2,fma")))
#define MORVANE_KERNEL_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

// The difference is rounded once, then squared and added in a single fused rounding;
// blocked_scalar<Quantity::L2> repeats exactly these two roundings per lane.
MORVANE_KERNEL_INLINE void l2_step(const float* a, const float* b, __m256& acc) {
  __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
  acc = _mm256_fmadd_ps(d, d, acc);
}

// Walks the blocks as dot_body does, with the squared difference in place of the product.
MORVANE_KERNEL float l2_kernel(const float* a, const float* b, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    l2_step(a + i, b + i, acc);
    l2_step(a + i + 8, b + i + 8, acc);
    l2_step(a + i + 16, b + i + 16, acc);
    l2_step(a + i + 24, b + i + 24, acc);
  }
  for (; i + 8 <= n; i += 8) l2_step(a + i, b + i, acc);
  float s = hsum_lanes(acc);
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    s = s + d * d;
  }
  return s;
}

MORVANE_KERNEL_INLINE void cosine_step(const float* a, const float* b, __m256& dot, __m256& na, __m256& nb) {
  __m256 va = _mm256_loadu_ps(a);
  __m256 vb = _mm256_loadu_ps(b);
  dot = _mm256_fmadd_ps(va, vb, dot);
  na = _mm256_fmadd_ps(va, va, na);
  nb = _mm256_fmadd_ps(vb, vb, nb);
}

// Keeps three sums in one pass over the data. Each follows dot_body's order on its own, which is
// why cosine_squared_norm and cosine_dot can recompute them separately with dot_kernel and get the
// same bits. With n = 0 the sums are all 0 and the finish returns 1.
MORVANE_KERNEL float cosine_kernel(const float* a, const float* b, size_t n) {
  __m256 dot = _mm256_setzero_ps();
  __m256 na = _mm256_setzero_ps();
  __m256 nb = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    cosine_step(a + i, b + i, dot, na, nb);
    cosine_step(a + i + 8, b + i + 8, dot, na, nb);
    cosine_step(a + i + 16, b + i + 16, dot, na, nb);
    cosine_step(a + i + 24, b + i + 24, dot, na, nb);
  }
  for (; i + 8 <= n; i += 8) cosine_step(a + i, b + i, dot, na, nb);
  float d = hsum_lanes(dot);
  float sa = hsum_lanes(na);
  float sb = hsum_lanes(nb);
  for (; i < n; ++i) {
    d = d + a[i] * b[i];
    sa = sa + a[i] * a[i];
    sb = sb + b[i] * b[i];
  }
  return cosine_finish(d, sa, sb);
}

MORVANE_KERNEL_INLINE void dot_norm_step(const float* a, const float* b, __m256& dot, __m256& nb) {
  __m256 va = _mm256_loadu_ps(a);
  __m256 vb = _mm256_loadu_ps(b);
  dot = _mm256_fmadd_ps(va, vb, dot);
  nb = _mm256_fmadd_ps(vb, vb, nb);
}

// The D and B accumulators of cosine_kernel alone.
MORVANE_KERNEL float dot_norm_kernel(const float* a, const float* b, size_t n, float& norm_b) {
  __m256 dot = _mm256_setzero_ps();
  __m256 nb = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    dot_norm_step(a + i, b + i, dot, nb);
    dot_norm_step(a + i + 8, b + i + 8, dot, nb);
    dot_norm_step(a + i + 16, b + i + 16, dot, nb);
    dot_norm_step(a + i + 24, b + i + 24, dot, nb);
  }
  for (; i + 8 <= n; i += 8) dot_norm_step(a + i, b + i, dot, nb);
  float d = hsum_lanes(dot);
  float sb = hsum_lanes(nb);
  for (; i < n; ++i) {
    d = d + a[i] * b[i];
    sb = sb + b[i] * b[i];
  }
  // The squared norm covers only the n elements that were read, so it is b's full norm only when b
  // is no longer than n.
  norm_b = sb;
  return d;
}

// ---- Eight sums at once ----------------------------------------------------
//
// Transposing eight accumulators puts lane k of each into vector k; adding
// those vectors in order k = 0 … 7 gives every accumulator's lane sum in the
// kernel's left-to-right order, with eight additions instead of 56.

MORVANE_KERNEL_INLINE __m256 lane_sums8(__m256 r0, __m256 r1, __m256 r2, __m256 r3, __m256 r4, __m256 r5, __m256 r6,
                                        __m256 r7) {
  // Interleaves pairs of rows within each 128-bit half: t0 becomes r0[0] r1[0] r0[1] r1[1], then
  // r0[4] r1[4] r0[5] r1[5]; t1 holds lanes 2, 3, 6 and 7 likewise.
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
  const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  // Mask 0x44 joins the lower two floats of each half and 0xEE the upper two, so u0 is lane 0 of
  // r0 to r3 followed by their lane 4, and u1 has their lanes 1 and 5.
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  // Vector k holds lane k of r0 … r7.
  const __m256 v0 = _mm256_permute2f128_ps(u0, u4, 0x20), v1 = _mm256_permute2f128_ps(u1, u5, 0x20);
  const __m256 v2 = _mm256_permute2f128_ps(u2, u6, 0x20), v3 = _mm256_permute2f128_ps(u3, u7, 0x20);
  // Selector 0x20 above joined the low halves, giving lanes 0 to 3; 0x31 joins the high halves of
  // the same inputs, giving lanes 4 to 7.
  const __m256 v4 = _mm256_permute2f128_ps(u0, u4, 0x31), v5 = _mm256_permute2f128_ps(u1, u5, 0x31);
  const __m256 v6 = _mm256_permute2f128_ps(u2, u6, 0x31), v7 = _mm256_permute2f128_ps(u3, u7, 0x31);
  // These additions must stay a chain from v0 to v7 to match lane_sum; adding them as a tree would
  // be shorter in latency but would round differently.
  __m256 s = _mm256_add_ps(v0, v1);
  s = _mm256_add_ps(s, v2);
  s = _mm256_add_ps(s, v3);
  s = _mm256_add_ps(s, v4);
  s = _mm256_add_ps(s, v5);
  s = _mm256_add_ps(s, v6);
  return _mm256_add_ps(s, v7);
}

// cosine_from_roots on eight lanes; IEEE operations round the same in SIMD.
MORVANE_KERNEL_INLINE __m256 finish8(__m256 dot, __m256 root_a, __m256 root_b) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  __m256 c = _mm256_div_ps(dot, _mm256_mul_ps(root_a, root_b));
  c = _mm256_max_ps(c, _mm256_set1_ps(-1.0f));  // c > -1 ? c : -1, so NaN gives -1
  c = _mm256_min_ps(c, one);                    // c < 1 ? c : 1
  const __m256 r = _mm256_sub_ps(one, c);
  // A zero root makes the quotient NaN or infinite, so those lanes are overwritten with 1 at the
  // end, in place of the scalar code's early return. The ordered comparison is false for a NaN
  // root, as == is there.
  const __m256 zero_norm = _mm256_or_ps(_mm256_cmp_ps(root_a, zero, _CMP_EQ_OQ), _mm256_cmp_ps(root_b, zero, _CMP_EQ_OQ));
  return _mm256_blendv_ps(r, one, zero_norm);
}

// Cosine distances of a to eight vectors of the same length, given roots.
MORVANE_KERNEL void cosine8_kernel(const float* a, float root_a, const float* const* b, const float* roots_b, size_t n,
                                   float* out) {
  // Keeps one accumulator per vector and loads each block of a once for all eight. Since every
  // accumulator sees its own vector's blocks in index order, its lanes equal those dot_body would
  // build for that pair. All eight vectors must have at least n elements.
  const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3], *b4 = b[4], *b5 = b[5], *b6 = b[6], *b7 = b[7];
  __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0, acc4 = acc0, acc5 = acc0, acc6 = acc0,
         acc7 = acc0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 va = _mm256_loadu_ps(a + i);
    acc0 = _mm256_fmadd_ps(va, _mm256_loadu_ps(b0 + i), acc0);
    acc1 = _mm256_fmadd_ps(va, _mm256_loadu_ps(b1 + i), acc1);
    acc2 = _mm256_fmadd_ps(va, _mm256_loadu_ps(b2 + i), acc2);
    acc3 = _mm256_fmadd_ps(va, _mm256_loadu_ps(b3 + i), acc3);
    acc4 = _mm256_fmadd_ps(va, _mm256_loadu_ps(b4 + i), acc4);
    acc5 = _mm256_fmadd_ps(va, _mm256_loadu_ps(b5 + i), acc5);
    acc6 = _mm256_fmadd_ps(va, _mm256_loadu_ps(b6 + i), acc6);
    acc7 = _mm256_fmadd_ps(va, _mm256_loadu_ps(b7 + i), acc7);
  }
  __m256 s = lane_sums8(acc0, acc1, acc2, acc3, acc4, acc5, acc6, acc7);
  // Each lane of s is now one vector's running sum, so the tail advances all eight by one element
  // at a time, with the product and the sum rounded separately as in dot_body.
  for (; i < n; ++i) {
    const __m256 vb = _mm256_setr_ps(b0[i], b1[i], b2[i], b3[i], b4[i], b5[i], b6[i], b7[i]);
    s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(a[i]), vb));
  }
  _mm256_storeu_ps(out, finish8(s, _mm256_set1_ps(root_a), _mm256_loadu_ps(roots_b)));
}

// cosine8_kernel for four vectors: the same lanes and order, half the work.
MORVANE_KERNEL void cosine4_kernel(const float* a, float root_a, const float* const* b, const float* roots_b, size_t n,
                                   float* out) {
  const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  const __m256 zero = acc0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 va = _mm256_loadu_ps(a + i);
    acc0 = _mm256_fmadd_ps(va, _mm256_loadu_ps(b0 + i), acc0);
    acc1 = _mm256_fmadd_ps(va, _mm256_loadu_ps(b1 + i), acc1);
    acc2 = _mm256_fmadd_ps(va, _mm256_loadu_ps(b2 + i), acc2);
    acc3 = _mm256_fmadd_ps(va, _mm256_loadu_ps(b3 + i), acc3);
  }
  // Zero accumulators fill the four unused rows of the transpose; their sums land in lanes 4 to 7,
  // which are never stored.
  __m256 s = lane_sums8(acc0, acc1, acc2, acc3, zero, zero, zero, zero);
  for (; i < n; ++i) {
    const __m256 vb = _mm256_setr_ps(b0[i], b1[i], b2[i], b3[i], 0, 0, 0, 0);
    s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(a[i]), vb));
  }
  const __m128 rb = _mm_loadu_ps(roots_b);
  // The cast leaves the upper four roots undefined, so finish8 computes meaningless values there.
  // Only the lower four lanes are written out, and the caller's roots_b and out need just four
  // floats.
  const __m256 r = finish8(s, _mm256_set1_ps(root_a), _mm256_castps128_ps256(rb));
  _mm_storeu_ps(out, _mm256_castps256_ps128(r));
}

// Cosine distances of a to four vectors of its length, and their roots.
MORVANE_KERNEL void cosine_roots4_kernel(const float* a, float root_a, const float* const* b, size_t n, float* dist,
                                         float* roots_b) {
  // Four vectors need eight accumulators, a dot and a squared norm for each, which exactly fills
  // one lane_sums8 call. Each follows the same order as in dot_norm_kernel, so distances and roots
  // match the one-at-a-time path.
  const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  __m256 d0 = _mm256_setzero_ps(), d1 = d0, d2 = d0, d3 = d0, nb0 = d0, nb1 = d0, nb2 = d0, nb3 = d0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 va = _mm256_loadu_ps(a + i);
    const __m256 v0 = _mm256_loadu_ps(b0 + i), v1 = _mm256_loadu_ps(b1 + i);
    const __m256 v2 = _mm256_loadu_ps(b2 + i), v3 = _mm256_loadu_ps(b3 + i);
    d0 = _mm256_fmadd_ps(va, v0, d0);
    nb0 = _mm256_fmadd_ps(v0, v0, nb0);
    d1 = _mm256_fmadd_ps(va, v1, d1);
    nb1 = _mm256_fmadd_ps(v1, v1, nb1);
    d2 = _mm256_fmadd_ps(va, v2, d2);
    nb2 = _mm256_fmadd_ps(v2, v2, nb2);
    d3 = _mm256_fmadd_ps(va, v3, d3);
    nb3 = _mm256_fmadd_ps(v3, v3, nb3);
  }
  // Lanes 0-3: the four dots; lanes 4-7: the four squared norms.
  __m256 s = lane_sums8(d0, d1, d2, d3, nb0, nb1, nb2, nb3);
  for (; i < n; ++i) {
    const __m256 vb = _mm256_setr_ps(b0[i], b1[i], b2[i], b3[i], b0[i], b1[i], b2[i], b3[i]);
    // The multiplier is a[i] in the dot lanes and the vector's own element in the norm lanes, so a
    // single multiply and add advances both kinds of sum.
    const __m256 m = _mm256_setr_ps(a[i], a[i], a[i], a[i], b0[i], b1[i], b2[i], b3[i]);
    s = _mm256_add_ps(s, _mm256_mul_ps(m, vb));
  }
  const __m128 dots = _mm256_castps256_ps128(s);
  // The square root is correctly rounded by IEEE rules, so these roots equal std::sqrt of the same
  // squared norms.
  const __m128 roots = _mm_sqrt_ps(_mm256_extractf128_ps(s, 1));
  const __m256 r = finish8(_mm256_castps128_ps256(dots), _mm256_set1_ps(root_a), _mm256_castps128_ps256(roots));
  _mm_storeu_ps(dist, _mm256_castps256_ps128(r));
  _mm_storeu_ps(roots_b, roots);
}

// ---- The kernels' order in scalar code, for processors without AVX2 -----

enum class Quantity { Dot, L2 };

// Reproduces the vector kernel lane by lane: element i + j goes to lane j, so element 11 lands in
// lane 3 during the second block. std::fma rounds once, as the vector instruction does; a plain
// multiply and add in its place would change the last bits.
template <Quantity Q>
float blocked_scalar(const float* a, const float* b, size_t n) {
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) {
      if constexpr (Q == Quantity::Dot) {
        lanes[j] = std::fma(a[i + j], b[i + j], lanes[j]);
      } else {
        float d = a[i + j] - b[i + j];
        lanes[j] = std::fma(d, d, lanes[j]);
      }
    }
  }
  float s = lane_sum(lanes);
  for (; i < n; ++i) {
    if constexpr (Q == Quantity::Dot) {
      s = s + a[i] * b[i];
    } else {
      float d = a[i] - b[i];
      s = s + d * d;
    }
  }
  return s;
}

// The scalar counterpart of cosine_kernel, with one array of eight lanes for each of its three
// sums.
float cosine_blocked_scalar(const float* a, const float* b, size_t n) {
  float ld[8] = {0, 0, 0, 0, 0, 0, 0, 0}, la[8] = {0, 0, 0, 0, 0, 0, 0, 0}, lb[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) {
      ld[j] = std::fma(a[i + j], b[i + j], ld[j]);
      la[j] = std::fma(a[i + j], a[i + j], la[j]);
      lb[j] = std::fma(b[i + j], b[i + j], lb[j]);
    }
  }
  float d = lane_sum(ld), sa = lane_sum(la), sb = lane_sum(lb);
  for (; i < n; ++i) {
    d = d + a[i] * b[i];
    sa = sa + a[i] * a[i];
    sb = sb + b[i] * b[i];
  }
  return cosine_finish(d, sa, sb);
}

}  // namespace

// Shares g_path with the dispatching functions, so the answer given here is also the path they
// take.
bool has_avx2_fma() { return use_kernels(); }

// ---- Half-precision copies ----------------------------------------------------

namespace {

// Reads only the processor's feature bit. The register state that the conversions need is covered
// by the use_kernels() test that has_half_kernels makes first.
bool detect_f16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && ((c >> 29) & 1);
}

// Roots outside this range are left without a bound: with both roots
// inside, no product of the two sums can overflow, and what underflow
// loses stays far below the margin below.
constexpr float kLeastRoot = 1e-18f, kMostRoot = 1e18f;
// A NaN root fails both comparisons, so it is refused together with zero, negative and infinite
// ones.
bool bounded_root(float r) { return r >= kLeastRoot && r <= kMostRoot; }

// Unit roundoff of single precision.
constexpr double kUnit = 1.0 / (1 << 24);

#define MORVANE_HALF __attribute__((target("avx2,fma,f16c")))

// Scales v to unit length, stores it in half precision, and measures in doubles how far the stored
// copy lies from the scaled vector. That measured distance, slightly enlarged, is the slack.
MORVANE_HALF float unit_halves_kernel(const float* v, size_t n, float root, uint16_t* out) {
  if (!bounded_root(root)) {
    // The output is still filled, so a reader never meets unwritten values. The infinite slack
    // turns the copy's lower bound into minus infinity, which rules nothing out.
    std::fill(out, out + n, uint16_t{0});
    return INFINITY;
  }
  // Multiplying by the inverse is as good as dividing here: the error
  // measured below is the copy's from these x, within 2^-52 of v / root.
  const double inv = 1.0 / root;
  // Sums in four lanes of doubles: their rounding is far inside the
  // slack's allowance.
  const __m256d vinv = _mm256_set1_pd(inv);
  __m256d err4 = _mm256_setzero_pd(), norm4 = err4;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 vv = _mm256_loadu_ps(v + i);
    const __m256d lo = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(vv)), vinv);
    const __m256d hi = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(vv, 1)), vinv);
    // Going from double through float to half rounds twice and may miss the nearest half. That
    // does no harm, because the error is taken from the half actually stored.
    const __m256 xf = _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
    const __m128i h = _mm256_cvtps_ph(xf, _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
    // Converting the stored halves back gives exactly the values the bound kernel will later
    // multiply, so the measured error belongs to them.
    const __m256 back = _mm256_cvtph_ps(h);
    const __m256d dlo = _mm256_sub_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(back)));
    const __m256d dhi = _mm256_sub_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(back, 1)));
    err4 = _mm256_fmadd_pd(dlo, dlo, _mm256_fmadd_pd(dhi, dhi, err4));
    norm4 = _mm256_fmadd_pd(lo, lo, _mm256_fmadd_pd(hi, hi, norm4));
  }
  alignas(32) double e[4], m[4];
  _mm256_store_pd(e, err4);
  _mm256_store_pd(m, norm4);
  double err = (e[0] + e[1]) + (e[2] + e[3]), norm = (m[0] + m[1]) + (m[2] + m[3]);
  for (; i < n; ++i) {
    const double x = v[i] * inv;
    out[i] = _cvtss_sh(static_cast<float>(x), _MM_FROUND_TO_NEAREST_INT);
    const double back = _cvtsh_ss(out[i]);
    err += (x - back) * (x - back);
    norm += x * x;
  }
  // The root must be the vector's own within the rounding of its sum: the
  // bound below counts on |v| / root being 1 within its margin.
  if (!std::isfinite(err) || !(std::fabs(std::sqrt(norm) - 1) <= n * kUnit + 1e-6)) return INFINITY;
  // The slack must never come out too small, so one percent and a tiny constant are added to
  // outweigh the rounding of the sums, the root and the conversion to float.
  return static_cast<float>(std::sqrt(err) * 1.01 + 1e-12);
}

// With s the exact dot product of a and b_j over the roots' product, the
// distance measured from the floats is 1 - s within the rounding of a sum
// of n products (gamma_n = n u / (1 - n u) of the sum of their magnitudes,
// at most |a| |b_j|), of the roots and of the finish; the copy's is 1 - s
// within the copy's slack and the same roundings. The margin covers both
// sides' roundings twice over.
MORVANE_HALF void cosine_lower_bounds_kernel(const float* a, size_t n, float root_a, const uint16_t* halves,
                                             const float* slack, size_t count, float* lb) {
  // For n = 1024, n * kUnit is about 6.1e-5 and gamma barely more, so the margin comes to about
  // 2.46e-4.
  const double gamma = n * kUnit / (1 - n * kUnit);
  const float margin = static_cast<float>(4 * gamma + 32 * kUnit);
  // The copies are already divided by their own vectors' roots, so only the query's root is left
  // to divide out.
  const float inv = 1.0f / root_a;
  size_t j = 0;
  // Whole blocks of eight only, so this loop needs no tail. Any other length sends all copies
  // through the single-copy loop below.
  if (n % 8 == 0) {
    // Eight copies at a time, the query's blocks read once for all eight
    // and their sums added across at once (any order is within the bound).
    const __m256 minus = _mm256_set1_ps(-inv);
    for (; j + 8 <= count; j += 8) {
      const uint16_t* h = halves + j * n;
      __m256 acc[8];
      for (auto& x : acc) x = _mm256_setzero_ps();
      for (size_t i = 0; i < n; i += 8) {
        const __m256 va = _mm256_loadu_ps(a + i);
        for (size_t t = 0; t < 8; ++t) {
          acc[t] = _mm256_fmadd_ps(
              va, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + t * n + i))), acc[t]);
        }
      }
      const __m256 s = lane_sums8(acc[0], acc[1], acc[2], acc[3], acc[4], acc[5], acc[6], acc[7]);
      // One fused step computes 1 - s * inv, where the single-copy loop rounds twice; both
      // roundings are covered by the margin.
      const __m256 d = _mm256_fmadd_ps(s, minus, _mm256_set1_ps(1.0f));
      _mm256_storeu_ps(lb + j, _mm256_sub_ps(_mm256_sub_ps(d, _mm256_loadu_ps(slack + j)), _mm256_set1_ps(margin)));
    }
  }
  // Takes the copies left over from the groups of eight, or all of them when n is not a multiple
  // of eight. Two accumulators are allowed here because the bound holds for any order of
  // summation.
  for (; j < count; ++j) {
    const uint16_t* h = halves + j * n;
    __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i),
                             _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i))), acc0);
      acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8),
                             _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + 8))), acc1);
    }
    for (; i + 8 <= n; i += 8) {
      acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i),
                             _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i))), acc0);
    }
    float s = hsum_lanes(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i) s = s + a[i] * _cvtsh_ss(h[i]);
    // By the Cauchy-Schwarz inequality, replacing the scaled vector by its copy moves the cosine
    // by at most the copy's slack, since the query has unit length after scaling. Subtracting
    // slack and margin therefore gives a lower bound, which may be negative.
    lb[j] = (1.0f - s * inv) - slack[j] - margin;
  }
}

}  // namespace

bool has_half_kernels() {
  // A function-local static is initialised once even with concurrent first calls.
  static const bool yes = use_kernels() && detect_f16c();
  return yes;
}

float unit_halves(std::span<const float> v, float root_v, uint16_t* out) {
  if (!has_half_kernels()) {
    std::fill(out, out + v.size(), uint16_t{0});
    return INFINITY;
  }
  return unit_halves_kernel(v.data(), v.size(), root_v, out);
}

bool cosine_lower_bounds(std::span<const float> a, float root_a, const uint16_t* halves, const float* slack,
                         size_t count, float* lb) {
  // Past this length the rounding margin grows too wide to rule anything out.
  constexpr size_t kLongest = 1 << 16;
  // At the longest accepted length, 65536, gamma is 1/255 and the margin about 0.0157. The checks
  // come before any work, so lb is untouched when the result is false.
  if (!has_half_kernels() || !bounded_root(root_a) || a.size() > kLongest) return false;
  cosine_lower_bounds_kernel(a.data(), a.size(), root_a, halves, slack, count, lb);
  return true;
}

// ---- Portable paths ------------------------------------------------------

float dot_portable(std::span<const float> a, std::span<const float> b) {
  const size_t n = common_len(a, b);
  // Adding to -0.0 leaves any first term unchanged, including a -0.0 one: for {-1} and {0} the
  // result is -0.0, where a start at +0.0 would give +0.0.
  float s = -0.0f;
  for (size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

float l2_portable(std::span<const float> a, std::span<const float> b) {
  const size_t n = common_len(a, b);
  float s = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    float d = a[i] - b[i];
    s = s + d * d;
  }
  return s;
}

float cosine_portable(std::span<const float> a, std::span<const float> b) {
  const size_t n = common_len(a, b);
  if (n == 0) return 1.0f;
  // These sums must start, round and run in the same way as cosine_sum_portable, which recomputes
  // them one at a time for the functions that take the distance in pieces.
  float d = 0.0f, sa = 0.0f, sb = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    d = d + a[i] * b[i];
    sa = sa + a[i] * a[i];
    sb = sb + b[i] * b[i];
  }
  return cosine_finish(d, sa, sb);
}

float l1_distance(std::span<const float> a, std::span<const float> b) {
  const size_t n = common_len(a, b);
  float s = -0.0f;
  for (size_t i = 0; i < n; ++i) s = s + std::fabs(a[i] - b[i]);
  return s;
}

// ---- Kernel entry points ---------------------------------------------------

float dot_avx2(std::span<const float> a, std::span<const float> b) {
  const size_t n = common_len(a, b);
  // The scalar branch yields the kernel's summation order, not that of dot_portable, so this
  // function keeps to one order whichever branch runs.
  return use_kernels() ? dot_kernel(a.data(), b.data(), n) : blocked_scalar<Quantity::Dot>(a.data(), b.data(), n);
}

float l2_avx2(std::span<const float> a, std::span<const float> b) {
  const size_t n = common_len(a, b);
  return use_kernels() ? l2_kernel(a.data(), b.data(), n) : blocked_scalar<Quantity::L2>(a.data(), b.data(), n);
}

float cosine_avx2(std::span<const float> a, std::span<const float> b) {
  const size_t n = common_len(a, b);
  return use_kernels() ? cosine_kernel(a.data(), b.data(), n) : cosine_blocked_scalar(a.data(), b.data(), n);
}

// ---- Pieces of the cosine distance ---------------------------------------------

// The cosine kernel's D, A and B accumulators each follow the dot kernel's
// order; the portable path's three sums start from +0.
namespace {
float cosine_sum_portable(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
  return s;
}
}  // namespace

float cosine_squared_norm(std::span<const float> a) {
  // Multiplying a by itself through dot_kernel gives the same fused steps as the norm accumulators
  // of cosine_kernel.
  if (use_kernels()) return dot_kernel(a.data(), a.data(), a.size());
  return cosine_sum_portable(a.data(), a.data(), a.size());
}

float cosine_dot(std::span<const float> a, std::span<const float> b) {
  const size_t n = common_len(a, b);
  if (use_kernels()) return dot_kernel(a.data(), b.data(), n);
  return cosine_sum_portable(a.data(), b.data(), n);
}

float cosine_dot_and_norm(std::span<const float> a, std::span<const float> b, float& norm_b) {
  const size_t n = common_len(a, b);
  if (use_kernels()) return dot_norm_kernel(a.data(), b.data(), n, norm_b);
  // Both sums stop at the common length, as dot_norm_kernel does, so the norm leaves out any
  // elements of b beyond the end of a.
  norm_b = cosine_sum_portable(b.data(), b.data(), n);
  return cosine_sum_portable(a.data(), b.data(), n);
}

float cosine_from_parts(float dot, float norm_a, float norm_b) { return cosine_finish(dot, norm_a, norm_b); }


namespace {
// Pointers of the next group of up to W vectors starting at j, a short group
// padded with its last vector; false when one is shorter than n.
template <size_t W>
bool group(std::span<const std::span<const float>> bs, size_t j, size_t n, const float* (&out)[W], size_t& cnt) {
  // Needs j < bs.size(): with nothing left, cnt would be 0 and cnt - 1 would wrap around. With W =
  // 8 and six vectors left, cnt is 6 and slots 6 and 7 repeat the sixth vector, so the kernels
  // always have W readable pointers.
  cnt = std::min<size_t>(W, bs.size() - j);
  bool fits = true;
  for (size_t t = 0; t < W; ++t) {
    const auto& v = bs[j + std::min(t, cnt - 1)];
    fits &= v.size() >= n;
    out[t] = v.data();
  }
  return fits;
}
}  // namespace

void cosine_distances_from_roots(std::span<const float> a, float root_a, std::span<const std::span<const float>> bs,
                                 const float* roots_b, float* dist) {
  size_t j = 0;
  if (use_kernels()) {
    const size_t n = a.size();
    // Groups of eight; a short last group goes four at a time (padded with
    // its last vector) and a single vector alone, so that little is computed
    // for nothing.
    while (bs.size() - j > 4) {
      size_t cnt;
      const float* b[8];
      // A vector shorter than a cannot go through the kernels, which read n elements from each.
      // Leaving the loop still lets the next four be tried as a group; whatever remains goes to
      // the loop at the end, which measures over the common length.
      if (!group(bs, j, n, b, cnt)) break;
      float rb[8], out[8];
      // The roots are padded in step with the pointers, and the results go to a local array, so
      // neither roots_b nor dist is touched beyond the real vectors. For 21 vectors the groups are
      // 8, 8 and 5 padded to 8; for 19 the last 3 go to cosine4_kernel.
      for (size_t t = 0; t < 8; ++t) rb[t] = roots_b[j + std::min(t, cnt - 1)];
      cosine8_kernel(a.data(), root_a, b, rb, n, out);
      for (size_t t = 0; t < cnt; ++t) dist[j + t] = out[t];
      j += cnt;
    }
    if (bs.size() - j > 1) {
      size_t cnt;
      const float* b[4];
      if (group(bs, j, n, b, cnt)) {
        float rb[4], out[4];
        for (size_t t = 0; t < 4; ++t) rb[t] = roots_b[j + std::min(t, cnt - 1)];
        cosine4_kernel(a.data(), root_a, b, rb, n, out);
        for (size_t t = 0; t < cnt; ++t) dist[j + t] = out[t];
        j += cnt;
      }
    }
  }
  // Handles every vector on the portable path, and on the kernel path a single leftover or those
  // after a group that did not fit.
  for (; j < bs.size(); ++j) dist[j] = cosine_from_roots(cosine_dot(a, bs[j]), root_a, roots_b[j]);
}

void cosine_distances_from_roots(std::span<const float> a, float root_a, const float* const* bs, size_t count,
                                 const float* roots_b, float* dist) {
  const size_t n = a.size();
  size_t j = 0;
  if (use_kernels()) {
    // Full groups need no padding, so the kernel reads the caller's pointers and roots and writes
    // dist directly. Unlike the span overload, nothing here checks lengths; a vector shorter than
    // a would be read past its end.
    for (; count - j >= 8; j += 8) cosine8_kernel(a.data(), root_a, bs + j, roots_b + j, n, dist + j);
    const size_t rest = count - j;
    if (rest > 1) {
      // The last few, padded with the last one, four or eight at a time.
      const float* b[8];
      float rb[8], out[8];
      // All eight slots are filled even when cosine4_kernel is chosen, which reads only the first
      // four.
      for (size_t t = 0; t < 8; ++t) {
        b[t] = bs[j + std::min(t, rest - 1)];
        rb[t] = roots_b[j + std::min(t, rest - 1)];
      }
      if (rest > 4) {
        cosine8_kernel(a.data(), root_a, b, rb, n, out);
      } else {
        cosine4_kernel(a.data(), root_a, b, rb, n, out);
      }
      for (size_t t = 0; t < rest; ++t) dist[j + t] = out[t];
      j = count;
    }
  }
  for (; j < count; ++j) dist[j] = cosine_from_roots(cosine_dot(a, std::span<const float>(bs[j], n)), root_a, roots_b[j]);
}

namespace {
// Finishes one vector's dot product before starting the next, trading cosine8_kernel's shared
// loads of a for sequential reads. Only the closing division and clamping are done eight at a
// time, and the results are the same bits.
MORVANE_KERNEL void cosine_in_order_kernel(const float* a, float root_a, const float* first, size_t stride,
                                           size_t count, size_t n, const float* roots_b, float* dist) {
  size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    alignas(32) float dots[8];
    // stride counts floats, not bytes, and must be at least n if the vectors are not to overlap.
    for (size_t t = 0; t < 8; ++t) dots[t] = dot_body(a, first + (j + t) * stride, n);
    _mm256_storeu_ps(dist + j, finish8(_mm256_load_ps(dots), _mm256_set1_ps(root_a), _mm256_loadu_ps(roots_b + j)));
  }
  for (; j < count; ++j) dist[j] = cosine_from_roots(dot_body(a, first + j * stride, n), root_a, roots_b[j]);
}
}  // namespace

void cosine_distances_in_order(std::span<const float> a, float root_a, const float* first, size_t stride, size_t count,
                               const float* roots_b, float* dist) {
  const size_t n = a.size();
  if (use_kernels()) return cosine_in_order_kernel(a.data(), root_a, first, stride, count, n, roots_b, dist);
  for (size_t j = 0; j < count; ++j) {
    dist[j] = cosine_from_roots(cosine_dot(a, std::span<const float>(first + j * stride, n)), root_a, roots_b[j]);
  }
}

void cosine_distances_and_roots(std::span<const float> a, float root_a, std::span<const std::span<const float>> bs,
                                float* dist, float* roots_b) {
  size_t j = 0;
  if (use_kernels()) {
    const size_t n = a.size();
    while (j < bs.size()) {
      size_t cnt;
      const float* b[4];
      // On a short vector the whole rest goes to the loop below, one at a time. A last group of
      // one to three is padded to four, and only its real results are copied out.
      if (!group(bs, j, n, b, cnt)) break;
      float d[4], r[4];
      cosine_roots4_kernel(a.data(), root_a, b, n, d, r);
      for (size_t t = 0; t < cnt; ++t) {
        dist[j + t] = d[t];
        roots_b[j + t] = r[t];
      }
      j += cnt;
    }
  }
  for (; j < bs.size(); ++j) {
    float nb;
    const float d = cosine_dot_and_norm(a, bs[j], nb);
    // The root is stored first and then used for the distance, so dist[j] can later be reproduced
    // from the root the caller keeps.
    roots_b[j] = std::sqrt(nb);
    dist[j] = cosine_from_roots(d, root_a, roots_b[j]);
  }
}

// ---- Dispatching measures -------------------------------------------------------

float cosine_distance(std::span<const float> a, std::span<const float> b) {
  // Calls the kernel directly, since cosine_avx2 would fall back to the slow lane-by-lane scalar
  // code where this function wants the plain portable loop.
  if (use_kernels()) return cosine_kernel(a.data(), b.data(), common_len(a, b));
  return cosine_portable(a, b);
}

float l2_distance_sq(std::span<const float> a, std::span<const float> b) {
  if (use_kernels()) return l2_kernel(a.data(), b.data(), common_len(a, b));
  return l2_portable(a, b);
}

float dot_product(std::span<const float> a, std::span<const float> b) {
  if (use_kernels()) return dot_kernel(a.data(), b.data(), common_len(a, b));
  return dot_portable(a, b);
}

}  // namespace morvane::vector
