#include "query/select/vector_scan.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <immintrin.h>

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
        if (list_[slots_[s]] == list[i]) break;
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
 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  // Ids are hashes already; the mix keeps ids alike in their low bits apart.
  size_t home(uint64_t id) const { return static_cast<size_t>((id ^ (id >> 31)) * 0x9E3779B97F4A7C15ull >> 20) & mask_; }

  std::span<const uint64_t> list_;
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
};

// A candidate's distance and its place in the list.
struct Ranked {
  float key;
  uint32_t pos;
};

// The ids at the places ranked, in their order.
std::vector<uint64_t> ids_at(std::span<const uint64_t> list, const std::vector<Ranked>& ranked) {
  std::vector<uint64_t> out;
  out.reserve(ranked.size());
  for (const Ranked& r : ranked) out.push_back(list[r.pos]);
  return out;
}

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

// The batch's vectors as a list, laid out in `buf` when they lie evenly
// spaced.
std::span<const std::span<const float>> spans_of(const VectorStore::ScanBatch& batch, std::span<const float>* buf) {
  if (batch.first == nullptr) return batch.vectors;
  for (size_t j = 0; j < batch.count; ++j) buf[j] = batch.vector(j);
  return {buf, batch.count};
}

// Cosine distances of a batch, exactly cosine_distance's values: vectors at
// least as long as the query go through the grouped kernel, which streams
// several from memory at once; shorter ones (compared over their own
// length) one by one. Roots the store keeps stand for the vectors' own
// when these are as long as the query (the measure covers them whole).
void cosine_batch(std::span<const float> q, float root_q, const VectorStore::ScanBatch& batch, float* dist) {
  if (batch.roots != nullptr && batch.first != nullptr && batch.len == q.size()) {
    vector::cosine_distances_in_order(q, root_q, batch.first, batch.stride, batch.count, batch.roots, dist);
    return;
  }
  std::span<const float> laid[kBatch];
  const std::span<const std::span<const float>> vs = spans_of(batch, laid);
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
void metric_batch(std::span<const float> q, float root_q, VecMetric metric, const VectorStore::ScanBatch& batch,
                  float* dist) {
  // The grouped kernel gives the cosine kernel's values where that kernel
  // runs; elsewhere each pair is measured as the operator measures it.
  if (metric == VecMetric::Cosine && vector::has_avx2_fma()) return cosine_batch(q, root_q, batch, dist);
  for (size_t j = 0; j < batch.size(); ++j) {
    const std::span<const float> v = batch.vector(j);
    switch (metric) {
      case VecMetric::Cosine: dist[j] = vector::cosine_avx2(q, v); break;
      case VecMetric::L2: dist[j] = vector::l2_avx2(q, v); break;
      case VecMetric::Dot: dist[j] = -vector::dot_avx2(q, v); break;
      case VecMetric::L1: dist[j] = vector::l1_distance(q, v); break;
    }
  }
}

// Offers every live vector of the store whose id is a candidate, at the
// id's first place; `measure` fills a batch's distances.
template <typename Measure>
void walk_store(const VectorStore& store, const Places& places, Best& best, Measure measure) {
  store.scan([&](const VectorStore::ScanBatch& batch) {
    poll_interrupt();
    float dist[kBatch];
    measure(batch, dist);
    for (size_t j = 0; j < batch.size(); ++j) {
      if (!best.may_enter(dist[j])) continue;
      if (const auto at = places.find(batch.id(j))) best.offer({dist[j], *at});
    }
  });
}

// The ids of a few vectors with their first places in the candidate list,
// found in one pass over the list: a table small enough to stay in cache.
class FewPlaces {
 public:
  explicit FewPlaces(std::span<const uint64_t> ids) {
    // Sparse, so that an id that is not here (most of the list) is told at
    // its first slot.
    size_t cap = 64;
    while (cap < 8 * ids.size()) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (uint64_t id : ids) {
      Slot* s = slot(id);
      s->used = true;
      s->id = id;
    }
    // A filter of a bit per id, sixty-four times as many bits as ids, tells
    // most of the list apart without a probe.
    size_t words = 64;
    while (words < ids.size()) words <<= 1;
    filter_.assign(words, 0);
    filter_shift_ = 64 - std::countr_zero(words * 64);
    for (uint64_t id : ids) {
      const size_t b = bit(id);
      filter_[b >> 6] |= uint64_t{1} << (b & 63);
    }
  }
  // Reads the list once; false when one of the ids is listed twice.
  bool place(std::span<const uint64_t> list) {
    bool once = true;
    for (uint32_t i = 0; i < list.size(); ++i) {
      const size_t b = bit(list[i]);
      if (!((filter_[b >> 6] >> (b & 63)) & 1)) [[likely]] continue;
      Slot* s = slot(list[i]);
      if (!s->used) continue;
      if (s->place == kNone) {
        s->place = i;
      } else {
        once = false;
      }
    }
    return once;
  }
  std::optional<uint32_t> find(uint64_t id) const {
    const Slot* s = const_cast<FewPlaces*>(this)->slot(id);
    if (!s->used || s->place == kNone) return std::nullopt;
    return s->place;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    uint64_t id = 0;
    uint32_t place = kNone;
    bool used = false;
  };
  size_t bit(uint64_t id) const { return static_cast<size_t>((id * 0xD6E8FEB86659FD93ull) >> filter_shift_); }
  // The id's slot, or the free slot where it would go.
  Slot* slot(uint64_t id) {
    size_t s = static_cast<size_t>((id ^ (id >> 31)) * 0x9E3779B97F4A7C15ull >> 20) & mask_;
    while (slots_[s].used && slots_[s].id != id) s = (s + 1) & mask_;
    return &slots_[s];
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::vector<uint64_t> filter_;
  int filter_shift_ = 0;
};

// The store's `want` nearest vectors by distance alone, with every vector
// as near as the farthest of them, whatever the candidates; NaN distances
// are left out. Most vectors cost one comparison.
class Nearest {
 public:
  struct Near {
    float key;
    uint64_t id;
  };
  explicit Nearest(size_t want) : want_(std::max<size_t>(want, 1)), prune_at_(2 * want_ + 64) {}

  // False for a key offer() would turn away (it needs no id then).
  bool may_keep(float key) const { return !(key > bar_); }
  void offer(float key, uint64_t id) {
    if (!(key <= bar_)) {
      skipped_nan_ = skipped_nan_ || std::isnan(key);
      return;
    }
    kept_.push_back({key, id});
    if (kept_.size() >= prune_at_) {
      prune();
      prune_at_ = std::max(prune_at_, 2 * kept_.size());
    }
  }
  // offer() for each of n keys, id_of(j) giving the j-th key's id: most
  // keys are turned away sixteen at a time, four compares and no branch
  // for each.
  template <typename IdOf>
  void offer_all(const float* keys, size_t n, IdOf id_of) {
    size_t j = 0;
    for (; j + 16 <= n; j += 16) {
      const __m128 bar = _mm_set1_ps(bar_);
      // Not greater than the bar: a NaN key counts as near, as in offer().
      const __m128 near = _mm_or_ps(
          _mm_or_ps(_mm_cmpngt_ps(_mm_loadu_ps(keys + j), bar), _mm_cmpngt_ps(_mm_loadu_ps(keys + j + 4), bar)),
          _mm_or_ps(_mm_cmpngt_ps(_mm_loadu_ps(keys + j + 8), bar), _mm_cmpngt_ps(_mm_loadu_ps(keys + j + 12), bar)));
      if (_mm_movemask_ps(near) == 0) [[likely]] continue;
      for (size_t t = j; t < j + 16; ++t)
        if (may_keep(keys[t])) offer(keys[t], id_of(t));
    }
    for (; j < n; ++j)
      if (may_keep(keys[j])) offer(keys[j], id_of(j));
  }
  // Keys farther than this are turned away.
  float bar() const { return bar_; }
  // Whether offering n keys can turn any away: the bar stays infinite
  // until the first prune.
  bool may_turn_away(size_t n) const { return n >= prune_at_; }
  // Every vector of the store was kept (none was farther than the rest).
  bool whole() const { return bar_ == INFINITY && !skipped_nan_; }
  std::vector<Near>& finish() {
    if (kept_.size() > want_) prune();
    return kept_;
  }

 private:
  void prune() {
    auto by_key = [](const Near& a, const Near& b) { return a.key < b.key; };
    std::nth_element(kept_.begin(), kept_.begin() + static_cast<ptrdiff_t>(want_ - 1), kept_.end(), by_key);
    bar_ = kept_[want_ - 1].key;
    std::erase_if(kept_, [&](const Near& n) { return n.key > bar_; });
  }

  size_t want_;
  size_t prune_at_;
  float bar_ = INFINITY;
  bool skipped_nan_ = false;
  std::vector<Near> kept_;
};

// A query measured by cosine distance, for the first pass over the
// store's half-precision copies.
struct CosineQuery {
  std::span<const float> q;
  float root_q;
};

// Marks a vector cosine_near_enough has ruled out (no distance is negative).
constexpr float kRuledOut = -1.0f;

// When the batch has copies to bound from: dist[j] = kRuledOut for each
// vector whose distance is sure to exceed `bar`, 0 for the others; true
// unless every one of them needs measuring anyway. False, writing nothing,
// without copies.
bool cosine_near_enough(const CosineQuery& c, const VectorStore::ScanBatch& batch, float bar, float* dist) {
  if (batch.halves == nullptr || batch.first == nullptr || batch.roots == nullptr || batch.len != c.q.size() ||
      bar == INFINITY) {
    return false;
  }
  float lb[kBatch];
  if (!vector::cosine_lower_bounds(c.q, c.root_q, batch.halves, batch.slack, batch.count, lb)) return false;
  size_t near = 0;
  for (size_t j = 0; j < batch.count; ++j) {
    // A NaN bound rules nothing out.
    const bool out = lb[j] > bar;
    dist[j] = out ? kRuledOut : 0.0f;
    near += !out;
  }
  // With most of the batch near, measuring it whole streams faster.
  return near * 4 <= batch.count;
}

// The j-th vector's cosine distance, exactly as cosine_batch measures it.
float cosine_one(const CosineQuery& c, const VectorStore::ScanBatch& batch, size_t j) {
  float d;
  vector::cosine_distances_in_order(c.q, c.root_q, batch.first + j * batch.stride, batch.stride, 1, batch.roots + j, &d);
  return d;
}

// The `cap` nearest candidates when a walk that looks at distances alone
// finds them: the store's nearest vectors, as many as should hold `cap`
// candidates at the list's share of the store, placed by `list_places` or
// in one pass over the list. None when too few of them are candidates, or when `no_repeats` and
// one of them is listed twice.
template <typename Measure>
std::optional<std::vector<Ranked>> nearest_by_distance(const VectorStore& store, std::span<const uint64_t> list,
                                                       size_t cap, bool no_repeats, const ListPlaces* list_places,
                                                       const CosineQuery* cosine, Measure measure) {
  const size_t share = std::max<size_t>(1, store.size() / std::max<size_t>(1, list.size()));
  Nearest nearest(2 * cap * share + 16);
  // The store makes copies only for a scan that can rule vectors out.
  const size_t halves_len = cosine != nullptr && nearest.may_turn_away(store.size()) ? cosine->q.size() : 0;
  auto visit = [&](const VectorStore::ScanBatch& batch) {
    poll_interrupt();
    float dist[kBatch];
    if (cosine != nullptr && cosine_near_enough(*cosine, batch, nearest.bar(), dist)) {
      // Only the vectors whose copies could come near enough are measured
      // (those farther are exactly what offer() turns away).
      for (size_t j = 0; j < batch.size(); ++j) {
        if (dist[j] == kRuledOut) continue;
        dist[j] = cosine_one(*cosine, batch, j);
        if (nearest.may_keep(dist[j])) nearest.offer(dist[j], batch.id(j));
      }
      return;
    }
    measure(batch, dist);
    nearest.offer_all(dist, batch.size(), [&](size_t j) { return batch.id(j); });
  };
  store.scan(visit, halves_len);
  auto& kept = nearest.finish();
  std::vector<uint64_t> ids(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) ids[i] = kept[i].id;
  std::vector<Ranked> found;
  if (list_places != nullptr) {
    std::vector<size_t> at;
    (*list_places)(ids, at);
    for (size_t i = 0; i < kept.size(); ++i)
      if (at[i] < list.size()) found.push_back({kept[i].key, static_cast<uint32_t>(at[i])});
  } else {
    FewPlaces places(ids);
    if (!places.place(list) && no_repeats) return std::nullopt;
    for (const auto& n : kept)
      if (const auto at = places.find(n.id)) found.push_back({n.key, *at});
  }
  // Enough candidates among vectors as near as the farthest kept: no other
  // candidate can be nearer.
  if (found.size() < cap && !nearest.whole()) return std::nullopt;
  std::sort(found.begin(), found.end(), before);
  if (found.size() > cap) found.resize(cap);
  return found;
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
                                         std::span<const uint64_t> list, size_t k, const ListPlaces* list_places) {
  if (k == 0 || list.empty()) return {};
  const float root_q = std::sqrt(vector::cosine_squared_norm(q));
  auto measure = [&](const VectorStore::ScanBatch& batch, float* dist) { cosine_batch(q, root_q, batch, dist); };
  const size_t cap = std::min(k, list.size());
  const bool walk = list.size() * kWalkShare >= store.size();
  if (walk) {
    const CosineQuery cosine{q, root_q};
    if (auto found = nearest_by_distance(store, list, cap, false, list_places, &cosine, measure)) {
      return ids_at(list, *found);
    }
  }
  // Each candidate's vector looked at, at its first place.
  const Places places(list);
  Best best(cap, list.size());
  if (walk) {
    walk_store(store, places, best, measure);
  } else {
    read_listed(store, list, [&](std::span<const uint32_t> at, std::span<const std::span<const float>> vs) {
      float dist[kBatch];
      measure(VectorStore::ScanBatch{vs}, dist);
      for (size_t j = 0; j < at.size(); ++j) {
        if (best.may_enter(dist[j]) && places.find(list[at[j]]) == at[j]) best.offer({dist[j], at[j]});
      }
    });
  }
  return ids_at(list, best.take());
}

void order_by_distance(const VectorStore& store, std::span<const float> q, VecMetric metric,
                       std::optional<size_t> limit, std::vector<uint64_t>& list) {
  const size_t n = list.size();
  const size_t cap = std::min(limit.value_or(n), n);
  const float root_q = std::sqrt(vector::cosine_squared_norm(q));
  auto measure = [&](const VectorStore::ScanBatch& batch, float* dist) {
    metric_batch(q, root_q, metric, batch, dist);
  };
  if (cap > 0 && cap < n && n * kWalkShare >= store.size()) {
    // Candidates without a vector count FLT_MAX: while every one kept is
    // nearer, none of them can reach the page.
    // The copies bound the distance cosine_batch measures, which is the
    // metric's where the kernels run.
    const CosineQuery cosine{q, root_q};
    const bool bounded = metric == VecMetric::Cosine && vector::has_avx2_fma();
    const auto found = nearest_by_distance(store, list, cap, true, nullptr, bounded ? &cosine : nullptr, measure);
    if (found && found->size() == cap && found->back().key < FLT_MAX) {
      list = ids_at(list, *found);
      return;
    }
  }
  // Every place measured: repeated ids keep each place, and candidates
  // without a vector take theirs after every nearer one.
  Best best(cap, n);
  std::vector<bool> measured(n, false);
  read_listed(store, list, [&](std::span<const uint32_t> at, std::span<const std::span<const float>> vs) {
    float dist[kBatch];
    measure(VectorStore::ScanBatch{vs}, dist);
    for (size_t j = 0; j < at.size(); ++j) {
      measured[at[j]] = true;
      if (best.may_enter(dist[j])) best.offer({dist[j], at[j]});
    }
  });
  for (size_t i = 0; i < n; ++i) {
    if (!measured[i] && best.may_enter(FLT_MAX)) best.offer({FLT_MAX, static_cast<uint32_t>(i)});
  }
  list = ids_at(list, best.take());
}

}  // namespace morvane::query
