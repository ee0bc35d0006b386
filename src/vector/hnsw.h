// HNSW graph over the vectors of one vector field, measured by cosine
// distance. The graph's content is node ids and their links; vectors are
// read through a VectorAccess source.
//
// Layout: every id the graph knows (its nodes, every id named in a list, the
// entry point) has a dense slot. Lists hold slots, so a search follows links
// and marks visited nodes by array index; a slot whose node was removed (or
// never inserted) keeps its id so that lists naming it still resolve. Layer-0
// lists live in one flat array of fixed stride (count, then ids); a longer
// list, as a graph read from JSON may hold, moves to a side table. Unneeded
// dead slots are dropped when they outnumber the live ones.
//
// Vector copies: the graph keeps a copy of each slot's vector, contiguous by
// slot, with the root of its squared norm (computed in the kernel's own
// order, so distances from the copies are bit-identical to distances from
// the source). A copy is used only while the source's content stamp is the
// one it was read under. A change the source can name makes the copies of
// the ids it names stale; any other change, a different source, or a source
// without stamps makes every copy stale. A stale copy is read again from the
// source the first time an operation needs it. What the graph answers is
// therefore exactly what reading the source every time would answer.
//
// Recorded selections: every layer-0 list that a neighbour selection made
// remembers how many entries that selection kept, so that the next prune of the list takes those decisions over
// instead of measuring the candidates against each other again (see
// prune_slot). A record is dropped when the list is set any other way and,
// for every list at once, when a vector the graph may have read changes.
//
// Copies: nodes whose vectors hold the same floats are as near to one another
// as to anything, which neither the neighbour selection nor the search beam
// can be left to count as usual: a node's copies fill only the room its
// other neighbours leave, and a search counts the records at one distance
// as one place of its breadth (hnsw.cc says why).
//
// Invariants: after any insert_node completes, no list holds more ids than
// its layer allows (m_max0 on layer 0, m above); a graph read from JSON is
// taken as it is. A slot that is not a node, or a node without layers, has an
// empty layer-0 list, so layer-0 searches need not look at levels. Not
// thread-safe: searches reuse scratch buffers and fill the vector copies, so
// a graph is used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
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
  std::vector<uint32_t> sel_idx;
  std::vector<std::pair<uint64_t, uint32_t>> copies;
  std::vector<uint8_t> copy_flags;
  std::vector<float> copy_buf;
  std::vector<std::vector<float>> bufs;
  std::vector<std::span<const float>> vecs;
  std::vector<const float*> ptrs;
  std::vector<float> roots;
};
// A vector as an operation sees it: present or not, with the root of its
// squared norm.
struct VecRef {
  const float* data = nullptr;
  uint32_t len = 0;
  bool present = false;
  float root = 0;
  std::span<const float> span() const { return {data, len}; }
};
// Which distances a search's beam holds records at, so that records at one
// distance (copies of one vector) can take one place of it together: a
// counting filter over the distances' float bits, large enough for the beam
// that a record at a new distance seldom meets a count already there. A
// count of 0 means no record at that distance; any other count only that
// there may be one, which the search then checks. Every count is 0 between
// searches.
class DistanceCounts {
 public:
  // Makes room for a beam of ef distances.
  void start(size_t ef);
  // Counts a record at d; returns whether records at d may be counted already.
  bool add(float d) { return counts_[slot(d)]++ != 0; }
  void remove(float d) { --counts_[slot(d)]; }

 private:
  size_t slot(float d) const {
    uint32_t bits;
    d += 0.0f;  // -0 and 0 are one distance
    std::memcpy(&bits, &d, 4);
    return (bits * 0x9E3779B1u) >> shift_;
  }
  std::vector<uint32_t> counts_;
  uint32_t shift_ = 32;
};
// Rows of one fixed width by slot, in pages of kPageRows rows: growing moves
// no row (nothing handed out goes stale, nothing is copied) and leaves at
// most one page partly unused. New rows are zero.
template <typename T>
class SlotRows {
 public:
  static constexpr size_t kPageRows = 1024;
  SlotRows() = default;
  SlotRows(const SlotRows& o) { *this = o; }
  SlotRows& operator=(const SlotRows& o) {
    if (this == &o) return *this;
    width_ = o.width_;
    pages_.clear();
    for (const auto& p : o.pages_) {
      pages_.push_back(std::make_unique<T[]>(kPageRows * width_));
      std::copy(p.get(), p.get() + kPageRows * width_, pages_.back().get());
    }
    return *this;
  }
  SlotRows(SlotRows&&) noexcept = default;
  SlotRows& operator=(SlotRows&&) noexcept = default;

  // Drops every row and sets the width of later ones.
  void reset(size_t width) {
    width_ = width;
    pages_.clear();
  }
  size_t width() const { return width_; }
  void grow_to(size_t rows) {
    if (width_ == 0) return;
    while (pages_.size() * kPageRows < rows) pages_.push_back(std::make_unique<T[]>(kPageRows * width_));
  }
  T* row(size_t r) { return pages_[r / kPageRows].get() + (r % kPageRows) * width_; }
  const T* row(size_t r) const { return pages_[r / kPageRows].get() + (r % kPageRows) * width_; }
  size_t bytes() const { return pages_.size() * kPageRows * width_ * sizeof(T) + pages_.capacity() * sizeof(void*); }

 private:
  size_t width_ = 0;
  std::vector<std::unique_ptr<T[]>> pages_;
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

  // A new graph holding every vector of the source, inserted in ascending
  // id order.
  static HnswGraph build(const VectorAccess& get, const IterableVectors& iter, uint64_t m, uint64_t ef_construction);
  template <typename Source>
  static HnswGraph build(const Source& src, uint64_t m, uint64_t ef_construction) {
    return build(static_cast<const VectorAccess&>(src), static_cast<const IterableVectors&>(src), m, ef_construction);
  }

  // Adds one node; nothing when the source has no vector for it. A node
  // already in the graph is taken out first, as remove() does, and goes in
  // again by its current vector.
  void insert_node(uint64_t id, const VectorAccess& src, uint64_t ef_construction);
  // At most k ids, nearest first. The breadth ef_search counts distances:
  // records at one distance (copies) take one place together.
  std::vector<uint64_t> search(std::span<const float> query, const VectorAccess& src, size_t k, size_t ef_search) const;
  // Takes one node out of the graph. Every node it named whose list named it
  // back loses that link and is reconnected: the list is selected again
  // from its other links and the removed node's links on that layer. The
  // source gives the vectors those selections measure.
  void remove(uint64_t id, const VectorAccess& src);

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
  // itself from time to time); no visible change. Not while changes are
  // kept for rollback_undo.
  void compact();

  // From begin_undo on, the graph keeps the lists of each node as they were
  // before its first change, so that rollback_undo can make the graph again
  // exactly what it was (the same nodes, lists and entry point); end_undo
  // forgets them. A copy of the graph does not take them along. A COMMIT
  // that fails takes its graph changes back this way.
  void begin_undo();
  void rollback_undo();
  void end_undo() { undo_.p.reset(); }
  bool keeping_undo() const { return undo_.p != nullptr; }

  // Bytes held by the graph's own structures, its vector copies included.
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
  };
  // A query vector with the root of its squared norm, measured against many
  // vectors.
  struct Query {
    explicit Query(std::span<const float> v);
    Query(std::span<const float> v, float root) : vec(v), root(root) {}
    float distance(const detail::VecRef& b) const;
    // distance() for every vector of bs (all present).
    void distances(const detail::VecRef* bs, size_t n, float* dist, std::vector<const float*>& ptrs,
                   std::vector<float>& roots) const;
    std::span<const float> vec;
    float root;
  };
  // `skip` (a slot other than the entry) is neither measured nor expanded.
  void search_layer_slots(const Query& q, uint32_t entry, size_t ef, size_t layer, const VectorAccess& src,
                          std::vector<Cand>& out, uint32_t skip = kOverflow) const;
  void prune_slot(uint32_t b, size_t layer, size_t max_m, const VectorAccess& src);
  std::optional<uint32_t> slot_of(uint64_t id) const;
  uint64_t id_at(uint32_t s) const { return ids_[s]; }

 private:
  static constexpr uint32_t kOverflow = UINT32_MAX;
  // Level of a slot that is not a node. A node read from JSON may have no
  // layers at all, which is level -1.
  static constexpr int32_t kAbsent = -2;

  uint32_t ensure_slot(uint64_t id);
  std::span<const uint32_t> links(uint32_t s, size_t layer) const {
    if (layer == 0) {
      const uint32_t* p = l0_.row(s);
      if (*p != kOverflow) return {p + 1, *p};
      return l0_overflow_.find(s)->second;
    }
    return upper_[s][layer - 1];
  }
  void set_links(uint32_t s, size_t layer, std::span<const uint32_t> v);
  void push_link(uint32_t s, size_t layer, uint32_t x);
  // Makes s a node with level + 1 empty lists (level -1: none).
  void reset_node(uint32_t s, int64_t level);
  void drop_node(uint32_t s);
  void count_level(int64_t level, int delta);
  // Unlinks node s, reconnects the nodes that linked to it, and moves the
  // entry point off it; see remove().
  void unlink_node(uint32_t s, const VectorAccess& src);
  // Selects slot b's list on one layer again from its links other than
  // `gone` and the extra candidates.
  void repair_slot(uint32_t b, size_t layer, uint32_t gone, std::span<const uint32_t> extra, const VectorAccess& src);
  // Measures the slots from b's vector into scratch_.recs, and sorts them
  // into scratch_.sorted by ascending distance (equal distances keep their
  // order; scratch_.pos holds each one's place among recs).
  // Returns whether b has a vector.
  bool measure_sorted(uint32_t b, std::span<const uint32_t> slots, const VectorAccess& src);
  // Moves the entry point to a node with the most layers (none when the
  // graph is empty), once the entry node, whose links were `near`, has left.
  void move_entry(std::span<const std::vector<uint32_t>> near);
  std::vector<std::vector<uint64_t>> node_lists(uint32_t s) const;
  // Starts the reads of one operation from src: copies read under another
  // content stamp become stale.
  void begin_reads(const VectorAccess& src) const;
  // Slot s's vector as src holds it, from the copy when that is current.
  detail::VecRef vec(uint32_t s, const VectorAccess& src) const {
    const SlotState& st = state_[s];
    if (st.read == read_epoch_) [[likely]] {
      if (st.kind == kCopied) return {vecs_.row(s), static_cast<uint32_t>(vecs_.width()), true, st.root};
      if (st.kind == kAbsentVec) return {};
    }
    return load_vec(s, src);
  }
  detail::VecRef load_vec(uint32_t s, const VectorAccess& src) const;
  template <typename Ref, typename Known>
  size_t select(std::span<const Cand> c, size_t max_m, Ref&& ref, Known&& known, uint32_t base,
                const detail::VecRef& base_vec, std::vector<uint32_t>& out) const;
  // Records that a selection over at least its limit of candidates kept
  // the `made` entries of slot s's new layer-0 list.
  void record_selection(uint32_t s, size_t layer, size_t made) const;
  // Forgets every recorded selection.
  void drop_selections() const;
  void compact_slots();
  bool present(uint32_t s) const { return levels_[s] != kAbsent; }
  // Highest layer at which a descent from slot s can move; negative for none.
  int64_t level_of(uint32_t s) const { return levels_[s]; }

  // What begin_undo's changes overwrote: the counters then, and each slot
  // that existed then as it was before its first change. Slots made since
  // are dropped on rollback.
  struct Undo {
    struct Slot {
      int32_t level;
      std::vector<uint32_t> l0;
      std::vector<std::vector<uint32_t>> upper;
    };
    size_t slots = 0;
    std::optional<std::pair<uint64_t, uint64_t>> entry;
    size_t node_count = 0;
    size_t dead_slots = 0;
    size_t compact_floor = 0;
    std::vector<uint32_t> level_count;
    absl::flat_hash_map<uint32_t, Slot> kept;
  };
  // The journal belongs to this graph alone: a copy starts without one.
  struct UndoSlot {
    std::unique_ptr<Undo> p;
    UndoSlot() = default;
    UndoSlot(const UndoSlot&) {}
    UndoSlot& operator=(const UndoSlot& o) {
      if (this != &o) p.reset();
      return *this;
    }
    UndoSlot(UndoSlot&&) noexcept = default;
    UndoSlot& operator=(UndoSlot&&) noexcept = default;
  };
  UndoSlot undo_;
  // Before slot s changes: keeps it, once, when it existed at begin_undo.
  void keep_slot(uint32_t s) {
    if (undo_.p && s < undo_.p->slots) keep_slot_now(s);
  }
  void keep_slot_now(uint32_t s);

  uint64_t m_ = 16;
  uint64_t m_max0_ = 32;
  double level_mult_ = 0;
  std::optional<std::pair<uint64_t, uint64_t>> entry_;

  size_t cap0_ = 33;  // ids a flat layer-0 list can hold
  size_t stride0_ = 34;
  std::vector<uint64_t> ids_;                 // slot -> id
  std::vector<int32_t> levels_;               // slot -> level (layers - 1), kAbsent when not a node
  detail::SlotRows<uint32_t> l0_;             // by slot, stride0_ wide: count, ids
  absl::flat_hash_map<uint32_t, std::vector<uint32_t>> l0_overflow_;
  std::vector<std::vector<std::vector<uint32_t>>> upper_;  // slot -> layers 1..level
  absl::flat_hash_map<uint64_t, uint32_t> slot_of_;
  size_t node_count_ = 0;
  std::vector<uint32_t> level_count_;  // level + 1 -> nodes of that level
  size_t dead_slots_ = 0;
  size_t compact_floor_ = 0;  // dead slots left by the last compaction

  // Per slot: the search's visited mark, and the state of the vector copy.
  static constexpr uint8_t kAbsentVec = 0;  // the source had no vector
  static constexpr uint8_t kCopied = 1;     // in vecs_
  static constexpr uint8_t kOddLength = 2;  // not as long as vecs_ rows: in odd_
  struct SlotState {
    uint32_t visited = 0;  // search epoch that last visited the slot
    uint32_t read = 0;     // read epoch of the copy; current when read_epoch_
    float root = 0;        // root of the copy's squared norm
    uint8_t kind = kAbsentVec;
    // What the last selection that produced the layer-0 list decided: its
    // first sel_made entries were kept, and later entries were appended
    // since. Valid while sel_made > 0 and sel_gen == sel_gen_.
    uint8_t sel_made = 0;
    uint8_t sel_gen = 0;
  };
  mutable std::vector<SlotState> state_;
  // The copies of dim floats (its width; 0 until the first copy).
  mutable detail::SlotRows<float> vecs_;
  mutable absl::flat_hash_map<uint32_t, std::vector<float>> odd_;
  mutable uint64_t read_stamp_ = 0;  // content stamp the copies were read under
  mutable uint32_t read_epoch_ = 1;  // above every slot's initial 0
  // Generation of the recorded selections; renewed when a vector the graph
  // may hold changes. Only renewed when some selection was recorded since.
  mutable uint8_t sel_gen_ = 1;
  mutable bool sel_recorded_ = false;

  // Reused buffers; see the thread note above.
  struct Scratch {
    uint32_t epoch = 0;
    std::vector<Cand> cands, results, w, recs, sorted;
    std::vector<uint32_t> selected, pruned, nb_slots, pos, repair;
    std::vector<detail::VecRef> refs, krefs;
    std::vector<float> dists, roots;
    std::vector<const float*> ptrs;
    detail::SelectBufs sel;
    detail::DistanceCounts at_dist;
    std::vector<float> q_buf, v_buf;
    std::vector<uint64_t> changed;
  };
  mutable Scratch scratch_;
};

// Records of a search from one entry at one layer, ascending distance.
std::vector<MinCand> search_layer(const HnswGraph& g, std::span<const float> query, uint64_t entry, size_t ef,
                                  size_t layer, const VectorAccess& src);
// At most max_m ids chosen from candidates sorted by ascending distance to
// the vector of node `base`.
std::vector<uint64_t> select_neighbors_heuristic(std::span<const MinCand> candidates, size_t max_m,
                                                 const VectorAccess& src, uint64_t base = 0);
// Re-selects node b's list on one layer down to at most max_m ids.
void prune_neighbors(HnswGraph& g, uint64_t b, size_t layer, size_t max_m, const VectorAccess& src);

}  // namespace morvane::vector::hnsw
