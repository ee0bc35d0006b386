#include "query/select/vector_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "storage/vecstore.h"
#include "storage_test_util.h"
#include "vector/distance.h"

namespace morvane::query {
namespace {

using storage::vecstore::VectorStore;
using Vec = std::vector<float>;

// Vectors whose distances to q lie a millionth apart, far closer than a
// half-precision copy tells them apart, among others far away; returns q.
Vec crowd_near_the_query(std::mt19937& rng, size_t dim, size_t count, std::vector<Vec>& out) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  Vec q(dim);
  for (auto& x : q) x = g(rng);
  const float root_q = std::sqrt(vector::cosine_squared_norm(q));
  for (size_t i = 0; i < count; ++i) {
    Vec w(dim);
    for (auto& x : w) x = g(rng);
    const float along = std::inner_product(w.begin(), w.end(), q.begin(), 0.0f) / (root_q * root_q);
    for (size_t t = 0; t < dim; ++t) w[t] -= along * q[t];
    const float root_w = std::sqrt(vector::cosine_squared_norm(w));
    // Most at distances 0 to 0.002, a few across the whole range.
    const double d = i % 8 == 7 ? std::uniform_real_distribution<double>(0, 2)(rng) : 1e-6 * double(i);
    const double c = 1 - d, s = std::sqrt(std::max(0.0, 1 - c * c));
    const float len = std::exp(g(rng));
    Vec v(dim);
    for (size_t t = 0; t < dim; ++t) v[t] = len * float(c * q[t] / root_q + s * w[t] / root_w);
    out.push_back(v);
  }
  return q;
}

// The first `k` of the list by cosine distance, ties in list order, as
// measuring each candidate and sorting stably would give.
std::vector<uint64_t> by_sorting(const std::vector<Vec>& vs, const Vec& q, std::vector<uint64_t> list, size_t k) {
  std::stable_sort(list.begin(), list.end(), [&](uint64_t a, uint64_t b) {
    return vector::cosine_distance(q, vs[a]) < vector::cosine_distance(q, vs[b]);
  });
  list.resize(std::min(k, list.size()));
  return list;
}

// A scan that rules vectors out from their half-precision copies keeps
// every one a full measure would: the same ids in the same order, from
// memory and from a vector file.
TEST(VectorScanTest, NearestAmongACrowdOfNearTiesMatchesAFullSort) {
  testutil::ScratchDir dir;
  std::mt19937 rng(21);
  for (size_t dim : {16, 128}) {
    std::vector<Vec> vs;
    const Vec q = crowd_near_the_query(rng, dim, 3000, vs);
    // Some vectors twice, so that ties are decided by the list's order.
    for (size_t i = 0; i < 40; ++i) vs.push_back(vs[i * 5]);
    std::vector<uint64_t> ids(vs.size());
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), rng);
    VectorStore mem, file = VectorStore::open_disk(dir.path(), "v" + std::to_string(dim));
    for (uint64_t id : ids) {
      mem.put(id, vs[id]);
      file.put(id, vs[id]);
    }
    file.remap();
    std::shuffle(ids.begin(), ids.end(), rng);  // the candidate list's order
    for (const VectorStore* store : {&mem, &file}) {
      for (size_t k : {1, 10, 64, 300}) {
        SCOPED_TRACE(testing::Message() << "dim=" << dim << " file=" << store->is_file() << " k=" << k);
        const std::vector<uint64_t> want = by_sorting(vs, q, ids, k);
        EXPECT_EQ(nearest_candidates(*store, q, ids, k), want);
        std::vector<uint64_t> ordered = ids;
        order_by_distance(*store, q, VecMetric::Cosine, k, ordered);
        EXPECT_EQ(ordered, want);
      }
    }
  }
}

// Whether a scan that asks for none finds half-precision copies.
bool has_copies(const VectorStore& store) {
  bool any = false;
  store.scan([&](const VectorStore::ScanBatch& b) { any = any || b.halves != nullptr; });
  return any;
}

// A memory store makes its copies (2 bytes a component) on the first exact
// cosine scan that can rule vectors out with them, and no other query makes
// any; the answers are the full measure's on either side.
TEST(VectorScanTest, OnlyAnExactCosineScanMakesCopies) {
  std::mt19937 rng(5);
  std::vector<Vec> vs;
  const Vec q = crowd_near_the_query(rng, 16, 2000, vs);
  VectorStore store;
  std::vector<uint64_t> ids(vs.size());
  std::iota(ids.begin(), ids.end(), 0);
  for (uint64_t id : ids) store.put(id, vs[id]);
  const std::vector<uint64_t> few(ids.begin(), ids.begin() + 20);
  struct Case {
    const char* what;
    std::function<std::vector<uint64_t>()> run;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {"by L2",
       [&] {
         std::vector<uint64_t> list = ids;
         order_by_distance(store, q, VecMetric::L2, 10, list);
         return list;
       },
       [&] {
         std::vector<uint64_t> list = ids;
         std::stable_sort(list.begin(), list.end(), [&](uint64_t a, uint64_t b) {
           return vector::l2_distance_sq(q, vs[a]) < vector::l2_distance_sq(q, vs[b]);
         });
         list.resize(10);
         return list;
       }()},
      {"every vector kept", [&] { return nearest_candidates(store, q, ids, ids.size()); },
       by_sorting(vs, q, ids, ids.size())},
      {"a few candidates looked up", [&] { return nearest_candidates(store, q, few, 5); }, by_sorting(vs, q, few, 5)},
      {"by cosine", [&] { return nearest_candidates(store, q, ids, 10); }, by_sorting(vs, q, ids, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.want);
    EXPECT_EQ(has_copies(store), &c == &cases[3] && vector::has_half_kernels());
  }
  // With the copies made, the same answers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.want);
  }
}

}  // namespace
}  // namespace morvane::query
