// Distance measures between two vectors of single-precision floats.
//
// Every measure works over the first n = min(|a|, |b|) elements; extra
// elements of the longer vector are ignored. Cosine distance, squared L2
// distance and dot product have two paths, chosen at run time once per
// process: a portable path (one running sum per quantity, separately rounded
// multiply and add, in index order) and an AVX2+FMA kernel (8-lane fused
// multiply-add over blocks of 8, lanes added left to right, then the tail in
// index order). The two agree up to rounding in the last bits; each is
// deterministic on its own. The portable dot, L2 and L1 sums start at -0.0,
// so they return -0.0 for n = 0 where a kernel returns +0.0.
//
// This code must be compiled with -ffp-contract=off: a contracted a*b+c would
// change the results of the portable path and of the kernels' tails.
#pragma once

#include <cstddef>
#include <span>

namespace morvane::vector {

// True when the processor has AVX2 and FMA and the OS saves the 256-bit
// register state. Detected on the first call, then reused.
bool has_avx2_fma();

// 1 - cos(a, b), the cosine clamped to [-1, 1]; 1.0 when n is 0 or either
// squared norm is 0. Always in [0, 2].
float cosine_distance(std::span<const float> a, std::span<const float> b);
// Sum of (a_i - b_i)^2, without a square root.
float l2_distance_sq(std::span<const float> a, std::span<const float> b);
float dot_product(std::span<const float> a, std::span<const float> b);
// Sum of |a_i - b_i|; portable path only.
float l1_distance(std::span<const float> a, std::span<const float> b);

// The kernel paths. On a processor without AVX2+FMA they compute the same
// summation order in scalar code (with exact fused multiply-adds), so they
// are safe to call anywhere, only slow there.
float cosine_avx2(std::span<const float> a, std::span<const float> b);
float l2_avx2(std::span<const float> a, std::span<const float> b);
float dot_avx2(std::span<const float> a, std::span<const float> b);

// The portable paths, whatever the processor.
float cosine_portable(std::span<const float> a, std::span<const float> b);
float l2_portable(std::span<const float> a, std::span<const float> b);
float dot_portable(std::span<const float> a, std::span<const float> b);

// The metric of HNSW graphs.
struct CosineDistance {
  float operator()(std::span<const float> a, std::span<const float> b) const { return cosine_distance(a, b); }
};

}  // namespace morvane::vector
