#include "query/select/vector_scan.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "common/interrupt.h"
#include "storage/vecstore.h"
#include "vector/distance.h"

namespace morvane::query {

namespace {

using storage::vecstore::VectorStore;
constexpr size_t kBatch = VectorStore::kScanBatch;

// The store is walked whole when the list holds at least this share of its
// size: a vector read in the store's order costs a fraction of one looked
// up by id.
constexpr size_t kWalkShare = 8;

// The first place of each id in the candidate list: an open-addressing table
// of places, four bytes a slot, so that building it for a long list costs
// little next to the scan.
class Places {
 public:
  explicit Places(std::span<const uint64_t> list) : list_(list) {
    size_t cap = 16;
    while (cap < 2 * list.size()) cap <<= 1;
    slots_.assign(cap, kEmpty);
    mask_ = cap - 1;
    // The slots of the ids a little ahead are fetched early: a long list's
    // writes land all over the table.
    constexpr size_t kAhead = 16;
    for (uint32_t i = 0; i < list.size(); ++i) {
      if (i + kAhead < list.size()) __builtin_prefetch(&slots_[home(list[i + kAhead])], 1);
      for (size_t s = home(list[i]);; s = (s + 1) & mask_) {
        if (slots_[s] == kEmpty) {
          slots_[s] = i;
          break;
        }
        if (list_[slots_[s]] == list[i]) {
          repeats_ = true;
          break;
        }
      }
    }
  }

  std::optional<uint32_t> find(uint64_t id) const {
    for (size_t s = home(id);; s = (s + 1) & mask_) {
      const uint32_t at = slots_[s];
      if (at == kEmpty) return std::nullopt;
      if (list_[at] == id) return at;
    }
  }
  // Whether some id is listed more than once.
  bool repeats() const { return repeats_; }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  // Ids are hashes already; the mix keeps ids alike in their low bits apart.
  size_t home(uint64_t id) const { return static_cast<size_t>((id ^ (id >> 31)) * 0x9E3779B97F4A7C15ull >> 20) & mask_; }

  std::span<const uint64_t> list_;
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
  bool repeats_ = false;
};

// A candidate's distance and its place in the list.
struct Ranked {
  float key;
  uint32_t pos;
};

// Nearer first: a NaN after every number, then by distance, then by place.
bool before(const Ranked& a, const Ranked& b) {
  const bool an = std::isnan(a.key), bn = std::isnan(b.key);
  if (an != bn) return bn;
  if (!an && a.key != b.key) return a.key < b.key;
  return a.pos < b.pos;
}

// The `cap` nearest offered, in a heap whose top is the farthest of them.
class Best {
 public:
  explicit Best(size_t cap, size_t expected) : cap_(cap) { heap_.reserve(std::min(cap, expected)); }

  bool full() const { return heap_.size() >= cap_; }
  // False when a candidate this far is sure to stay out, whatever its place.
  bool may_enter(float key) const { return open_ || key <= bar_; }
  void offer(Ranked r) {
    if (!full()) {
      heap_.push_back(r);
      std::push_heap(heap_.begin(), heap_.end(), before);
    } else if (cap_ > 0 && before(r, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), before);
      heap_.back() = r;
      std::push_heap(heap_.begin(), heap_.end(), before);
    } else {
      return;
    }
    if (full()) {
      open_ = cap_ > 0 && std::isnan(heap_.front().key);
      bar_ = cap_ > 0 ? heap_.front().key : -INFINITY;
    }
  }
  // The farthest kept, when full.
  float bar() const { return bar_; }
  // Nearest first.
  std::vector<Ranked> take() {
    std::sort_heap(heap_.begin(), heap_.end(), before);
    return std::move(heap_);
  }

 private:
  size_t cap_;
  std::vector<Ranked> heap_;
  bool open_ = true;  // not full, or the farthest is a NaN
  float bar_ = INFINITY;
};

// Cosine distances of a batch, exactly cosine_distance's values: vectors at
// least as long as the query go through the grouped kernel, which streams
// several from memory at once; shorter ones (compared over their own
// length) one by one.
void cosine_batch(std::span<const float> q, float root_q, std::span<const std::span<const float>> vs, float* dist) {
  float roots[kBatch];
  for (size_t j = 0; j < vs.size();) {
    size_t e = j;
    while (e < vs.size() && e - j < kBatch && vs[e].size() >= q.size()) ++e;
    if (e > j) {
      vector::cosine_distances_and_roots(q, root_q, vs.subspan(j, e - j), dist + j, roots);
      j = e;
    } else {
      dist[j] = vector::cosine_distance(q, vs[j]);
      ++j;
    }
  }
}

// The ORDER BY distances of a batch, as the distance operators measure them.
void metric_batch(std::span<const float> q, float root_q, VecMetric metric,
                  std::span<const std::span<const float>> vs, float* dist) {
  // The grouped kernel gives the cosine kernel's values where that kernel
  // runs; elsewhere each pair is measured as the operator measures it.
  if (metric == VecMetric::Cosine && vector::has_avx2_fma()) return cosine_batch(q, root_q, vs, dist);
  for (size_t j = 0; j < vs.size(); ++j) {
    switch (metric) {
      case VecMetric::Cosine: dist[j] = vector::cosine_avx2(q, vs[j]); break;
      case VecMetric::L2: dist[j] = vector::l2_avx2(q, vs[j]); break;
      case VecMetric::Dot: dist[j] = -vector::dot_avx2(q, vs[j]); break;
      case VecMetric::L1: dist[j] = vector::l1_distance(q, vs[j]); break;
    }
  }
}

// Offers every live vector of the store whose id is a candidate, at the
// id's first place; `measure` fills a batch's distances.
template <typename Measure>
void walk_store(const VectorStore& store, const Places& places, Best& best, Measure measure) {
  store.scan([&](std::span<const uint64_t> ids, std::span<const std::span<const float>> vs) {
    poll_interrupt();
    float dist[kBatch];
    measure(vs, dist);
    for (size_t j = 0; j < ids.size(); ++j) {
      if (!best.may_enter(dist[j])) continue;
      if (const auto at = places.find(ids[j])) best.offer({dist[j], *at});
    }
  });
}

// The vectors of the list's ids in list order, a batch at a time:
// fn(places, vectors) for those that have one.
template <typename Fn>
void read_listed(const VectorStore& store, std::span<const uint64_t> list, Fn fn) {
  std::vector<uint64_t> found_ids;
  std::vector<std::span<const float>> found;
  constexpr size_t kChunk = 4096;
  uint32_t places[kBatch];
  std::span<const float> vs[kBatch];
  for (size_t lo = 0; lo < list.size(); lo += kChunk) {
    poll_interrupt();
    const std::span<const uint64_t> chunk = list.subspan(lo, std::min(kChunk, list.size() - lo));
    found_ids.clear();
    found.clear();
    store.get_many(chunk, found_ids, found);
    // The ids found are the chunk's ids that have a vector, in order.
    size_t f = 0, n = 0;
    for (size_t i = 0; i < chunk.size() && f < found_ids.size(); ++i) {
      if (found_ids[f] != chunk[i]) continue;
      places[n] = static_cast<uint32_t>(lo + i);
      vs[n] = found[f++];
      if (++n == kBatch) {
        fn(std::span<const uint32_t>(places, n), std::span<const std::span<const float>>(vs, n));
        n = 0;
      }
    }
    if (n > 0) fn(std::span<const uint32_t>(places, n), std::span<const std::span<const float>>(vs, n));
  }
}

}  // namespace

std::vector<uint64_t> nearest_candidates(const VectorStore& store, std::span<const float> q,
                                         std::span<const uint64_t> list, size_t k) {
  if (k == 0 || list.empty()) return {};
  const float root_q = std::sqrt(vector::cosine_squared_norm(q));
  const Places places(list);
  Best best(std::min(k, list.size()), list.size());
  auto measure = [&](std::span<const std::span<const float>> vs, float* dist) { cosine_batch(q, root_q, vs, dist); };
  if (list.size() * kWalkShare >= store.size()) {
    walk_store(store, places, best, measure);
  } else {
    read_listed(store, list, [&](std::span<const uint32_t> at, std::span<const std::span<const float>> vs) {
      float dist[kBatch];
      measure(vs, dist);
      for (size_t j = 0; j < at.size(); ++j) {
        // A repeated id counts at its first place only.
        if (best.may_enter(dist[j]) && places.find(list[at[j]]) == at[j]) best.offer({dist[j], at[j]});
      }
    });
  }
  std::vector<uint64_t> out;
  for (const Ranked& r : best.take()) out.push_back(list[r.pos]);
  return out;
}

void order_by_distance(const VectorStore& store, std::span<const float> q, VecMetric metric,
                       std::optional<size_t> limit, std::vector<uint64_t>& list) {
  const size_t n = list.size();
  const size_t cap = std::min(limit.value_or(n), n);
  const float root_q = std::sqrt(vector::cosine_squared_norm(q));
  auto measure = [&](std::span<const std::span<const float>> vs, float* dist) {
    metric_batch(q, root_q, metric, vs, dist);
  };
  auto keep = [&](Best& best) {
    std::vector<uint64_t> out;
    out.reserve(cap);
    for (const Ranked& r : best.take()) out.push_back(list[r.pos]);
    list = std::move(out);
  };
  if (cap < n && n * kWalkShare >= store.size()) {
    const Places places(list);
    if (!places.repeats()) {
      Best best(cap, n);
      walk_store(store, places, best, measure);
      // Candidates without a vector count FLT_MAX: while every one kept is
      // nearer, none of them can reach the page.
      if (best.full() && best.bar() < FLT_MAX) return keep(best);
    }
  }
  // Every place measured: repeated ids keep each place, and candidates
  // without a vector take theirs after every nearer one.
  Best best(cap, n);
  std::vector<bool> measured(n, false);
  read_listed(store, list, [&](std::span<const uint32_t> at, std::span<const std::span<const float>> vs) {
    float dist[kBatch];
    measure(vs, dist);
    for (size_t j = 0; j < at.size(); ++j) {
      measured[at[j]] = true;
      if (best.may_enter(dist[j])) best.offer({dist[j], at[j]});
    }
  });
  for (size_t i = 0; i < n; ++i) {
    if (!measured[i] && best.may_enter(FLT_MAX)) best.offer({FLT_MAX, static_cast<uint32_t>(i)});
  }
  keep(best);
}

}  // namespace morvane::query
