/*
 * Holds the vector distance functions to exact results by comparing their bit patterns with scalar
 * models written here. The models fix two summation orders, one for the AVX2 kernels and one for
 * the portable loops, and the dispatching, split and batched forms are then compared with the
 * single-pair functions. The last two tests cover half-precision copies: unit_halves makes a copy
 * and its slack, cosine_lower_bounds turns them into lower bounds, and those must not exceed the
 * measured distance. Random inputs come from fixed seeds, so a failure repeats.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vector/distance.h"

namespace morvane::vector {
namespace {

using Vec = std::vector<float>;

// Comparing patterns tells -0.0f from 0.0f, which == treats as equal, and lets a NaN match an
// identical NaN.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Independent scalar models of the two summation orders.
float model_finish(float d, float a, float b) {
  // A zero squared norm has no direction and would lead to 0/0, so the distance is set to 1, as
  // for perpendicular vectors.
  if (a == 0.0f || b == 0.0f) return 1.0f;
  float c = d / (std::sqrt(a) * std::sqrt(b));
  // The negated test also catches NaN, for which every ordered comparison is false: c becomes -1
  // and the distance 2. Written as c < -1.0f it would let NaN through.
  if (!(c > -1.0f)) c = -1.0f;
  if (c > 1.0f) c = 1.0f;
  return 1.0f - c;
}

enum class Q { Dot, L2, Cos };

// Models the eight-lane order: element i of the full blocks goes to lane i % 8, the lanes are
// folded from 0 to 7, and the leftover elements are added last. With n = 19, elements 0 to 15 fill
// two blocks and 16 to 18 form the tail. Float addition is not associative, so changing any of
// these steps can change the low bits.
float kernel_model(Q q, const Vec& a, const Vec& b) {
  const size_t n = std::min(a.size(), b.size());
  float lanes[3][8] = {};
  const size_t blocks = n / 8;
  for (size_t k = 0; k < blocks; ++k) {
    for (size_t j = 0; j < 8; ++j) {
      const float x = a[8 * k + j], y = b[8 * k + j];
      // fmaf rounds once per step, where a separate multiply and add would round twice and could
      // miss the expected bits.
      if (q == Q::Dot) lanes[0][j] = std::fmaf(x, y, lanes[0][j]);
      if (q == Q::L2) {
        const float d = x - y;
        lanes[0][j] = std::fmaf(d, d, lanes[0][j]);
      }
      if (q == Q::Cos) {
        lanes[0][j] = std::fmaf(x, y, lanes[0][j]);
        lanes[1][j] = std::fmaf(x, x, lanes[1][j]);
        lanes[2][j] = std::fmaf(y, y, lanes[2][j]);
      }
    }
  }
  float s[3];
  for (int t = 0; t < 3; ++t) {
    s[t] = lanes[t][0];
    for (int j = 1; j < 8; ++j) s[t] = s[t] + lanes[t][j];
  }
  for (size_t i = blocks * 8; i < n; ++i) {
    const float x = a[i], y = b[i];
    if (q == Q::Dot) s[0] = s[0] + x * y;
    if (q == Q::L2) {
      const float d = x - y;
      s[0] = s[0] + d * d;
    }
    if (q == Q::Cos) {
      s[0] = s[0] + x * y;
      s[1] = s[1] + x * x;
      s[2] = s[2] + y * y;
    }
  }
  return q == Q::Cos ? model_finish(s[0], s[1], s[2]) : s[0];
}

// Models the plain loop: one running sum per quantity, taken in index order, over the length of
// the shorter vector.
float portable_model(Q q, const Vec& a, const Vec& b) {
  const size_t n = std::min(a.size(), b.size());
  if (q == Q::Cos) {
    if (n == 0) return 1.0f;
    float d = 0.0f, x2 = 0.0f, y2 = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      d = d + a[i] * b[i];
      x2 = x2 + a[i] * a[i];
      y2 = y2 + b[i] * b[i];
    }
    return model_finish(d, x2, y2);
  }
  // -0.0f is the exact identity of addition, since adding it to 0.0f or -0.0f changes neither
  // sign. An empty sum therefore stays -0.0f, which a start of 0.0f would lose.
  float s = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    if (q == Q::Dot) s = s + a[i] * b[i];
    if (q == Q::L2) {
      const float d = a[i] - b[i];
      s = s + d * d;
    }
  }
  return s;
}

Vec random_vec(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  Vec v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

TEST(VectorKernels, EachPathFollowsItsOwnSummationOrder) {
  std::mt19937 rng(7);
  // The lengths sit on and around multiples of 8, 32 and 64, so full blocks are tried with no
  // tail, a short one and a nearly full one.
  for (size_t n : {0, 1, 7, 8, 9, 16, 31, 32, 33, 63, 64, 65, 128, 769}) {
    for (int rep = 0; rep < 5; ++rep) {
      const Vec a = random_vec(rng, n), b = random_vec(rng, n + rep);  // b may be longer
      SCOPED_TRACE(testing::Message() << "n=" << n << " rep=" << rep);
      EXPECT_EQ(bits(dot_avx2(a, b)), bits(kernel_model(Q::Dot, a, b)));
      EXPECT_EQ(bits(l2_avx2(a, b)), bits(kernel_model(Q::L2, a, b)));
      EXPECT_EQ(bits(cosine_avx2(a, b)), bits(kernel_model(Q::Cos, a, b)));
      EXPECT_EQ(bits(dot_portable(a, b)), bits(portable_model(Q::Dot, a, b)));
      EXPECT_EQ(bits(l2_portable(a, b)), bits(portable_model(Q::L2, a, b)));
      EXPECT_EQ(bits(cosine_portable(a, b)), bits(portable_model(Q::Cos, a, b)));
      // The dispatching measures run exactly one of the two paths.
      const bool k = has_avx2_fma();
      EXPECT_EQ(bits(dot_product(a, b)), bits(k ? dot_avx2(a, b) : dot_portable(a, b)));
      EXPECT_EQ(bits(l2_distance_sq(a, b)), bits(k ? l2_avx2(a, b) : l2_portable(a, b)));
      EXPECT_EQ(bits(cosine_distance(a, b)), bits(k ? cosine_avx2(a, b) : cosine_portable(a, b)));
    }
  }
}

TEST(VectorKernels, CosinePiecesRebuildTheDistanceExactly) {
  std::mt19937 rng(11);
  for (size_t n : {0, 3, 8, 9, 31, 32, 33, 128}) {
    for (int rep = 0; rep < 5; ++rep) {
      Vec a = random_vec(rng, n), b = random_vec(rng, n);
      // The last repetition zeroes b, so the zero-norm result of 1 has to survive the split into
      // pieces too.
      if (rep == 4 && n > 0) b.assign(n, 0.0f);
      float nb = 0;
      const float d = cosine_dot_and_norm(a, b, nb);
      EXPECT_EQ(bits(nb), bits(cosine_squared_norm(b)));
      EXPECT_EQ(bits(d), bits(cosine_dot(a, b)));
      // cosine_from_parts takes squared norms and cosine_from_roots takes their square roots; both
      // must land on the same bits as the one-call distance.
      EXPECT_EQ(bits(cosine_from_parts(d, cosine_squared_norm(a), nb)), bits(cosine_distance(a, b)));
      EXPECT_EQ(bits(cosine_from_roots(d, std::sqrt(cosine_squared_norm(a)), std::sqrt(nb))),
                bits(cosine_distance(a, b)));
    }
  }
}

TEST(VectorKernels, BatchedCosineDistancesMatchOneByOne) {
  std::mt19937 rng(5);
  for (size_t n : {0, 3, 8, 9, 31, 33, 64, 128}) {
    for (size_t count : {1, 2, 3, 4, 5, 6, 8, 9, 10, 12, 17}) {
      const Vec a = random_vec(rng, n);
      std::vector<Vec> bs(count);
      std::vector<std::span<const float>> spans;
      std::vector<float> roots;
      for (size_t j = 0; j < count; ++j) {
        bs[j] = random_vec(rng, n);
        if (j == 2) bs[j].assign(n, 0.0f);  // zero norm
        if (j == 3) bs[j] = a;              // parallel
        // A span points into the storage of bs[j], so it is taken after the last assignment to
        // that vector, and bs has its full size from the start.
        spans.push_back(bs[j]);
        roots.push_back(std::sqrt(cosine_squared_norm(bs[j])));
      }
      const float ra = std::sqrt(cosine_squared_norm(a));
      std::vector<float> d1(count), d2(count), r2(count), d3(count), d4(count);
      cosine_distances_from_roots(a, ra, spans, roots.data(), d1.data());
      cosine_distances_and_roots(a, ra, spans, d2.data(), r2.data());
      std::vector<const float*> ptrs;
      for (const auto& b : bs) ptrs.push_back(b.data());
      cosine_distances_from_roots(a, ra, ptrs.data(), count, roots.data(), d3.data());
      // Laid out as a vector file lays records: a header's gap between vectors.
      const size_t stride = n + 3;
      // The gap of three floats is the 12 bytes that record() in vecstore_test.cc puts before the
      // components. With n = 8 the stride is 11, so vector 2 starts at element 22.
      Vec laid(count * stride, 0.0f);
      for (size_t j = 0; j < count; ++j) std::copy(bs[j].begin(), bs[j].end(), laid.begin() + j * stride);
      cosine_distances_in_order(a, ra, laid.data(), stride, count, roots.data(), d4.data());
      for (size_t j = 0; j < count; ++j) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " count=" << count << " j=" << j);
        const float want = cosine_distance(a, bs[j]);
        EXPECT_EQ(bits(d1[j]), bits(want));
        EXPECT_EQ(bits(d2[j]), bits(want));
        EXPECT_EQ(bits(d3[j]), bits(want));
        EXPECT_EQ(bits(d4[j]), bits(want));
        EXPECT_EQ(bits(r2[j]), bits(roots[j]));
      }
    }
  }
}

// The portable sums start from -0.0f and the eight lanes from 0.0f, so with nothing to add each
// returns its start. Cosine has no such difference, because an empty pair has zero norms and gives
// 1.
TEST(VectorKernels, PathsDifferOnlyInTheSignOfAnEmptySum) {
  const Vec e;
  EXPECT_EQ(bits(dot_portable(e, e)), bits(-0.0f));
  EXPECT_EQ(bits(l2_portable(e, e)), bits(-0.0f));
  EXPECT_EQ(bits(l1_distance(e, e)), bits(-0.0f));
  EXPECT_EQ(bits(dot_avx2(e, e)), bits(0.0f));
  EXPECT_EQ(bits(l2_avx2(e, e)), bits(0.0f));
  const Vec one{1.0f, 2.0f};
  for (auto f : {cosine_portable, cosine_avx2, cosine_distance}) {
    EXPECT_EQ(f(e, e), 1.0f);
    EXPECT_EQ(f(e, one), 1.0f);
  }
}

TEST(VectorKernels, ListedValues) {
  // The dot product is 4 + 10 + 18 = 32, the squared distance 9 + 9 + 9 = 27, and the cosine
  // distance 1 - 32 / (sqrt(14) * sqrt(77)), about 0.02537. The fourth element of a4 has no
  // partner in b and must not count.
  const Vec a{1, 2, 3}, b{4, 5, 6}, a4{1, 2, 3, 9};
  for (const Vec* x : {&a, &a4}) {
    for (auto f : {dot_product, dot_portable, dot_avx2}) EXPECT_EQ(f(*x, b), 32.0f);
    for (auto f : {l2_distance_sq, l2_portable, l2_avx2}) EXPECT_EQ(f(*x, b), 27.0f);
    EXPECT_EQ(l1_distance(*x, b), 9.0f);
    for (auto f : {cosine_distance, cosine_portable, cosine_avx2}) EXPECT_EQ(f(*x, b), 0.025368214f);
    // Argument order does not matter.
    EXPECT_EQ(cosine_distance(b, *x), 0.025368214f);
  }
}

TEST(VectorKernels, CosineEdgeCases) {
  std::mt19937 rng(3);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (auto cos : {cosine_portable, cosine_avx2}) {
    for (size_t n : {3, 8, 13, 40}) {
      const Vec zero(n, 0.0f), tiny(n, 1e-30f);
      Vec v = random_vec(rng, n), neg = v, scaled = v;
      for (auto& x : neg) x = -x;
      for (auto& x : scaled) x *= 3.7f;
      EXPECT_EQ(cos(zero, v), 1.0f);
      EXPECT_EQ(cos(zero, zero), 1.0f);
      EXPECT_EQ(cos(tiny, v), 1.0f);  // squared norm underflows to 0
      for (const Vec* w : {&v, &scaled}) {
        const float d = cos(v, *w);
        // Rounding can push the cosine of parallel vectors just above 1; without the upper clamp
        // the distance would fall below 0.
        EXPECT_GE(d, 0.0f);
        EXPECT_LT(d, 1e-5f);
      }
      const float opp = cos(v, neg);
      EXPECT_LE(opp, 2.0f);
      EXPECT_GT(opp, 2.0f - 1e-5f);
      Vec with_nan = v;
      with_nan[n / 2] = nan;
      // One NaN makes the whole quotient NaN, which the clamp turns into the largest distance, 2.
      // The other measures have no clamp and return NaN, as checked below.
      EXPECT_EQ(cos(with_nan, v), 2.0f);
    }
  }
  const Vec v{1, nan, 2}, w{1, 1, 1};
  EXPECT_TRUE(std::isnan(l2_distance_sq(v, w)));
  EXPECT_TRUE(std::isnan(dot_product(v, w)));
  EXPECT_TRUE(std::isnan(l1_distance(v, w)));
  // The products with zero may be 0.0f or -0.0f depending on the random signs, so this compares
  // values and not bits.
  EXPECT_EQ(dot_product(Vec(5, 0.0f), random_vec(rng, 5)), 0.0f);
}

// The half-precision copies' lower bounds never pass the distance the
// kernels measure, whatever the length, scale, direction or spread of the
// vectors; and they stay close enough to it to rule vectors out.
TEST(VectorKernels, HalfCopiesBoundTheMeasuredCosineDistanceFromBelow) {
  if (!has_half_kernels()) GTEST_SKIP() << "no half-precision conversion on this processor";
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0.0f, 1.0f);
  // For each length and scale, 70 vectors are built in ten rounds of seven cases, copied to half
  // precision, and bounded against one query in a single call.
  for (size_t n : {1, 3, 8, 15, 16, 24, 128, 131, 1000}) {
    for (float scale : {1e-15f, 1e-3f, 1.0f, 3e4f, 1e15f}) {
      Vec q(n);
      for (auto& x : q) x = g(rng);
      std::vector<Vec> bs;
      for (size_t j = 0; j < 70; ++j) {
        Vec b(n);
        // The lognormal factor gives each vector its own length around the scale. Cosine distance
        // ignores length, so the bounds have to hold regardless of it.
        const float s = scale * std::exp(g(rng));
        switch (j % 7) {
          case 0:  // near the query and near its opposite: distances next to 0 and 2
          case 1:
            for (size_t i = 0; i < n; ++i) b[i] = (j % 7 == 0 ? s : -s) * (q[i] + 1e-4f * g(rng));
            break;
          case 2:  // one element carries the rest: the others fall below half precision's range
            for (size_t i = 0; i < n; ++i) b[i] = s * 1e-7f * g(rng);
            b[j % n] = s;
            break;
          case 3:  // a few elements set
            for (size_t i = 0; i < n; i += 5) b[i] = s * g(rng);
            break;
          default:
            for (auto& x : b) x = s * g(rng);
        }
        bs.push_back(b);
      }
      const size_t count = bs.size();
      std::vector<uint16_t> halves(count * n);
      std::vector<float> slack(count), roots(count), lb(count);
      for (size_t j = 0; j < count; ++j) {
        roots[j] = std::sqrt(cosine_squared_norm(bs[j]));
        // Copies are packed with no gap, vector j starting at j * n, which is how
        // cosine_lower_bounds finds them from the count and the query's length.
        slack[j] = unit_halves(bs[j], roots[j], halves.data() + j * n);
      }
      const float root_q = std::sqrt(cosine_squared_norm(q));
      // This has to stop the test on failure, since lb would otherwise be compared without holding
      // any bounds.
      ASSERT_TRUE(cosine_lower_bounds(q, root_q, halves.data(), slack.data(), count, lb.data()));
      for (size_t j = 0; j < count; ++j) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " scale=" << scale << " j=" << j);
        const float d = cosine_distance(q, bs[j]);
        // The bound is held against the distance the kernels return, rounding included, and not
        // against the exact mathematical one. A bound above it could rule out a vector that
        // belongs in the result.
        EXPECT_LE(lb[j], d);
        // Closeness is asked for at the three middle scales and from 8 components up; elsewhere
        // the bound must still not exceed the distance, but it may be loose.
        if (scale >= 1e-3f && scale <= 3e4f && n >= 8) {
          EXPECT_GT(lb[j], d - 2e-3f) << "slack " << slack[j];
        }
      }
    }
  }
}

// A copy bounds nothing, and a query gets no bounds, where the roots leave
// the range the bound holds in or are not the vector's own.
TEST(VectorKernels, HalfCopiesRefuseRootsOutsideTheirRange) {
  if (!has_half_kernels()) GTEST_SKIP() << "no half-precision conversion on this processor";
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<uint16_t> h(4);
  const Vec v{1, 2, 3, 4};
  const float root = std::sqrt(cosine_squared_norm(v));
  EXPECT_LT(unit_halves(v, root, h.data()), 1e-3f);
  // These give unusable roots: 0 for the zero vector, NaN, infinity, 0 again because 1e-30 squared
  // underflows, and infinity because 1e30 squared overflows. An infinite slack marks the copy as
  // bounding nothing.
  for (const Vec& w : {Vec(4, 0.0f), Vec{1, nan, 2, 3}, Vec{1, inf, 2, 3}, Vec(4, 1e-30f), Vec(4, 1e30f)}) {
    EXPECT_EQ(unit_halves(w, std::sqrt(cosine_squared_norm(w)), h.data()), inf);
  }
  // Dividing by 1.5 times the root would leave a copy of length 2/3 where a unit vector is
  // expected.
  EXPECT_EQ(unit_halves(v, root * 1.5f, h.data()), inf);  // not the vector's root
  const float slack = 0.0f;
  float lb = 0.0f;
  // Here r is passed as the root itself, so 1e-30f and 1e30f are refused although both are finite
  // and nonzero.
  for (float r : {0.0f, nan, inf, 1e-30f, 1e30f}) EXPECT_FALSE(cosine_lower_bounds(v, r, h.data(), &slack, 1, &lb));
}

}  // namespace
}  // namespace morvane::vector
