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

#include <cmath>
#include <cstddef>
#include <cstdint>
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

// Pieces of the cosine distance in the active path's exact order, for callers
// that measure one vector against many and compute its squared norm once.
// For |a| == |b| (the norms cover the whole vectors):
//   cosine_from_parts(cosine_dot(a, b), cosine_squared_norm(a), cosine_squared_norm(b))
// equals cosine_distance(a, b) bit for bit, and so does
//   cosine_from_parts(cosine_dot_and_norm(a, b, nb), cosine_squared_norm(a), nb).
float cosine_squared_norm(std::span<const float> a);
float cosine_dot(std::span<const float> a, std::span<const float> b);
float cosine_dot_and_norm(std::span<const float> a, std::span<const float> b, float& norm_b);
float cosine_from_parts(float dot, float norm_a, float norm_b);
// The same finish given the square roots of the squared norms
// (std::sqrt of cosine_squared_norm), for callers that keep them.
inline float cosine_from_roots(float dot, float root_a, float root_b) {
  if (root_a == 0.0f || root_b == 0.0f) return 1.0f;  // a squared norm is 0 exactly when its root is
  float c = dot / (root_a * root_b);
  c = c > -1.0f ? c : -1.0f;  // a NaN quotient becomes -1
  c = c < 1.0f ? c : 1.0f;
  return 1.0f - c;
}
// dist[j] = cosine_from_roots(cosine_dot(a, bs[j]), root_a, roots_b[j]) for
// every j, eight at a time.
void cosine_distances_from_roots(std::span<const float> a, float root_a, std::span<const std::span<const float>> bs,
                                 const float* roots_b, float* dist);
// The same for count vectors given by their first elements, each at least
// as long as a.
void cosine_distances_from_roots(std::span<const float> a, float root_a, const float* const* bs, size_t count,
                                 const float* roots_b, float* dist);
// The same again for count vectors lying `stride` floats apart from `first`
// on, one after another: for a reader streaming through a store's vectors,
// which the processor fetches fastest when it reads each one whole before
// the next.
void cosine_distances_in_order(std::span<const float> a, float root_a, const float* first, size_t stride, size_t count,
                               const float* roots_b, float* dist);
// For every j: roots_b[j] = std::sqrt(nb) and
// dist[j] = cosine_from_roots(cosine_dot_and_norm(a, bs[j], nb), root_a, roots_b[j]).
void cosine_distances_and_roots(std::span<const float> a, float root_a, std::span<const std::span<const float>> bs,
                                float* dist, float* roots_b);

// Half-precision copies for a first pass of a cosine scan that reads half
// the bytes and rules out the vectors that cannot come near enough, so
// that only the rest are measured from their own floats.
//
// True when the processor also converts half precision (F16C); without it
// no copies are made.
bool has_half_kernels();
// Writes v / root_v rounded to half precision (IEEE binary16) into out
// (v.size() values) and returns its slack: an upper bound of the Euclidean
// distance between v / root_v and the copy, or +inf where the copy bounds
// nothing (a root that is 0, not finite, or so large or small that a
// product could leave the float range; a root that is not v's own).
// root_v is std::sqrt(cosine_squared_norm(v)).
float unit_halves(std::span<const float> v, float root_v, uint16_t* out);
// For count copies of a.size() halves each, the j-th at halves + j *
// a.size() with slack[j], made by unit_halves from vectors b_j as long as a:
// lb[j] <= cosine_from_roots(cosine_dot(a, b_j), root_a, root_b_j), rounding
// of both sums included. False (nothing written) when no bound holds for
// this a (its root 0, not finite, very large or small, or a too long).
bool cosine_lower_bounds(std::span<const float> a, float root_a, const uint16_t* halves, const float* slack,
                         size_t count, float* lb);

// The metric of HNSW graphs.
struct CosineDistance {
  float operator()(std::span<const float> a, std::span<const float> b) const { return cosine_distance(a, b); }
};

}  // namespace morvane::vector
