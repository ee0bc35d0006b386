#include "vector/distance.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace morvane::vector {
namespace {

bool detect_avx2_fma() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool fma = (c >> 12) & 1;
  const bool xsave = (c >> 26) & 1;
  const bool osxsave = (c >> 27) & 1;
  if (!fma || !xsave || !osxsave) return false;
  unsigned xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 0x6) != 0x6) return false;  // SSE and AVX state enabled
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b >> 5) & 1;
}

// -1 unknown, 0 portable, 1 kernels.
std::atomic<int> g_path{-1};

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
  if (norm_a == 0.0f || norm_b == 0.0f) return 1.0f;
  float c = dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
  c = c > -1.0f ? c : -1.0f;  // a NaN quotient becomes -1
  c = c < 1.0f ? c : 1.0f;
  return 1.0f - c;
}

inline float lane_sum(const float lanes[8]) {
  float s = lanes[0];
  for (int j = 1; j < 8; ++j) s = s + lanes[j];
  return s;
}

// ---- AVX2+FMA kernels -------------------------------------------------

__attribute__((target("avx2,fma"), always_inline)) inline float hsum_lanes(__m256 acc) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  return lane_sum(lanes);
}

__attribute__((target("avx2,fma"))) float dot_kernel(const float* a, const float* b, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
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

#define MORVANE_KERNEL __attribute__((target("avx2,fma")))
#define MORVANE_KERNEL_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

MORVANE_KERNEL_INLINE void l2_step(const float* a, const float* b, __m256& acc) {
  __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
  acc = _mm256_fmadd_ps(d, d, acc);
}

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

// ---- The kernels' order in scalar code, for processors without AVX2 -----

enum class Quantity { Dot, L2 };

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

bool has_avx2_fma() { return use_kernels(); }

// ---- Portable paths ------------------------------------------------------

float dot_portable(std::span<const float> a, std::span<const float> b) {
  const size_t n = common_len(a, b);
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

// ---- Dispatching measures -------------------------------------------------------

float cosine_distance(std::span<const float> a, std::span<const float> b) {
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
