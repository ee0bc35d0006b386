// HNSW graph over the vectors of one vector field, measured by cosine
// distance. The graph holds node ids and their links only; vectors are read
// through a VectorAccess source on every use.
//
// Layout: every id the graph knows (its nodes, every id named in a list, the
// entry point) has a dense slot. Lists hold slots, so a search follows links
// and marks visited nodes by array index; a slot whose node was removed (or
// never inserted) keeps its id so that lists naming it still resolve. Layer-0
// lists live in one flat array of fixed stride (count, then ids); a longer
// list, as a graph read from JSON may hold, moves to a side table. Unneeded
// dead slots are dropped when they outnumber the live ones.
//
// Invariants: after any insert_node completes, no list holds more ids than
// its layer allows (m_max0 on layer 0, m above); a graph read from JSON is
// taken as it is. A slot that is not a node, or a node without layers, has an
// empty layer-0 list, so layer-0 searches need not look at levels. Not thread-safe: searches reuse scratch buffers held by the
// graph, so a graph is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "vector/access.h"

namespace morvane::json {
class RawValue;
}

namespace morvane::vector::hnsw {

using access::VectorAccess;

namespace detail {
// Buffers of one neighbour selection, reused between calls.
struct SelectBufs {
  std::vector<uint32_t> sel_idx, disc_idx;
  std::vector<std::vector<float>> bufs;
  std::vector<std::span<const float>> vecs;
  std::vector<float> roots;
};
}  // namespace detail

// Candidate records of a search. Nearness order: x before y when x.dist <
// y.dist, or the distances are equal and x.id > y.id.
struct MinCand {
  uint64_t id;
  float dist;
};
struct MaxCand {
  uint64_t id;
  float dist;
};

// The deterministic level of a node with this id inserted when the graph
// holds n nodes (saturating conversion of the drawn value).
uint64_t draw_level(uint64_t id, uint64_t n, double level_mult);

class HnswGraph {
 public:
  // Drawn levels above this are cut to it, so that a hostile level_mult read
  // from a file cannot make a node with billions of layers. A graph made here
  // never reaches it (at most 49 layers for m = 2).
  static constexpr uint64_t kMaxLevel = 64;

  // A new empty graph: m at least 2, m_max0 = 2m, level_mult = 1 / ln m.
  explicit HnswGraph(uint64_t m = 16);
  // A graph with these parameters taken as they are (the JSON reader).
  static HnswGraph with_params(uint64_t m, uint64_t m_max0, double level_mult);

  // A new graph holding every vector of the source, inserted in the source's
  // iteration order.
  static HnswGraph build(const VectorAccess& get, const IterableVectors& iter, uint64_t m, uint64_t ef_construction);
  template <typename Source>
  static HnswGraph build(const Source& src, uint64_t m, uint64_t ef_construction) {
    return build(static_cast<const VectorAccess&>(src), static_cast<const IterableVectors&>(src), m, ef_construction);
  }

  // Adds or re-adds one node; nothing when the source has no vector for it.
  void insert_node(uint64_t id, const VectorAccess& src, uint64_t ef_construction);
  // At most k ids, nearest first.
  std::vector<uint64_t> search(std::span<const float> query, const VectorAccess& src, size_t k, size_t ef_search) const;
  // Unlinks one node; the links other nodes hold to it are not repaired.
  void remove(uint64_t id);

  uint64_t m() const { return m_; }
  uint64_t m_max0() const { return m_max0_; }
  double level_mult() const { return level_mult_; }
  std::optional<std::pair<uint64_t, uint64_t>> entry_point() const { return entry_; }
  void set_entry_point(std::optional<std::pair<uint64_t, uint64_t>> ep);
  size_t size() const { return node_count_; }
  bool contains(uint64_t id) const;
  // The node's lists of neighbour ids, layer 0 first; none when absent.
  std::optional<std::vector<std::vector<uint64_t>>> node(uint64_t id) const;
  // Replaces a node's lists (adding the node when absent).
  void set_node(uint64_t id, const std::vector<std::vector<uint64_t>>& layers);
  // Calls fn(id, lists) for each node, in the graph's own order.
  template <typename Fn>
  void for_each_node(Fn&& fn) const {
    for (uint32_t s = 0; s < ids_.size(); ++s)
      if (present(s)) fn(ids_[s], node_lists(s));
  }

  // Field-by-field equality (nodes compared as a map).
  bool operator==(const HnswGraph& other) const;

  // Forgets removed ids that no list names any more (remove() does this by
  // itself from time to time); no visible change.
  void compact();

  // Bytes held by the graph's own structures (not the vectors).
  size_t memory_bytes() const;

  // JSON form: {"m":…,"m_max0":…,"level_mult":…,"nodes":{"<id>":[[…],…]},"entry_point":[id,layer]|null}.
  void write_json(std::string& out) const;
  std::string to_json() const;
  // Reads the JSON form; JsonError with the reader's texts ("missing field
  // `m`", "duplicate field `m`", "invalid length 3, expected struct HnswGraph
  // with 5 elements", "invalid type: ..., expected struct HnswGraph").
  static HnswGraph read_json(const json::RawValue& v);
  static HnswGraph from_json(std::string_view text);

  // Slot-level operations; the free functions below wrap them.
  struct Cand {
    float dist;
    uint32_t slot;
    uint64_t id;
    float root;  // root of the vector's squared norm when known, else NaN
  };
  // A query vector with its squared norm, measured against many vectors.
  struct Query {
    explicit Query(std::span<const float> v);
    // Also gives the root of b's squared norm, or NaN when the lengths differ.
    float distance(std::span<const float> b, float& root_b) const;
    // distance() for every vector of bs.
    void distances(std::span<const std::span<const float>> bs, float* dist, float* root_b) const;
    std::span<const float> vec;
    float root;
  };
  void search_layer_slots(const Query& q, uint32_t entry, size_t ef, size_t layer, const VectorAccess& src,
                          std::vector<Cand>& out) const;
  void prune_slot(uint32_t b, size_t layer, size_t max_m, const VectorAccess& src);
  std::optional<uint32_t> slot_of(uint64_t id) const;

 private:
  static constexpr uint32_t kOverflow = UINT32_MAX;
  // Level of a slot that is not a node. A node read from JSON may have no
  // layers at all, which is level -1.
  static constexpr int32_t kAbsent = -2;

  uint32_t ensure_slot(uint64_t id);
  std::span<const uint32_t> links(uint32_t s, size_t layer) const {
    if (layer == 0) {
      const uint32_t* p = &l0_[static_cast<size_t>(s) * stride0_];
      if (*p != kOverflow) return {p + 1, *p};
      return l0_overflow_.find(s)->second;
    }
    return upper_[s][layer - 1];
  }
  void set_links(uint32_t s, size_t layer, std::span<const uint32_t> v);
  void push_link(uint32_t s, size_t layer, uint32_t x);
  void erase_links_to(uint32_t s, uint32_t x);
  // Makes s a node with level + 1 empty lists (level -1: none).
  void reset_node(uint32_t s, int64_t level);
  void drop_node(uint32_t s);
  std::vector<std::vector<uint64_t>> node_lists(uint32_t s) const;
  void compact_slots();
  bool present(uint32_t s) const { return levels_[s] != kAbsent; }
  // Highest layer at which a descent from slot s can move; negative for none.
  int64_t level_of(uint32_t s) const { return levels_[s]; }

  uint64_t m_ = 16;
  uint64_t m_max0_ = 32;
  double level_mult_ = 0;
  std::optional<std::pair<uint64_t, uint64_t>> entry_;

  size_t cap0_ = 33;  // ids a flat layer-0 list can hold
  size_t stride0_ = 34;
  std::vector<uint64_t> ids_;                 // slot -> id
  std::vector<int32_t> levels_;               // slot -> level (layers - 1), kAbsent when not a node
  std::vector<uint32_t> l0_;                  // slot * stride0_: count, ids
  absl::flat_hash_map<uint32_t, std::vector<uint32_t>> l0_overflow_;
  std::vector<std::vector<std::vector<uint32_t>>> upper_;  // slot -> layers 1..level
  absl::flat_hash_map<uint64_t, uint32_t> slot_of_;
  size_t node_count_ = 0;
  size_t dead_slots_ = 0;
  size_t compact_floor_ = 0;  // dead slots left by the last compaction

  // Reused buffers; see the thread note above.
  struct Scratch {
    std::vector<uint32_t> visited;
    uint32_t epoch = 0;
    std::vector<Cand> cands, results, w, recs, sorted;
    std::vector<uint32_t> selected, pruned, order, nb_slots;
    std::vector<float> dists, roots, dots_tmp, norms_tmp;
    std::vector<std::vector<float>> nb_bufs, rec_bufs;
    std::vector<std::span<const float>> nb_vecs, rec_vecs;
    std::vector<std::optional<std::span<const float>>> fetched;
    detail::SelectBufs sel;
    std::vector<float> q_buf, v_buf, base_buf;
  };
  mutable Scratch scratch_;
};

// Records of a search from one entry at one layer, ascending distance.
std::vector<MinCand> search_layer(const HnswGraph& g, std::span<const float> query, uint64_t entry, size_t ef,
                                  size_t layer, const VectorAccess& src);
// At most max_m ids chosen from candidates sorted by ascending distance.
std::vector<uint64_t> select_neighbors_heuristic(std::span<const MinCand> candidates, size_t max_m,
                                                 const VectorAccess& src);
// Re-selects node b's list on one layer down to at most max_m ids.
void prune_neighbors(HnswGraph& g, uint64_t b, size_t layer, size_t max_m, const VectorAccess& src);

}  // namespace morvane::vector::hnsw
