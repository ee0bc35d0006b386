#include "vector/hnsw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "vector/distance.h"

namespace morvane::vector::hnsw {
namespace {

using Cand = HnswGraph::Cand;
using detail::VecRef;

// Nearness order between candidate records: x before y when x.dist < y.dist,
// or the distances are equal and x's id is larger. Records carry slots; the
// ids are looked up only to break ties. Function objects, so that the heap
// and sort templates inline them.
struct Nearer {
  const uint64_t* ids;
  bool operator()(const Cand& x, const Cand& y) const {
    return x.dist < y.dist || (x.dist == y.dist && ids[x.slot] > ids[y.slot]);
  }
};
// Heap comparators: std heaps keep the "largest" on top.
struct MinHeapCmp {  // top = nearest
  Nearer nearer;
  bool operator()(const Cand& x, const Cand& y) const { return nearer(y, x); }
};
struct MaxHeapCmp {  // top = farthest
  Nearer nearer;
  bool operator()(const Cand& x, const Cand& y) const { return nearer(x, y); }
};

// Cosine distances computed from pieces (dot products, and the roots of the
// squared norms kept per vector) are bit-identical to cosine_distance, since
// the pieces follow its order. Norms cover whole vectors, so vectors of
// different lengths take the plain path.
inline float root_of(std::span<const float> v) { return std::sqrt(cosine_squared_norm(v)); }

// Asks for the first cache lines of a vector that is about to be measured;
// the hardware prefetcher follows the rest. Asking for more only stalls on
// the processor's fill buffers.
inline void prefetch_vector(const float* v, size_t len) {
  const char* p = reinterpret_cast<const char*>(v);
  __builtin_prefetch(p);
  if (len > 16) __builtin_prefetch(p + 64);
}

// A cosine distance at or below which two vectors may be copies: the
// rounding of the distance between copies stays well below it.
constexpr float kNearZero = 0x1p-20f;

// Whether both vectors are present and hold the same floats.
inline bool same_vector(const VecRef& a, const VecRef& b) {
  return a.present && b.present && a.len == b.len && std::memcmp(a.data, b.data, a.len * sizeof(float)) == 0;
}

// The place of copy `id` in the order in which node `base` links to copies:
// a mix of both ids, so that each copy links to copies of its own choosing
// and the links among many copies form a random graph, which holds them all
// together (an order the copies share would point every list at the same
// few).
inline uint64_t copy_order(uint64_t base, uint64_t id) {
  uint64_t x = id ^ (base * 0x9E3779B97F4A7C15ULL);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// An earlier selection's decision on a candidate: kept (1) or none.
constexpr int kUnknown = -1;
constexpr auto no_decisions = [](uint32_t) { return kUnknown; };

// Neighbour selection over candidates sorted by ascending distance to a base
// vector: a candidate is kept unless an already kept one is strictly nearer
// to it than the base is, up to max_m kept ones. Fewer than max_m candidates
// are all kept. Discarded candidates do not top the list up: a list full of
// near neighbours that add no direction would push out the links to other
// regions that later insertions bring, and a graph built so needs a wider
// search for the same recall.
//
// Copies of the base's vector (the same floats) are taken apart. The rule
// cannot tell them from one another, since each is exactly as near to the
// others as to the base, so among many copies it would keep copies only:
// the list of every copy would lead to copies alone, and a search that
// reached them could never leave. So the rule chooses among the other
// candidates, one place short of max_m, and the copies fill the room left
// (at least that one place), in an order of the base's own (copy_order).
// Vectors that are only nearly the same are left to the rule, which keeps a
// few of them and ways out beside them.
//
// ref(i, buf) gives candidate i's vector, reading it into buf when it is not
// held elsewhere. id_of(i) is candidate i's id; base and base_vec are the
// base's id and vector. known(i) is an earlier selection's decision on
// candidate i, taken over without measuring; see prune_slot. Writes indices
// into `c` (the rule's choices in candidate order, then the copies), and
// returns how many there are.
template <typename Rec, typename Ref, typename Known, typename IdOf>
size_t select_core(std::span<const Rec> c, size_t max_m, Ref&& ref, Known&& known, IdOf&& id_of, uint64_t base,
                   const VecRef& base_vec, detail::SelectBufs& b, std::vector<uint32_t>& out) {
  out.clear();
  if (c.size() < max_m) {
    for (uint32_t i = 0; i < c.size(); ++i) out.push_back(i);
    return out.size();
  }
  b.sel_idx.clear();
  b.vecs.clear();
  b.ptrs.clear();
  b.roots.clear();
  // Copies are among the nearest candidates, at a distance that only
  // rounding keeps from 0.
  auto& copy = b.copy_flags;
  copy.clear();
  size_t copies = 0;
  for (uint32_t i = 0; i < c.size() && c[i].dist <= kNearZero; ++i) {
    copy.push_back(same_vector(ref(i, b.copy_buf), base_vec));
    copies += copy.back();
  }
  const size_t limit = copies > 0 && max_m > 0 ? max_m - 1 : max_m;
  // An earlier decision holds while the kept set before the candidate is the
  // one the earlier run had, that is until a candidate it did not decide on
  // is kept.
  bool reuse = true;
  for (uint32_t i = 0; i < c.size() && b.sel_idx.size() < limit; ++i) {
    if (i < copy.size() && copy[i]) continue;
    const size_t k = b.sel_idx.size();
    const int was = reuse ? known(i) : kUnknown;
    // A kept candidate's vector must stay valid, so each kept one reads into
    // its own buffer (moving the outer vector keeps inner buffers in place).
    if (b.bufs.size() <= k) b.bufs.resize(k + 1);
    const VecRef r = ref(i, b.bufs[k]);
    if (!r.present) continue;
    const std::span<const float> v = r.span();
    bool keep = true;
    if (was < 0) {
      // Whether any kept vector is nearer to the candidate than the base is.
      // The answer does not depend on the order of the checks; the nearest
      // kept ones (the first) most often decide it, so the first four go
      // alone and the rest eight at a time.
      constexpr size_t kChunk = 8, kFirst = 4;
      float dists[kChunk];
      for (size_t j0 = 0; j0 < k && keep; j0 += j0 == 0 ? kFirst : kChunk) {
        const size_t cnt = std::min(j0 == 0 ? kFirst : kChunk, k - j0);
        bool same_len = true;
        for (size_t j = j0; j < j0 + cnt; ++j) same_len &= b.vecs[j].size() == v.size();
        if (same_len) {
          cosine_distances_from_roots(v, r.root, b.ptrs.data() + j0, cnt, b.roots.data() + j0, dists);
        } else {
          for (size_t j = j0; j < j0 + cnt; ++j) dists[j - j0] = cosine_distance(v, b.vecs[j]);
        }
        for (size_t j = 0; j < cnt; ++j) {
          if (dists[j] < c[i].dist) {
            keep = false;
            break;
          }
        }
      }
      if (keep) reuse = false;
    }
    if (keep) {
      b.sel_idx.push_back(i);
      b.vecs.push_back(v);
      b.ptrs.push_back(v.data());
      b.roots.push_back(r.root);
    }
  }
  out = b.sel_idx;
  if (copies > 0 && out.size() < max_m) {
    auto& ring = b.copies;
    ring.clear();
    for (uint32_t i = 0; i < copy.size(); ++i)
      if (copy[i]) ring.emplace_back(copy_order(base, id_of(i)), i);
    const size_t take = std::min(ring.size(), max_m - out.size());
    std::partial_sort(ring.begin(), ring.begin() + static_cast<ptrdiff_t>(take), ring.end());
    for (size_t j = 0; j < take; ++j) out.push_back(ring[j].second);
  }
  return out.size();
}

}  // namespace

namespace detail {

void DistanceCounts::start(size_t ef) {
  // About 32 counts per distance of the beam, at most 2^20.
  uint32_t bits = 10;
  while (bits < 20 && (size_t{1} << bits) < 32 * ef) ++bits;
  // Every count is 0 here, so a larger filter starts as a new one.
  if (counts_.size() < (size_t{1} << bits)) {
    counts_.assign(size_t{1} << bits, 0);
    shift_ = 32 - bits;
  }
}

}  // namespace detail

uint64_t draw_level(uint64_t id, uint64_t n, double level_mult) {
  uint64_t x = id + n * 0x5851F42D4C957F2DULL;
  x ^= 0x9E3779B97F4A7C15ULL;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  x *= 0x2545F4914F6CDD1DULL;
  const double u = static_cast<double>(x >> 11) * 0x1p-53;
  const double f = std::floor(-std::log(std::max(u, 1e-15)) * level_mult);
  if (!(f > 0)) return 0;  // negative, zero or NaN
  if (f >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(f);
}

HnswGraph::Query::Query(std::span<const float> v) : vec(v), root(root_of(v)) {}

float HnswGraph::Query::distance(const VecRef& b) const {
  if (b.len != vec.size()) return cosine_distance(vec, b.span());
  return cosine_from_roots(cosine_dot(vec, b.span()), root, b.root);
}

void HnswGraph::Query::distances(const VecRef* bs, size_t n, float* dist, std::vector<const float*>& ptrs,
                                 std::vector<float>& roots) const {
  if (ptrs.size() < n) {
    ptrs.resize(n);
    roots.resize(n);
  }
  size_t j = 0;
  while (j < n) {
    // Runs of vectors as long as the query go through the batched kernel.
    size_t end = j;
    for (; end < n && bs[end].len == vec.size(); ++end) {
      ptrs[end] = bs[end].data;
      roots[end] = bs[end].root;
    }
    if (end > j) {
      cosine_distances_from_roots(vec, root, ptrs.data() + j, end - j, roots.data() + j, dist + j);
      j = end;
    } else {
      dist[j] = distance(bs[j]);
      ++j;
    }
  }
}

// ---- Construction and slot storage ------------------------------------------

HnswGraph::HnswGraph(uint64_t m) {
  m_ = std::max<uint64_t>(m, 2);
  m_max0_ = 2 * m_;
  level_mult_ = 1.0 / std::log(static_cast<double>(m_));
  cap0_ = static_cast<size_t>(std::min<uint64_t>(m_max0_, 256) + 1);
  stride0_ = cap0_ + 1;
  l0_.reset(stride0_);
}

HnswGraph HnswGraph::with_params(uint64_t m, uint64_t m_max0, double level_mult) {
  HnswGraph g;
  g.m_ = m;
  g.m_max0_ = m_max0;
  g.level_mult_ = level_mult;
  // Room for a full list plus the one id appended before pruning.
  g.cap0_ = static_cast<size_t>(std::min<uint64_t>(m_max0, 256) + 1);
  g.stride0_ = g.cap0_ + 1;
  g.l0_.reset(g.stride0_);
  return g;
}

std::optional<uint32_t> HnswGraph::slot_of(uint64_t id) const {
  auto it = slot_of_.find(id);
  if (it == slot_of_.end()) return std::nullopt;
  return it->second;
}

uint32_t HnswGraph::ensure_slot(uint64_t id) {
  auto [it, inserted] = slot_of_.try_emplace(id, static_cast<uint32_t>(ids_.size()));
  if (!inserted) return it->second;
  if (ids_.size() >= kOverflow) {
    slot_of_.erase(it);
    throw std::length_error("HNSW graph is full");
  }
  ids_.push_back(id);
  levels_.push_back(kAbsent);
  l0_.grow_to(ids_.size());
  upper_.emplace_back();
  state_.emplace_back();
  vecs_.grow_to(ids_.size());
  ++dead_slots_;
  return it->second;
}

bool HnswGraph::contains(uint64_t id) const {
  auto s = slot_of(id);
  return s && present(*s);
}

void HnswGraph::set_links(uint32_t s, size_t layer, std::span<const uint32_t> v) {
  keep_slot(s);
  if (layer > 0) {
    upper_[s][layer - 1].assign(v.begin(), v.end());
    return;
  }
  state_[s].sel_made = 0;
  uint32_t* p = l0_.row(s);
  if (v.size() <= cap0_) {
    if (*p == kOverflow) l0_overflow_.erase(s);
    std::copy(v.begin(), v.end(), p + 1);
    *p = static_cast<uint32_t>(v.size());
  } else {
    l0_overflow_[s].assign(v.begin(), v.end());
    *p = kOverflow;
  }
}

void HnswGraph::push_link(uint32_t s, size_t layer, uint32_t x) {
  keep_slot(s);
  if (layer > 0) {
    upper_[s][layer - 1].push_back(x);
    return;
  }
  uint32_t* p = l0_.row(s);
  if (*p == kOverflow) {
    l0_overflow_[s].push_back(x);
  } else if (*p < cap0_) {
    p[1 + (*p)++] = x;
  } else {
    std::vector<uint32_t> v(p + 1, p + 1 + *p);
    v.push_back(x);
    l0_overflow_[s] = std::move(v);
    *p = kOverflow;
  }
}

void HnswGraph::count_level(int64_t level, int delta) {
  const size_t i = static_cast<size_t>(level + 1);
  if (level_count_.size() <= i) level_count_.resize(i + 1, 0);
  level_count_[i] += delta;
}

void HnswGraph::reset_node(uint32_t s, int64_t level) {
  keep_slot(s);
  if (!present(s)) {
    ++node_count_;
    --dead_slots_;
  } else {
    count_level(levels_[s], -1);
  }
  count_level(level, 1);
  levels_[s] = static_cast<int32_t>(level);
  state_[s].sel_made = 0;
  uint32_t* p = l0_.row(s);
  if (*p == kOverflow) l0_overflow_.erase(s);
  *p = 0;
  upper_[s].assign(static_cast<size_t>(std::max<int64_t>(level, 0)), {});
}

void HnswGraph::drop_node(uint32_t s) {
  keep_slot(s);
  count_level(levels_[s], -1);
  levels_[s] = kAbsent;
  state_[s].sel_made = 0;
  uint32_t* p = l0_.row(s);
  if (*p == kOverflow) l0_overflow_.erase(s);
  *p = 0;
  std::vector<std::vector<uint32_t>>().swap(upper_[s]);
  --node_count_;
  ++dead_slots_;
}

std::vector<std::vector<uint64_t>> HnswGraph::node_lists(uint32_t s) const {
  std::vector<std::vector<uint64_t>> out(static_cast<size_t>(levels_[s] + 1));
  for (size_t l = 0; l < out.size(); ++l)
    for (uint32_t x : links(s, l)) out[l].push_back(ids_[x]);
  return out;
}

std::optional<std::vector<std::vector<uint64_t>>> HnswGraph::node(uint64_t id) const {
  auto s = slot_of(id);
  if (!s || !present(*s)) return std::nullopt;
  return node_lists(*s);
}

void HnswGraph::set_node(uint64_t id, const std::vector<std::vector<uint64_t>>& layers) {
  if (layers.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("HNSW node has too many layers");
  const uint32_t s = ensure_slot(id);
  std::vector<std::vector<uint32_t>> slots(layers.size());
  for (size_t l = 0; l < layers.size(); ++l)
    for (uint64_t x : layers[l]) slots[l].push_back(ensure_slot(x));
  reset_node(s, static_cast<int64_t>(layers.size()) - 1);
  for (size_t l = 0; l < layers.size(); ++l) set_links(s, l, slots[l]);
}

void HnswGraph::set_entry_point(std::optional<std::pair<uint64_t, uint64_t>> ep) {
  if (ep) ensure_slot(ep->first);
  entry_ = ep;
}

bool HnswGraph::operator==(const HnswGraph& o) const {
  if (m_ != o.m_ || m_max0_ != o.m_max0_ || level_mult_ != o.level_mult_ || entry_ != o.entry_ ||
      node_count_ != o.node_count_)
    return false;
  for (uint32_t s = 0; s < ids_.size(); ++s) {
    if (!present(s)) continue;
    if (o.node(ids_[s]) != node_lists(s)) return false;
  }
  return true;
}

size_t HnswGraph::memory_bytes() const {
  size_t b = sizeof(*this);
  b += ids_.capacity() * sizeof(uint64_t) + levels_.capacity() * sizeof(int32_t) + l0_.bytes();
  b += upper_.capacity() * sizeof(upper_[0]);
  for (const auto& u : upper_) {
    b += u.capacity() * sizeof(u[0]);
    for (const auto& l : u) b += l.capacity() * sizeof(uint32_t);
  }
  for (const auto& [s, v] : l0_overflow_) b += v.capacity() * sizeof(uint32_t) + 16;
  b += slot_of_.capacity() * (sizeof(std::pair<uint64_t, uint32_t>) + 1);
  b += state_.capacity() * sizeof(SlotState) + vecs_.bytes();
  for (const auto& [s, v] : odd_) b += v.capacity() * sizeof(float) + 16;
  return b;
}

// ---- Vector copies -----------------------------------------------------------------

void HnswGraph::begin_reads(const VectorAccess& src) const {
  const uint64_t stamp = src.content_stamp();
  if (stamp != 0 && stamp == read_stamp_) return;
  // Stamps are unique to one source's contents, so a source that knows
  // read_stamp_ is the one read before, or a copy of it.
  auto& ids = scratch_.changed;
  if (stamp != 0 && read_stamp_ != 0 && src.changed_since(read_stamp_, ids)) {
    bool known_slot = false;
    for (uint64_t id : ids) {
      auto it = slot_of_.find(id);
      if (it == slot_of_.end()) continue;
      state_[it->second].read = 0;  // never current
      known_slot = true;
    }
    // A recorded selection holds only for the vectors it saw. An id without
    // a slot is in no list.
    if (known_slot) drop_selections();
    read_stamp_ = stamp;
    return;
  }
  read_stamp_ = stamp;
  drop_selections();
  if (++read_epoch_ == 0) {  // wrapped: forget every old read
    for (auto& st : state_) st.read = 0;
    read_epoch_ = 1;
  }
}

detail::VecRef HnswGraph::load_vec(uint32_t s, const VectorAccess& src) const {
  SlotState& st = state_[s];
  if (st.read == read_epoch_) {  // an odd-length copy, current
    const auto& v = odd_.find(s)->second;
    return {v.data(), static_cast<uint32_t>(v.size()), true, st.root};
  }
  const auto v = src.get(ids_[s], scratch_.v_buf);
  st.read = read_epoch_;
  const uint8_t old_kind = st.kind;
  if (!v) {
    st.kind = kAbsentVec;
  } else {
    if (vecs_.width() == 0 && !v->empty()) {
      // The first vector sets the length of the contiguous copies; no copy
      // points into vecs_ yet.
      vecs_.reset(v->size());
      vecs_.grow_to(ids_.size());
    }
    st.root = root_of(*v);
    if (!v->empty() && v->size() == vecs_.width()) {
      st.kind = kCopied;
      std::copy(v->begin(), v->end(), vecs_.row(s));
    } else {
      st.kind = kOddLength;
      // Assigning moves no other slot's buffer, so copies already handed
      // out stay valid.
      odd_[s].assign(v->begin(), v->end());
    }
  }
  if (old_kind == kOddLength && st.kind != kOddLength) odd_.erase(s);
  return vec(s, src);
}

void HnswGraph::begin_undo() {
  auto u = std::make_unique<Undo>();
  u->slots = ids_.size();
  u->entry = entry_;
  u->node_count = node_count_;
  u->dead_slots = dead_slots_;
  u->compact_floor = compact_floor_;
  u->level_count = level_count_;
  undo_.p = std::move(u);
}

void HnswGraph::keep_slot_now(uint32_t s) {
  auto [it, fresh] = undo_.p->kept.try_emplace(s);
  if (!fresh) return;
  Undo::Slot& k = it->second;
  k.level = levels_[s];
  const auto l0 = links(s, 0);
  k.l0.assign(l0.begin(), l0.end());
  k.upper = upper_[s];
}

void HnswGraph::rollback_undo() {
  std::unique_ptr<Undo> u = std::move(undo_.p);
  if (!u) return;
  for (size_t s = u->slots; s < ids_.size(); ++s) {
    slot_of_.erase(ids_[s]);
    l0_overflow_.erase(static_cast<uint32_t>(s));
    odd_.erase(static_cast<uint32_t>(s));
    // The row is taken again by the next new slot, which must find it empty.
    *l0_.row(s) = 0;
  }
  ids_.resize(u->slots);
  levels_.resize(u->slots);
  upper_.resize(u->slots);
  state_.resize(u->slots);
  for (auto& [s, k] : u->kept) {
    levels_[s] = k.level;
    set_links(s, 0, k.l0);
    upper_[s] = std::move(k.upper);
  }
  entry_ = u->entry;
  node_count_ = u->node_count;
  dead_slots_ = u->dead_slots;
  compact_floor_ = u->compact_floor;
  level_count_ = std::move(u->level_count);
  // The copies and recorded selections may describe vectors and lists the
  // rollback replaced: the next operation reads everything afresh.
  read_stamp_ = 0;
  sel_recorded_ = true;
  drop_selections();
}

void HnswGraph::compact() {
  if (undo_.p) return;  // slots are renumbered: the kept ones would no longer fit
  compact_slots();
  compact_floor_ = dead_slots_;
}

// Drops dead slots that nothing names any more and renumbers the rest.
void HnswGraph::compact_slots() {
  const size_t n = ids_.size();
  std::vector<uint8_t> keep(n, 0);
  for (uint32_t s = 0; s < n; ++s) {
    if (!present(s)) continue;
    keep[s] = 1;
    for (int64_t l = 0; l <= levels_[s]; ++l)
      for (uint32_t x : links(s, l)) keep[x] = 1;
  }
  if (entry_) keep[slot_of_.at(entry_->first)] = 1;
  std::vector<uint32_t> remap(n, kOverflow);
  uint32_t next = 0;
  for (uint32_t s = 0; s < n; ++s)
    if (keep[s]) remap[s] = next++;
  if (next == n) return;

  HnswGraph g = with_params(m_, m_max0_, level_mult_);
  g.ids_.reserve(next);
  for (uint32_t s = 0; s < n; ++s)
    if (keep[s]) g.ensure_slot(ids_[s]);
  std::vector<uint32_t> buf;
  for (uint32_t s = 0; s < n; ++s) {
    if (!present(s)) continue;
    const uint32_t t = remap[s];
    g.reset_node(t, levels_[s]);
    for (int64_t l = 0; l <= levels_[s]; ++l) {
      buf.clear();
      for (uint32_t x : links(s, l)) buf.push_back(remap[x]);
      g.set_links(t, l, buf);
    }
  }
  g.entry_ = entry_;
  *this = std::move(g);
}

// ---- Search -------------------------------------------------------------------

void HnswGraph::search_layer_slots(const Query& q, uint32_t entry, size_t ef, size_t layer, const VectorAccess& src,
                                   std::vector<Cand>& out, uint32_t skip) const {
  out.clear();
  begin_reads(src);
  Scratch& sc = scratch_;
  const VecRef ev = vec(entry, src);
  if (!ev.present) return;
  const Cand first{q.distance(ev), entry};
  if (node_count_ == 0) {
    out.push_back(first);
    return;
  }
  if (++sc.epoch == 0) {  // wrapped: forget every old mark
    for (auto& st : state_) st.visited = 0;
    sc.epoch = 1;
  }
  const uint32_t epoch = sc.epoch;
  SlotState* state = state_.data();
  state[entry].visited = epoch;
  if (skip != kOverflow) state[skip].visited = epoch;

  const Nearer nearer{ids_.data()};
  const MinHeapCmp min_cmp{nearer};
  const MaxHeapCmp max_cmp{nearer};
  auto& cands = sc.cands;
  auto& results = sc.results;
  cands.clear();
  results.clear();
  cands.push_back(first);
  results.push_back(first);
  // The beam holds the records of the ef nearest distances found: records
  // at one distance, copies of one vector, take one place. Counted one by
  // one, many copies would fill the beam at their distance and turn away
  // every farther record, among them the only ways round them to nearer
  // nodes. At most ef records of one distance are kept.
  auto& at_dist = sc.at_dist;
  at_dist.start(ef);
  at_dist.add(first.dist);
  size_t distinct = 1;

  while (!cands.empty()) {
    std::pop_heap(cands.begin(), cands.end(), min_cmp);
    const Cand c = cands.back();
    cands.pop_back();
    if (c.dist > results.front().dist && distinct >= ef) break;
    // The next candidate's list is read after this one's neighbours are
    // measured; start loading it now.
    if (layer == 0 && !cands.empty()) {
      const char* next = reinterpret_cast<const char*>(l0_.row(cands.front().slot));
      __builtin_prefetch(next);
      __builtin_prefetch(next + 64);
    }
    // Layer 0 needs no level check: a slot that is not a node, or a node
    // without layers, has an empty layer-0 list.
    if (layer > 0 && levels_[c.slot] < static_cast<int64_t>(layer)) continue;
    const auto nb = links(c.slot, layer);
    if (sc.nb_slots.size() < nb.size()) {
      sc.nb_slots.resize(nb.size());
      sc.refs.resize(nb.size());
      sc.dists.resize(nb.size());
    }
    // Every neighbour's state first, so that their loads overlap; then the
    // vectors of the new ones, measured in list order.
    for (uint32_t b : nb) __builtin_prefetch(&state[b]);
    size_t found = 0;
    for (uint32_t b : nb) {
      if (state[b].visited == epoch) continue;
      state[b].visited = epoch;
      const VecRef r = vec(b, src);
      if (!r.present) continue;
      prefetch_vector(r.data, r.len);
      sc.nb_slots[found] = b;
      sc.refs[found++] = r;
    }
    q.distances(sc.refs.data(), found, sc.dists.data(), sc.ptrs, sc.roots);
    for (size_t i = 0; i < found; ++i) {
      const float d = sc.dists[i];
      if (!(d <= results.front().dist || distinct < ef)) continue;
      size_t same = 0;  // records the beam holds at d
      if (at_dist.add(d)) {
        for (const Cand& x : results) same += x.dist == d;
        if (same >= ef) {
          at_dist.remove(d);
          continue;
        }
      }
      distinct += same == 0;
      const Cand r{d, sc.nb_slots[i]};
      cands.push_back(r);
      std::push_heap(cands.begin(), cands.end(), min_cmp);
      results.push_back(r);
      std::push_heap(results.begin(), results.end(), max_cmp);
      if (distinct > ef) {
        // The farthest distance leaves with all its records.
        const float far = results.front().dist;
        do {
          std::pop_heap(results.begin(), results.end(), max_cmp);
          results.pop_back();
          at_dist.remove(far);
        } while (!results.empty() && results.front().dist == far);
        --distinct;
      }
    }
  }
  for (const Cand& x : results) at_dist.remove(x.dist);
  out.assign(results.begin(), results.end());
  std::sort(out.begin(), out.end(), nearer);
}

std::vector<uint64_t> HnswGraph::search(std::span<const float> query, const VectorAccess& src, size_t k,
                                        size_t ef_search) const {
  std::vector<uint64_t> res;
  if (!entry_ || k == 0) return res;
  const Query q(query);
  uint32_t cur = slot_of_.at(entry_->first);
  // Layers above the entry node's own level cannot move the descent.
  const int64_t top = std::min<int64_t>(static_cast<int64_t>(std::min<uint64_t>(entry_->second, kOverflow)),
                                        level_of(cur));
  auto& w = scratch_.w;
  for (int64_t l = top; l >= 1; --l) {
    search_layer_slots(q, cur, 1, static_cast<size_t>(l), src, w);
    if (!w.empty()) cur = w.front().slot;
  }
  search_layer_slots(q, cur, std::max(ef_search, k), 0, src, w);
  const size_t n = std::min(k, w.size());
  res.reserve(n);
  for (size_t i = 0; i < n; ++i) res.push_back(ids_[w[i].slot]);
  return res;
}

// ---- Insertion --------------------------------------------------------------------

template <typename Ref, typename Known>
size_t HnswGraph::select(std::span<const Cand> c, size_t max_m, Ref&& ref, Known&& known, uint32_t base,
                         const detail::VecRef& base_vec, std::vector<uint32_t>& out) const {
  return select_core<Cand>(
      c, max_m, [&](uint32_t i, std::vector<float>&) { return ref(i); }, known,
      [&](uint32_t i) { return ids_[c[i].slot]; }, ids_[base], base_vec, scratch_.sel, out);
}

void HnswGraph::record_selection(uint32_t s, size_t layer, size_t made) const {
  // A source without stamps makes every operation start from fresh reads,
  // which would drop the record before anything could use it.
  if (layer != 0 || made == 0 || made > UINT8_MAX || read_stamp_ == 0) return;
  SlotState& st = state_[s];
  st.sel_made = static_cast<uint8_t>(made);
  st.sel_gen = sel_gen_;
  sel_recorded_ = true;
}

void HnswGraph::drop_selections() const {
  if (!sel_recorded_) return;
  sel_recorded_ = false;
  if (++sel_gen_ == 0) {  // wrapped: forget every old record
    for (auto& st : state_) st.sel_made = 0;
    sel_gen_ = 1;
  }
}

bool HnswGraph::measure_sorted(uint32_t b, std::span<const uint32_t> slots, const VectorAccess& src) {
  Scratch& sc = scratch_;
  // Without a vector the base is empty, and every distance from it is 1.
  const VecRef bv = vec(b, src);
  const Query base = bv.present ? Query(bv.span(), bv.root) : Query(std::span<const float>());
  auto& refs = sc.refs;
  auto& recs = sc.recs;
  if (refs.size() < slots.size()) refs.resize(slots.size());
  recs.clear();
  size_t found = 0;
  for (uint32_t c : slots) {
    const VecRef r = vec(c, src);
    if (!r.present) continue;
    recs.push_back(Cand{0, c});
    refs[found++] = r;
  }
  if (sc.dists.size() < found) sc.dists.resize(found);
  base.distances(refs.data(), found, sc.dists.data(), sc.ptrs, sc.roots);
  for (size_t r = 0; r < found; ++r) recs[r].dist = sc.dists[r];
  // Stable sort by distance, keeping each record's list position: insertion
  // sort, quick for lists of a few dozen.
  auto& sorted = sc.sorted;
  auto& pos = sc.pos;
  sorted.assign(recs.begin(), recs.end());
  pos.resize(found);
  for (uint32_t i = 0; i < found; ++i) {
    const Cand x = sorted[i];
    size_t j = i;
    for (; j > 0 && x.dist < sorted[j - 1].dist; --j) {
      sorted[j] = sorted[j - 1];
      pos[j] = pos[j - 1];
    }
    sorted[j] = x;
    pos[j] = i;
  }
  return bv.present;
}

void HnswGraph::prune_slot(uint32_t b, size_t layer, size_t max_m, const VectorAccess& src) {
  begin_reads(src);
  Scratch& sc = scratch_;
  const auto list = links(b, layer);
  const bool base_present = measure_sorted(b, list, src);
  const size_t found = sc.recs.size();
  const auto& sorted = sc.sorted;
  const auto& pos = sc.pos;
  // The last selection that produced this list kept its first `made`
  // entries; the rest were appended since. With the same vectors and no
  // equal distances, the kept ones come in the order that run saw them, and
  // the kept set before each of them is the one that run had (the
  // candidates it discarded decide nothing) until an appended candidate is
  // kept, so its decision stands without measuring it against the kept ones;
  // an appended one that is discarded changes nothing either. Anything else
  // is measured in full.
  size_t made = 0;
  const SlotState& st = state_[b];
  if (layer == 0 && st.sel_made != 0 && st.sel_gen == sel_gen_ && base_present && found == list.size() &&
      st.sel_made <= found) {
    bool distinct = true;
    for (size_t i = 1; i < found; ++i) distinct &= sorted[i].dist != sorted[i - 1].dist;
    if (distinct) made = st.sel_made;
  }
  select(
      sorted, max_m, [&](uint32_t i) { return vec(sorted[i].slot, src); },
      [&](uint32_t i) { return pos[i] < made ? 1 : kUnknown; }, b, vec(b, src), sc.pruned);
  for (auto& i : sc.pruned) i = sorted[i].slot;
  set_links(b, layer, sc.pruned);
  if (found >= max_m) record_selection(b, layer, sc.pruned.size());
}

void HnswGraph::insert_node(uint64_t id, const VectorAccess& src, uint64_t ef_construction) {
  Scratch& sc = scratch_;
  // Before a new id gets its slot: the source names it as changed (it was
  // just stored), and a slot's change drops the recorded selections, but a
  // new id is in no list yet.
  begin_reads(src);
  auto qv = src.get(id, sc.q_buf);
  if (!qv) return;
  const Query q(*qv);
  const uint64_t level = std::min<uint64_t>(draw_level(id, node_count_, level_mult_), kMaxLevel);
  const uint32_t s = ensure_slot(id);
  // A node inserted again (its vector changed) first leaves the graph as a
  // removal would, so that the nodes around its old place keep their paths.
  // Links that only lead to it may remain, so its own searches pass it by:
  // a node listing itself would be a dead end.
  const bool again = present(s);
  if (again) unlink_node(s, src);
  reset_node(s, static_cast<int64_t>(level));
  if (!entry_) {
    entry_ = {id, level};
    return;
  }
  const uint64_t top = entry_->second;
  uint32_t cur = slot_of_.at(entry_->first);
  // Greedy descent; layers above the entry node's level leave cur in place.
  const int64_t descend_from = std::min<int64_t>(static_cast<int64_t>(std::min<uint64_t>(top, kOverflow)),
                                                 level_of(cur));
  auto& w = sc.w;
  for (int64_t l = descend_from; l > static_cast<int64_t>(level); --l) {
    search_layer_slots(q, cur, 1, static_cast<size_t>(l), src, w, s);
    if (!w.empty()) cur = w.front().slot;
  }
  for (int64_t l = static_cast<int64_t>(std::min(top, level)); l >= 0; --l) {
    const size_t layer = static_cast<size_t>(l);
    search_layer_slots(q, cur, ef_construction, layer, src, w, s);
    if (!w.empty()) cur = w.front().slot;
    // A new node links to at most m neighbours on every layer; its list on
    // layer 0 may grow to m_max0 through the links of later nodes.
    const uint64_t max_m = layer == 0 ? m_max0_ : m_;
    select(w, m_, [&](uint32_t i) { return vec(w[i].slot, src); }, no_decisions, s, vec(s, src), sc.selected);
    for (auto& i : sc.selected) i = w[i].slot;
    set_links(s, layer, sc.selected);
    // The distances in w are the ones a prune of this list measures from the
    // node's own vector, and w is in ascending distance.
    if (w.size() >= m_) record_selection(s, layer, sc.selected.size());
    // Copy: pruning reuses the selection buffers.
    const std::vector<uint32_t> chosen = sc.selected;
    for (uint32_t b : chosen) {
      if (levels_[b] < static_cast<int64_t>(layer)) continue;
      // A neighbour may still hold a link to the node's old place: it keeps
      // that one rather than listing the node twice.
      if (again) {
        const auto held = links(b, layer);
        if (std::find(held.begin(), held.end(), s) != held.end()) continue;
      }
      push_link(b, layer, s);
      if (links(b, layer).size() > max_m) prune_slot(b, layer, max_m, src);
    }
  }
  if (level > top) entry_ = {id, level};
}

HnswGraph HnswGraph::build(const VectorAccess& get, const IterableVectors& iter, uint64_t m,
                           uint64_t ef_construction) {
  HnswGraph g(m);
  // Sources iterate in an order of their own (a hash map's, or the order
  // writes left): ascending ids make the graph a function of the vectors
  // alone, the same in every process and whichever store holds them.
  std::vector<uint64_t> ids;
  iter.iter_vectors([&](uint64_t id, std::span<const float>) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) g.insert_node(id, get, ef_construction);
  return g;
}

// ---- Removal --------------------------------------------------------------------

void HnswGraph::repair_slot(uint32_t b, size_t layer, uint32_t gone, std::span<const uint32_t> extra,
                            const VectorAccess& src) {
  Scratch& sc = scratch_;
  // Two marks: b's own links (and b and the removed node) take the first.
  if (sc.epoch >= UINT32_MAX - 2) {  // about to wrap: forget every old mark
    for (auto& st : state_) st.visited = 0;
    sc.epoch = 0;
  }
  const uint32_t epoch = ++sc.epoch;
  auto& cand = sc.repair;
  cand.clear();
  state_[b].visited = epoch;
  state_[gone].visited = epoch;
  // Repeats and a link to itself, which a graph read from JSON or an old
  // re-insert may hold, go too.
  for (uint32_t x : links(b, layer)) {
    if (state_[x].visited == epoch) continue;
    state_[x].visited = epoch;
    cand.push_back(x);
  }
  const size_t own = cand.size();
  // The replacements are marked apart, so that own links stay known.
  for (uint32_t x : extra) {
    if (state_[x].visited == epoch || state_[x].visited == epoch + 1 || !present(x) ||
        levels_[x] < static_cast<int64_t>(layer))
      continue;
    state_[x].visited = epoch + 1;
    cand.push_back(x);
  }
  ++sc.epoch;
  // Nothing to reconnect through, or nothing to measure from: only the link
  // goes.
  if (cand.size() == own || !vec(b, src).present) {
    cand.resize(own);
    set_links(b, layer, cand);
    return;
  }
  measure_sorted(b, cand, src);
  const auto& sorted = sc.sorted;
  const VecRef bv = vec(b, src);
  // b's own links stay. The removed node's neighbours are taken nearest
  // first into the room its limit leaves, each unless a link already kept
  // and nearer to b is nearer to it than b is: the selection rule, applied
  // to the replacements only. Selecting the whole list again would cut
  // every repaired list down to what a fresh selection keeps, and a graph
  // of such lists needs a wider search for the same recall.
  const size_t max_m = layer == 0 ? m_max0_ : m_;
  size_t own_kept = 0;
  for (const Cand& c : sorted) own_kept += state_[c.slot].visited == epoch;
  size_t room = max_m > own_kept ? max_m - own_kept : 0;
  auto& kept = sc.pruned;
  auto& krefs = sc.krefs;
  auto& copies = sc.sel.copies;
  kept.clear();
  krefs.clear();
  copies.clear();
  for (const Cand& c : sorted) {
    const VecRef r = vec(c.slot, src);
    bool keep = state_[c.slot].visited == epoch;
    // Copies of b's vector, as in a selection, neither rule out the other
    // replacements nor take their room: they fill what is left.
    const bool copy = c.dist <= kNearZero && same_vector(r, bv);
    if (!keep && copy) {
      copies.emplace_back(copy_order(ids_[b], ids_[c.slot]), c.slot);
      continue;
    }
    if (!keep && room > 0) {
      keep = true;
      const Query qc(r.span(), r.root);
      // The nearest kept links most often decide it: eight at a time.
      constexpr size_t kChunk = 8;
      float d[kChunk];
      for (size_t j0 = 0; j0 < krefs.size() && keep; j0 += kChunk) {
        const size_t cnt = std::min(kChunk, krefs.size() - j0);
        qc.distances(krefs.data() + j0, cnt, d, sc.ptrs, sc.roots);
        for (size_t j = 0; j < cnt; ++j) keep &= !(d[j] < c.dist);
      }
      room -= keep;
    }
    if (keep) {
      kept.push_back(c.slot);
      if (!copy) krefs.push_back(r);
    }
  }
  const size_t take = std::min(copies.size(), room);
  std::partial_sort(copies.begin(), copies.begin() + static_cast<ptrdiff_t>(take), copies.end());
  for (size_t j = 0; j < take; ++j) kept.push_back(copies[j].second);
  set_links(b, layer, kept);
}

void HnswGraph::move_entry(std::span<const std::vector<uint32_t>> near) {
  if (node_count_ == 0) {
    entry_.reset();
    return;
  }
  size_t top = level_count_.size();
  while (top > 0 && level_count_[top - 1] == 0) --top;
  const int64_t most = static_cast<int64_t>(top) - 2;  // the highest level of a node
  // Nodes of the top level link to one another, so the removed entry's own
  // links name one almost always; the whole graph is looked through only
  // when they do not.
  std::optional<uint32_t> best;
  for (const auto& list : near)
    for (uint32_t t : list)
      if (levels_[t] == most && (!best || ids_[t] < ids_[*best])) best = t;
  uint32_t pick = best.value_or(0);
  if (!best) {
    int32_t pick_level = kAbsent;
    for (uint32_t t = 0; t < levels_.size(); ++t) {
      if (levels_[t] > pick_level || (levels_[t] == pick_level && pick_level != kAbsent && ids_[t] < ids_[pick])) {
        pick_level = levels_[t];
        pick = t;
      }
    }
  }
  // A node without layers (possible only in a graph read from JSON) is
  // entered at layer 0.
  entry_ = {ids_[pick], static_cast<uint64_t>(std::max(levels_[pick], 0))};
}

void HnswGraph::unlink_node(uint32_t s, const VectorAccess& src) {
  std::vector<std::vector<uint32_t>> lists(static_cast<size_t>(levels_[s] + 1));
  for (size_t l = 0; l < lists.size(); ++l) {
    auto v = links(s, l);
    lists[l].assign(v.begin(), v.end());
  }
  drop_node(s);
  // Links are mostly mutual, so the nodes s named are the ones that lose a
  // link to it. Each reconnects through s's links on the same layer, which
  // keeps the paths that ran through s; links that only lead to s (one
  // direction of a pair was pruned) stay, as finding them would take a look
  // at every node.
  for (const auto& list : lists) {
    for (uint32_t b : list) {
      if (!present(b)) continue;
      for (int64_t l = 0; l <= levels_[b]; ++l) {
        const auto cur = links(b, l);
        if (std::find(cur.begin(), cur.end(), s) == cur.end()) continue;
        const size_t layer = static_cast<size_t>(l);
        repair_slot(b, layer, s, layer < lists.size() ? std::span<const uint32_t>(lists[layer]) : std::span<const uint32_t>(),
                    src);
      }
    }
  }
  if (entry_ && entry_->first == ids_[s]) move_entry(lists);
}

void HnswGraph::remove(uint64_t id, const VectorAccess& src) {
  begin_reads(src);
  auto found = slot_of(id);
  if (found && present(*found)) {
    unlink_node(*found, src);
  } else if (entry_ && entry_->first == id) {  // an entry point naming an id that is no node
    move_entry({});
  }
  // Dead slots that lists still name survive a compaction, so wait until
  // enough new ones have gathered since the last one: amortised O(1).
  if (dead_slots_ > compact_floor_ + std::max<size_t>(1024, node_count_)) compact();
}

// ---- Free functions ---------------------------------------------------------------

std::vector<MinCand> search_layer(const HnswGraph& g, std::span<const float> query, uint64_t entry, size_t ef,
                                  size_t layer, const VectorAccess& src) {
  std::vector<MinCand> out;
  std::vector<float> scratch;
  auto s = g.slot_of(entry);
  if (!s) {
    // An id the graph does not know has no links: the result is the entry
    // record alone when it has a vector.
    auto v = src.get(entry, scratch);
    if (v) out.push_back({entry, cosine_distance(query, *v)});
    return out;
  }
  std::vector<HnswGraph::Cand> w;
  g.search_layer_slots(HnswGraph::Query(query), *s, ef, layer, src, w);
  out.reserve(w.size());
  for (const auto& c : w) out.push_back({g.id_at(c.slot), c.dist});
  return out;
}

std::vector<uint64_t> select_neighbors_heuristic(std::span<const MinCand> candidates, size_t max_m,
                                                 const VectorAccess& src, uint64_t base) {
  detail::SelectBufs bufs;
  std::vector<uint32_t> idx;
  std::vector<float> base_buf;
  VecRef base_vec;
  if (const auto v = src.get(base, base_buf)) base_vec = VecRef{v->data(), static_cast<uint32_t>(v->size()), true, 0};
  select_core<MinCand>(
      candidates, max_m,
      [&](uint32_t i, std::vector<float>& buf) {
        const auto v = src.get(candidates[i].id, buf);
        if (!v) return VecRef{};
        return VecRef{v->data(), static_cast<uint32_t>(v->size()), true, root_of(*v)};
      },
      no_decisions, [&](uint32_t i) { return candidates[i].id; }, base, base_vec, bufs, idx);
  std::vector<uint64_t> out;
  out.reserve(idx.size());
  for (uint32_t i : idx) out.push_back(candidates[i].id);
  return out;
}

void prune_neighbors(HnswGraph& g, uint64_t b, size_t layer, size_t max_m, const VectorAccess& src) {
  auto s = g.slot_of(b);
  auto lists = g.node(b);
  if (!s || !lists || layer >= lists->size()) return;
  g.prune_slot(*s, layer, max_m, src);
}

}  // namespace morvane::vector::hnsw
