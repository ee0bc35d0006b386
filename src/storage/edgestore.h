// The edge store: forward and reverse adjacency by node id, edge-type names,
// typed attribute columns and the metadata of edges.
//
// The store has no durable state: every open rebuilds it from the snapshot,
// the topology files and the log. In a directory database the metadata texts
// live in "edge_meta.bin" rather than in memory:
//
//   "edge_meta.bin": the compact JSON texts of the metadata values stored
//   during the current open, back to back from byte 0, with no header,
//   separator, length or checksum. Text i spans [offset i, offset i+1), the
//   last one [offset last, end); the offsets exist only in memory. The file
//   is emptied when the store is opened, since nothing ever reads the texts of
//   an earlier open, and it is never synced: the log makes edges durable.
//
// Meta indices are handed out 0, 1, 2, ... per open; an index with its top
// bit set (kNoMeta) means "no metadata". One edge is always two entries with
// equal type and meta index: one in its source's forward list, one in its
// target's reverse list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/json.h"
#include "common/populated_allocator.h"
#include "storage/mvbin.h"

namespace morvane::storage::edgestore {

inline constexpr uint32_t kNoMeta = 0xFFFFFFFF;
// Meta indices at or above this read as "no metadata".
inline constexpr uint64_t kMaxMetaCount = uint64_t{1} << 31;

struct AdjEntry {
  uint64_t peer;       // the other end: target in a forward list, source in a reverse one
  uint64_t edge_type;  // edge type id
  uint32_t meta_idx;   // kNoMeta when the edge was stored without metadata
  bool operator==(const AdjEntry&) const = default;
};

// One node's entries in one direction, as the store hands them out. Its
// memory belongs to the AdjIndex holding it: either a block of the index's
// list pool (lists written since the open) or a range of the rows loaded from
// the topology files, which are never copied one list at a time.
class AdjList {
 public:
  AdjList() = default;
  AdjList(AdjList&&) noexcept = default;
  AdjList& operator=(AdjList&&) noexcept = default;
  AdjList(const AdjList&) = delete;
  AdjList& operator=(const AdjList&) = delete;

  const AdjEntry* begin() const { return p_; }
  const AdjEntry* end() const { return p_ + n_; }
  const AdjEntry* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const AdjEntry& operator[](size_t i) const { return p_[i]; }
  const AdjEntry& front() const { return p_[0]; }
  const AdjEntry& back() const { return p_[n_ - 1]; }
  operator std::span<const AdjEntry>() const { return {p_, n_}; }

 private:
  friend class AdjIndex;
  AdjEntry* p_ = nullptr;
  uint32_t n_ = 0;
  uint32_t cap_ = 0;  // a power of two; 0: a loaded range (or nothing)
};

// The lists of one direction by node id: the lists loaded from the topology
// files as one block of rows indexed by a sorted id table, and every list
// written since (or whose loaded list was changed since) beside them. Written
// lists take their blocks from a pool of power-of-two sizes owned by the
// index, so that millions of small lists cost neither a heap allocation each
// nor, once freed, a heap left to sort out millions of small chunks.
class AdjIndex {
 public:
  AdjIndex();
  AdjIndex(AdjIndex&&) noexcept;
  AdjIndex& operator=(AdjIndex&&) noexcept;
  ~AdjIndex();

  // The node's list; null when it has no entries. Inline, as walks ask it
  // once per node they reach.
  const AdjList* find(uint64_t id) const {
    if (const size_t s = slot_of(id); s != kNoSlot) {
      const AdjList& l = slots_[s].list;
      return l.empty() ? nullptr : &l;
    }
    if (others_.empty()) return nullptr;
    auto it = others_.find(id);
    return it == others_.end() ? nullptr : &it->second;
  }
  bool contains(uint64_t id) const { return find(id) != nullptr; }
  // Nodes with at least one entry.
  size_t size() const { return lists_; }
  bool empty() const { return lists_ == 0; }
  // Entries over all lists.
  size_t entry_count() const { return entries_; }

  void push(uint64_t id, const AdjEntry& e);
  // Removes the node's entries for which `drop` holds, keeping the order of
  // the rest; an emptied list goes.
  template <typename Drop>
  void erase_if(uint64_t id, Drop&& drop) {
    AdjList* l = find_mut(id);
    if (l == nullptr || l->empty()) return;
    // A loaded range belongs to its list alone, so it shrinks in place too.
    uint32_t w = 0;
    for (uint32_t r = 0; r < l->n_; ++r) {
      if (!drop(l->p_[r])) l->p_[w++] = l->p_[r];
    }
    const size_t gone = l->n_ - w;
    l->n_ = w;
    note_removed(id, *l, gone);
  }
  // Removes the node's whole list and hands back its entries.
  std::vector<AdjEntry> take(uint64_t id);
  // Drops the last entry of the node's list: takes back its latest push.
  void pop_back(uint64_t id);
  // Makes the node's list exactly `entries` (none: no list).
  void assign(uint64_t id, std::span<const AdjEntry> entries);
  // Installs loaded lists into an empty index: `ids` ascending and distinct,
  // list k is rows[starts[k], starts[k + 1]). Lists that are empty are left
  // out. Into an index that holds lists, or with ids out of order, the
  // entries are pushed one by one instead.
  using Rows = std::vector<AdjEntry, HugePageAllocator<AdjEntry>>;
  void load(std::vector<uint64_t> ids, std::vector<uint64_t> starts, Rows rows);
  // Gives back the table room of removed lists.
  void shrink();
  void prefetch(uint64_t id) const {
    if (!slots_.empty()) __builtin_prefetch(&dir_[id >> shift_]);
    if (!others_.empty()) others_.prefetch(id);
  }

  // The lists written since the open, by node id; a large table is laid
  // out in huge pages (HugePageAllocator).
  using Others = absl::flat_hash_map<uint64_t, AdjList, absl::Hash<uint64_t>, std::equal_to<uint64_t>,
                                     HugePageAllocator<std::pair<const uint64_t, AdjList>>>;

  // Every non-empty list as (id, list): the loaded ones by ascending id,
  // then the others in no particular order.
  class const_iterator {
   public:
    using value_type = std::pair<uint64_t, const AdjList&>;
    using difference_type = std::ptrdiff_t;
    value_type operator*() const;
    const_iterator& operator++();
    bool operator==(const const_iterator& o) const { return slot_ == o.slot_ && it_ == o.it_; }

   private:
    friend class AdjIndex;
    void settle();
    const AdjIndex* ix_ = nullptr;
    size_t slot_ = 0;
    Others::const_iterator it_;
  };
  const_iterator begin() const;
  const_iterator end() const;

 private:
  struct Slot {
    uint64_t id;
    AdjList list;
  };
  struct Pool;
  static constexpr size_t kNoSlot = ~size_t{0};
  // Position of the id among the loaded slots, or kNoSlot.
  size_t slot_of(uint64_t id) const {
    if (slots_.empty()) return kNoSlot;
    const uint64_t b = id >> shift_;
    for (uint32_t j = dir_[b], stop = dir_[b + 1]; j < stop; ++j) {
      if (slots_[j].id == id) return j;
    }
    return kNoSlot;
  }
  AdjList* find_mut(uint64_t id);
  // Frees the list's block when its last entry went; drops it from the
  // others when it was one.
  void note_removed(uint64_t id, AdjList& l, size_t gone);
  void grow(AdjList& l);
  void release(AdjList& l);
  void release_all();

  std::vector<Slot, HugePageAllocator<Slot>> slots_;
  // dir_[b] = first slot whose id's top `64 - shift_` bits are >= b.
  std::vector<uint32_t> dir_;
  unsigned shift_ = 64;
  Rows rows_;
  Others others_;
  std::unique_ptr<Pool> pool_;
  size_t lists_ = 0;
  size_t entries_ = 0;
};

// One primitive attribute split out of an edge's metadata object.
struct ColVal {
  enum class Kind : uint8_t { Number, Bool };
  Kind kind = Kind::Number;
  double number = 0;
  bool boolean = false;

  static ColVal Number(double x) { return ColVal{Kind::Number, x, false}; }
  static ColVal Bool(bool b) { return ColVal{Kind::Bool, 0, b}; }
  bool is_bool() const { return kind == Kind::Bool; }
  double as_f64() const { return is_bool() ? (boolean ? 1.0 : 0.0) : number; }
};

// A number as an edge column reads it back: a float with no fraction and a
// magnitude below 2^53 as an integer (2.0 as 2, -0.0 as 0), any other as it
// is. Infinite and NaN values are for the caller to rule out.
json::Value column_number(double v);

// One attribute of one edge type: a dense column of floats by meta index.
// NaN marks an edge without a value. `is_bool` is fixed by the first value
// written (booleans are stored as 1.0 / 0.0).
struct EdgeColumn {
  std::vector<double> values;
  bool is_bool = false;

  // The value at one meta index as JSON, or none.
  std::optional<json::Value> at(uint32_t meta_idx) const;
  // The raw slot, NaN when absent or out of range.
  double raw(uint32_t meta_idx) const;
};

// The metadata values of edges by meta index: in memory, or as texts in
// "edge_meta.bin".
class MetaStore {
 public:
  enum class Kind : uint8_t { Memory, File };

  MetaStore();
  MetaStore(MetaStore&&) noexcept;
  MetaStore& operator=(MetaStore&&) noexcept;
  ~MetaStore();

  static MetaStore memory() { return MetaStore(); }
  // Opens dir/"edge_meta.bin" read-write, creating it or emptying it.
  static MetaStore open_file(const std::string& dir);

  Kind kind() const { return kind_; }
  // Stores one value and returns its meta index. Throws Error once 2^31
  // values have been stored; FatalError when the file write fails.
  uint32_t store(const json::Value& value);
  // The value at a meta index, or none.
  std::optional<json::Value> get(uint32_t meta_idx) const;
  // The number of values stored in this open.
  size_t size() const;
  // Extends the read-only mapping over everything written so far.
  void remap();
  // File kind: the offset of the next text.
  uint64_t end() const;

 private:
  struct FileState;
  Kind kind_ = Kind::Memory;
  std::vector<json::Value> values_;
  std::unique_ptr<FileState> file_;
};

class EdgeStore {
 public:
  using TypeColumns = absl::flat_hash_map<std::string, EdgeColumn, mvbin::StrHash, mvbin::StrEq>;

  EdgeStore();
  EdgeStore(EdgeStore&&) noexcept;
  EdgeStore& operator=(EdgeStore&&) noexcept;
  ~EdgeStore();

  // An empty store keeping metadata in memory.
  static EdgeStore new_fat() { return EdgeStore(); }
  // An empty store keeping metadata texts in dir/"edge_meta.bin".
  static EdgeStore open_compact(const std::string& dir);

  void link(uint64_t from, uint64_t to, uint64_t edge_type, std::string_view type_name);
  void link_meta(uint64_t from, uint64_t to, uint64_t edge_type, std::string_view type_name, const json::Value& meta);
  // Primitive attributes go into the columns, the rest (JSON null when
  // absent) into the meta store. A later pair of the same name wins.
  void link_with_attrs(uint64_t from, uint64_t to, uint64_t edge_type, std::string_view type_name,
                       const std::vector<std::pair<std::string, ColVal>>& attrs, const json::Value* meta);
  // Removes every parallel edge (from, to, type) in both directions. A list
  // left empty is removed from its map.
  void unlink(uint64_t from, uint64_t to, uint64_t edge_type);
  // Links with a meta index already stored (kNoMeta: none).
  void link_stored(uint64_t from, uint64_t to, uint64_t edge_type, std::string_view type_name, uint32_t meta_idx);
  // The columns and meta store part of link_with_attrs: returns the new meta
  // index. `found` may give, pair by pair, the column the caller already
  // looked up in columns[edge_type] (null: none yet), so that a name is
  // hashed once per edge.
  uint32_t store_attrs(uint64_t edge_type, const std::vector<std::pair<std::string, ColVal>>& attrs,
                       const json::Value* meta, std::span<EdgeColumn* const> found = {});
  // Removes every edge touching the node, and the node's own lists.
  void remove_node(uint64_t node);
  uint32_t store_meta(const json::Value& value) { return meta.store(value); }
  void remap_meta() { meta.remap(); }

  // From begin_undo on, the store keeps what each change overwrites, so
  // that rollback_undo can put the adjacency lists, type names and
  // attribute columns back as they were (metadata values stored meanwhile
  // stay, named by no edge). end_undo forgets it. A COMMIT that fails takes
  // its edge changes back this way.
  void begin_undo();
  void rollback_undo();
  void end_undo();

  std::optional<json::Value> edge_meta(const AdjEntry& e) const;
  const EdgeColumn* edge_column(uint64_t edge_type, std::string_view name) const;
  // Every column of one edge type, in unspecified order.
  std::vector<std::pair<std::string_view, const EdgeColumn*>> columns_for_type(uint64_t edge_type) const;
  // (attribute, value) of every column of the entry's type holding a value
  // at its meta index.
  std::vector<std::pair<std::string, json::Value>> edge_cols(const AdjEntry& e) const;

  // Outgoing / incoming entries of a node; empty when it has none.
  std::span<const AdjEntry> out_edges(uint64_t node) const;
  std::span<const AdjEntry> in_edges(uint64_t node) const;
  // Number of edges (forward entries).
  size_t edge_count() const;

  MetaStore meta;
  AdjIndex fwd;
  AdjIndex rev;
  absl::flat_hash_map<uint64_t, std::string> type_names;
  // Attribute columns by edge type id, then attribute name.
  absl::flat_hash_map<uint64_t, TypeColumns> columns;

 private:
  struct Undo;
  void set_type_name(uint64_t edge_type, std::string_view name);
  void push(uint64_t from, uint64_t to, uint64_t edge_type, uint32_t m);
  // Before a change of the node's list in one direction: keeps it as it is.
  void keep_list(bool rev, uint64_t id);

  std::unique_ptr<Undo> undo_;
};

}  // namespace morvane::storage::edgestore
