// Writing the topology segment files from the engine and loading them back.
//
// Loading runs in two passes: the first checks the structure of every file
// (headers, name tables, offset tables, every forward block) without touching
// the engine, so a damaged file set fails with an IoError and leaves the
// engine unchanged; the second fills the node map, the memberships and the
// edge store. Within sound files, entries that cannot be resolved (a slug or
// meta text that is not UTF-8, a type or collection index out of range, a
// neighbour index past the node count) are skipped one by one.
#include "core/topology_load.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "absl/container/flat_hash_map.h"
#include "common/file.h"
#include "common/parallel.h"
#include "common/small_sort.h"
#include "common/seahash.h"
#include "common/utf8.h"
#include "core/core_db.h"
#include "core/field_index_upkeep.h"
#include "core/parts_access.h"
#include "core/read_view.h"
#include "core/spatial_upkeep.h"
#include "storage/wal/log_file.h"

namespace morvane {

namespace topo = storage::topology;
using storage::edgestore::AdjEntry;

namespace {

std::string hex_type_name(uint64_t id) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
  return std::string(buf, 16);
}

// The metadata text written for one edge: its metadata merged with its
// column values; or, for metadata that is neither an object nor null (a
// string, number, array or boolean given to link_meta), that value's text,
// which loads back through the same path.
std::optional<std::string> meta_text(const CoreDB& db, const AdjEntry& e) {
  if (auto all = core::ReadView(db).edge_all_attrs(e)) return json::to_string(*all);
  if (e.meta_idx & 0x80000000u) return std::nullopt;
  auto meta = core::parts(db).edges.edge_meta(e);
  if (!meta || meta->is_null() || meta->is_object()) return std::nullopt;
  return json::to_string(*meta);
}


// Threads of the gather's lookups, and the least work worth splitting.
constexpr size_t kParts = 4;
constexpr size_t kParallelMin = 65536;
constexpr size_t kAhead = 16;

[[noreturn]] void corrupt(const std::string& what) { throw IoError("topology: corrupt " + what); }

// Sorts items by their `id` member, items of equal ids by `tie`. Node ids
// are hashes, spread evenly: one stable pass into buckets by their top bits
// leaves a handful of items per bucket, which are sorted by insertion (a
// bucket that is not small, as ids made to collide would fill, by a
// comparison sort). Each step runs on several threads: every part counts
// its own items per bucket, so that parts fill each bucket in their order.
template <typename Vector, typename Tie>
void sort_by_id(Vector& items, Tie&& tie) {
  using T = typename Vector::value_type;
  auto less = [&tie](const T& a, const T& b) { return a.id != b.id ? a.id < b.id : tie(a) < tie(b); };
  const size_t n = items.size();
  if (n < 4096) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  constexpr int kBits = 16;
  constexpr size_t kBuckets = size_t{1} << kBits;
  const size_t parts = n >= kParallelMin ? kParts : 1;
  const size_t step = (n + parts - 1) / parts;
  // fill[p * kBuckets + b]: where part p puts its next item of bucket b.
  std::vector<uint32_t> fill(parts * kBuckets, 0);
  parallel_workers(parts, [&](size_t p) {
    uint32_t* count = fill.data() + p * kBuckets;
    for (size_t k = p * step; k < std::min(n, (p + 1) * step); ++k) ++count[items[k].id >> (64 - kBits)];
  });
  std::vector<uint32_t> start(kBuckets + 1, 0);
  uint32_t at = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    start[b] = at;
    for (size_t p = 0; p < parts; ++p) {
      const uint32_t count = fill[p * kBuckets + b];
      fill[p * kBuckets + b] = at;
      at += count;
    }
  }
  start[kBuckets] = at;
  Vector out(n);
  parallel_workers(parts, [&](size_t p) {
    uint32_t* next = fill.data() + p * kBuckets;
    for (size_t k = p * step; k < std::min(n, (p + 1) * step); ++k) {
      out[next[items[k].id >> (64 - kBits)]++] = items[k];
    }
  });
  parallel_workers(parts, [&](size_t p) {
    for (size_t b = p * kBuckets / parts; b < (p + 1) * kBuckets / parts; ++b) {
      T* first = out.data() + start[b];
      T* last = out.data() + start[b + 1];
      if (last - first > 32) {
        std::sort(first, last, less);
      } else {
        insertion_sort(first, last, less);
      }
    }
  });
  items = std::move(out);
}

template <typename T>
using Big = std::vector<T, PopulatedAllocator<T>>;

// A node id and its index in the files.
struct IdPos {
  uint64_t id;
  uint32_t pos;
};

// The node indexes of ids: the pairs sorted by id, and where the ids of
// each value of their top bits start. As ids are hashes, a lookup reads one
// directory entry and about one pair; ids made to share their top bits fall
// back to a binary search of their run.
class IdIndex {
 public:
  explicit IdIndex(std::vector<IdPos> sorted) : pairs_(std::move(sorted)) {
    int bits = 1;
    while (bits < 24 && (size_t{1} << bits) < pairs_.size()) ++bits;
    shift_ = 64 - bits;
    dir_.assign((size_t{1} << bits) + 1, 0);
    size_t k = 0;
    for (size_t b = 0; b + 1 < dir_.size(); ++b) {
      dir_[b] = static_cast<uint32_t>(k);
      while (k < pairs_.size() && (pairs_[k].id >> shift_) == b) ++k;
    }
    dir_.back() = static_cast<uint32_t>(pairs_.size());
  }

  void prefetch(uint64_t id) const { __builtin_prefetch(&dir_[id >> shift_]); }
  // Fetches the first pair of the id's run; its directory entry should
  // have been fetched a while before.
  void prefetch_pair(uint64_t id) const { __builtin_prefetch(pairs_.data() + dir_[id >> shift_]); }

  uint32_t find(uint64_t id) const {
    const uint64_t b = id >> shift_;
    const IdPos* first = pairs_.data() + dir_[b];
    const IdPos* last = pairs_.data() + dir_[b + 1];
    if (last - first > 8) {
      first = std::lower_bound(first, last, id, [](const IdPos& p, uint64_t v) { return p.id < v; });
      return first != last && first->id == id ? first->pos : topo::kNone;
    }
    for (; first != last; ++first) {
      if (first->id == id) return first->pos;
    }
    return topo::kNone;
  }

 private:
  std::vector<IdPos> pairs_;
  std::vector<uint32_t> dir_;
  int shift_ = 63;
};

// Splits [0, n) into `parts` ranges, the bounds as a list.
std::vector<size_t> split(size_t n, size_t parts) {
  if (n < kParallelMin) parts = 1;
  std::vector<size_t> bound(parts + 1);
  for (size_t p = 0; p <= parts; ++p) bound[p] = n * p / parts;
  return bound;
}

// The nodes in file order, each with its entry (none for an edge end that
// has no node).
using Members = Big<std::pair<uint64_t, const NodeData*>>;

void add_member(Members& members, uint64_t id, const NodeData* node) {
  if (members.size() >= topo::kNone) throw IoError("topology: too many nodes for one segment");
  members.emplace_back(id, node);
}

// Places the collection members: collections by id, each one's members in
// their order (the lists are settled: an id is listed once). Returns their ids
// with their indexes, sorted by id.
std::vector<IdPos> place_collection_members(const CoreDB& db, Members& members) {
  std::vector<uint64_t> cids;
  cids.reserve(core::parts(db).lists.members.size());
  for (const auto& [cid, list] : core::parts(db).lists.members) cids.push_back(cid);
  std::sort(cids.begin(), cids.end());
  std::vector<uint64_t> listed;
  for (uint64_t cid : cids) {
    const auto& list = core::parts(db).lists.members.at(cid);
    listed.insert(listed.end(), list.begin(), list.end());
  }
  std::vector<IdPos> in_colls;
  std::vector<const NodeData*> found(listed.size());
  parallel_ranges(listed.size(), kParts, kParallelMin, [&](size_t, size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      if (k + kAhead < end) core::parts(db).nodes.prefetch(listed[k + kAhead]);
      found[k] = db.node_data(listed[k]);
    }
  });
  in_colls.reserve(listed.size());
  for (size_t k = 0; k < listed.size(); ++k) {
    if (found[k]) in_colls.push_back({listed[k], static_cast<uint32_t>(k)});
  }
  sort_by_id(in_colls, [](const IdPos& p) { return p.pos; });
  std::vector<uint8_t> again(listed.size(), 0);
  size_t kept = 0;
  for (size_t k = 0; k < in_colls.size(); ++k) {
    if (k > 0 && in_colls[k].id == in_colls[kept - 1].id) {
      again[in_colls[k].pos] = 1;
    } else {
      in_colls[kept++] = in_colls[k];
    }
  }
  in_colls.resize(kept);
  // Listing place to node index.
  std::vector<uint32_t> index_of(listed.size(), topo::kNone);
  for (size_t k = 0; k < listed.size(); ++k) {
    if (!found[k] || again[k]) continue;
    index_of[k] = static_cast<uint32_t>(members.size());
    add_member(members, listed[k], found[k]);
  }
  parallel_ranges(in_colls.size(), kParts, kParallelMin, [&](size_t, size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) in_colls[k].pos = index_of[in_colls[k].pos];
  });
  return in_colls;
}

// Places the nodes outside any collection after the members, by id, and
// fills `file_index` (the index of every node in the node map's walk).
// Returns their ids with their indexes, sorted by id.
std::vector<IdPos> place_loose_nodes(const CoreDB& db, const std::vector<IdPos>& in_colls, Members& members,
                                     std::vector<uint32_t>* file_index) {
  struct Loose {
    uint64_t id;
    const NodeData* node;
    uint32_t walk;
  };
  Big<Loose> loose;
  loose.reserve(core::parts(db).nodes.size());
  for (const auto& [id, nd] : core::parts(db).nodes) loose.push_back({id, &nd, static_cast<uint32_t>(loose.size())});
  if (file_index) file_index->assign(loose.size(), topo::kNone);
  if (!in_colls.empty()) {
    const IdIndex colls(in_colls);
    std::vector<uint32_t> at(loose.size());
    parallel_ranges(loose.size(), kParts, kParallelMin, [&](size_t, size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) {
        if (k + kAhead < end) colls.prefetch(loose[k + kAhead].id);
        at[k] = colls.find(loose[k].id);
      }
    });
    size_t kept = 0;
    for (size_t k = 0; k < loose.size(); ++k) {
      if (at[k] == topo::kNone) {
        loose[kept++] = loose[k];
      } else if (file_index) {
        (*file_index)[k] = at[k];
      }
    }
    loose.resize(kept);
  }
  sort_by_id(loose, [](const Loose& l) { return l.walk; });
  const size_t base = members.size();
  if (base + loose.size() > topo::kNone) throw IoError("topology: too many nodes for one segment");
  members.resize(base + loose.size());
  std::vector<IdPos> loose_at(loose.size());
  parallel_ranges(loose.size(), kParts, kParallelMin, [&](size_t, size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      const Loose& l = loose[k];
      const uint32_t p = static_cast<uint32_t>(base + k);
      if (file_index) (*file_index)[l.walk] = p;
      loose_at[k] = {l.id, p};
      members[base + k] = {l.id, l.node};
    }
  });
  return loose_at;
}

// The index of every node in the files. Edge ends without a node take the
// next indexes as they are met.
class Positions {
 public:
  Positions(std::vector<IdPos> by_id, Members& members) : index(std::move(by_id)), members_(members) {}

  uint32_t operator()(uint64_t id) {
    if (const uint32_t p = index.find(id); p != topo::kNone) return p;
    auto [it, fresh] = ends_.try_emplace(id, static_cast<uint32_t>(members_.size()));
    if (fresh) add_member(members_, id, nullptr);
    return it->second;
  }
  // The index of an id already placed, else kNone; on several threads.
  uint32_t find(uint64_t id) const {
    if (const uint32_t p = index.find(id); p != topo::kNone) return p;
    auto it = ends_.find(id);
    return it == ends_.end() ? topo::kNone : it->second;
  }
  size_t count() const { return members_.size(); }

  // The nodes' indexes, without the edge ends: lookups on several threads.
  const IdIndex index;

 private:
  absl::flat_hash_map<uint64_t, uint32_t> ends_;
  Members& members_;
};

// The forward lists in the order of their sources' indexes (one list per
// source).
struct SourceLists {
  Big<std::pair<uint64_t, std::span<const AdjEntry>>> lists;
  std::vector<uint32_t> from;  // each list's source index
  std::vector<size_t> first;   // each list's first edge in file order, then the edge count
};

SourceLists order_lists_by_source(const CoreDB& db, Positions& position) {
  // The lists lie scattered over the heap: their ids, addresses and lengths
  // are taken while the index is walked in its own order, and their
  // sources looked up on several threads.
  Big<std::pair<uint64_t, std::span<const AdjEntry>>> lists;
  lists.reserve(core::parts(db).edges.fwd.size());
  for (const auto& [src, list] : core::parts(db).edges.fwd) {
    if (!list.empty()) lists.emplace_back(src, list);
  }
  std::vector<uint32_t> from(lists.size());
  parallel_ranges(lists.size(), kParts, kParallelMin, [&](size_t, size_t begin, size_t end) {
    for (size_t l = begin; l < end; ++l) {
      if (l + kAhead < end) position.index.prefetch(lists[l + kAhead].first);
      from[l] = position.index.find(lists[l].first);
    }
  });
  {
    // Sources without a node, by id.
    std::vector<std::pair<uint64_t, size_t>> sourceless;
    for (size_t l = 0; l < lists.size(); ++l) {
      if (from[l] == topo::kNone) sourceless.emplace_back(lists[l].first, l);
    }
    std::sort(sourceless.begin(), sourceless.end());
    for (const auto& [src, l] : sourceless) from[l] = position(src);
  }
  // Every source has one list: its index's slot is written by one part
  // only. Each part of the indexes then counts its lists, and copies them
  // to where the counts before it put them.
  std::vector<uint32_t> list_at(position.count(), topo::kNone);
  parallel_ranges(lists.size(), kParts, kParallelMin, [&](size_t, size_t begin, size_t end) {
    for (size_t l = begin; l < end; ++l) list_at[from[l]] = static_cast<uint32_t>(l);
  });
  std::vector<size_t> part_first(kParts + 1, 0);
  parallel_ranges(list_at.size(), kParts, kParallelMin, [&](size_t part, size_t begin, size_t end) {
    part_first[part + 1] = static_cast<size_t>(std::count_if(list_at.begin() + static_cast<ptrdiff_t>(begin),
                                                             list_at.begin() + static_cast<ptrdiff_t>(end),
                                                             [](uint32_t l) { return l != topo::kNone; }));
  });
  for (size_t part = 0; part < kParts; ++part) part_first[part + 1] += part_first[part];
  SourceLists out;
  out.lists.resize(lists.size());
  out.from.resize(lists.size());
  parallel_ranges(list_at.size(), kParts, kParallelMin, [&](size_t part, size_t begin, size_t end) {
    size_t j = part_first[part];
    for (size_t p = begin; p < end; ++p) {
      if (p + kAhead < end && list_at[p + kAhead] != topo::kNone) __builtin_prefetch(&lists[list_at[p + kAhead]]);
      if (list_at[p] == topo::kNone) continue;
      out.lists[j] = lists[list_at[p]];
      out.from[j] = static_cast<uint32_t>(p);
      ++j;
    }
  });
  out.first.assign(out.lists.size() + 1, 0);
  for (size_t l = 0; l < out.lists.size(); ++l) out.first[l + 1] = out.first[l] + out.lists[l].second.size();
  return out;
}

// The edges copied in file order by several parts, each over a stretch of
// lists. Each part numbers the types it meets in the order it meets them;
// number_types turns these into the files' numbers.
struct EdgeParts {
  std::vector<size_t> part_lists;  // the lists' bounds of each part
  std::vector<std::vector<uint64_t>> types;
  std::vector<std::vector<std::pair<size_t, const AdjEntry*>>> with_meta;
  Big<uint64_t> peers;  // each edge's far end
  size_t count() const { return part_lists.size() - 1; }
};

EdgeParts copy_edges(const SourceLists& s, topo::IndexedEdges& in) {
  EdgeParts out;
  in.edges.resize(s.first.back());
  out.peers = Big<uint64_t>(s.first.back());
  out.part_lists = split(s.lists.size(), kParts);
  const size_t parts = out.count();
  out.types.resize(parts);
  out.with_meta.resize(parts);
  // A node's edges often alternate between types, so the last few are
  // kept at hand.
  parallel_workers(parts, [&](size_t part) {
    struct Recent {
      uint64_t type;
      uint32_t local = topo::kNone;
    };
    std::array<Recent, 16> recent{};
    absl::flat_hash_map<uint64_t, uint32_t> local;
    std::vector<uint64_t>& types = out.types[part];
    const size_t end = out.part_lists[part + 1];
    for (size_t l = out.part_lists[part]; l < end; ++l) {
      if (l + kAhead < end) __builtin_prefetch(s.lists[l + kAhead].second.data());
      const std::span<const AdjEntry> list = s.lists[l].second;
      for (size_t j = 0, k = s.first[l]; j < list.size(); ++j, ++k) {
        const AdjEntry& e = list[j];
        Recent& r = recent[e.edge_type % recent.size()];
        if (r.local == topo::kNone || r.type != e.edge_type) {
          auto [it, fresh] = local.try_emplace(e.edge_type, static_cast<uint32_t>(types.size()));
          if (fresh) types.push_back(e.edge_type);
          r = {e.edge_type, it->second};
        }
        in.edges[k] = {s.from[l], 0, r.local, topo::kNone};
        out.peers[k] = e.peer;
        // An edge stored without metadata has neither a value nor columns.
        if (e.meta_idx != storage::edgestore::kNoMeta) out.with_meta[part].emplace_back(k, &e);
      }
    }
  });
  return out;
}

// Types and metadata texts are numbered in edge order, as they first
// appear. Returns each part's type numbers by its own.
std::vector<std::vector<uint32_t>> number_types_and_meta(const CoreDB& db, EdgeParts& parts, topo::IndexedEdges& in) {
  std::vector<std::vector<uint32_t>> type_number(parts.count());
  absl::flat_hash_map<uint64_t, uint32_t> numbered;
  for (size_t part = 0; part < parts.count(); ++part) {
    for (uint64_t type : parts.types[part]) {
      auto [it, fresh] = numbered.try_emplace(type, 0);
      if (fresh) {
        auto name = core::parts(db).edges.type_names.find(type);
        it->second = in.types.intern(name != core::parts(db).edges.type_names.end() ? std::string_view(name->second)
                                                                       : std::string_view(hex_type_name(type)));
      }
      type_number[part].push_back(it->second);
    }
  }
  for (const auto& part : parts.with_meta) {
    for (const auto& [k, e] : part) {
      if (auto text = meta_text(db, *e)) in.edges[k].meta = in.add_meta(std::move(*text));
    }
  }
  parts.with_meta = {};
  return type_number;
}

// Puts each edge's type number and far end in place. The far ends are
// looked up on several threads, over the same stretches of edges; the few
// that name no node get their indexes afterwards, in edge order.
void place_far_ends(const EdgeParts& parts, const std::vector<size_t>& first,
                    const std::vector<std::vector<uint32_t>>& type_number, Positions& position,
                    topo::IndexedEdges& in) {
  const IdIndex& index = position.index;
  std::vector<std::vector<size_t>> missing(parts.count());
  parallel_workers(parts.count(), [&](size_t part) {
    const std::vector<uint32_t>& number = type_number[part];
    const size_t end = first[parts.part_lists[part + 1]];
    for (size_t k = first[parts.part_lists[part]]; k < end; ++k) {
      if (k + 2 * kAhead < end) index.prefetch(parts.peers[k + 2 * kAhead]);
      if (k + kAhead < end) index.prefetch_pair(parts.peers[k + kAhead]);
      topo::IndexedEdge& e = in.edges[k];
      e.type = number[e.type];
      e.to = index.find(parts.peers[k]);
      if (e.to == topo::kNone) missing[part].push_back(k);
    }
  });
  for (const auto& part : missing) {
    for (size_t k : part) in.edges[k].to = position(parts.peers[k]);
  }
}

// Each node's incoming edges in their link order (the files keep that
// order beside each reverse block, which matches them against its entries'
// sources). The lists are read in place while the files are made.
void reverse_orders(const CoreDB& db, const Members& members, topo::IndexedEdges& in) {
  const auto& rev = core::parts(db).edges.rev;
  const size_t n = members.size();
  in.rev_lists.resize(n);
  parallel_ranges(n, kParts, kParallelMin, [&](size_t, size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) {
      if (t + kAhead < end) rev.prefetch(members[t + kAhead].first);
      if (const storage::edgestore::AdjList* list = rev.find(members[t].first)) in.rev_lists[t] = *list;
    }
  });
}

// The node records, in file order. They borrow the entries' texts: nothing
// changes the node map while the files are made.
Big<topo::TopoNodeRef> node_records(const Members& members) {
  Big<topo::TopoNodeRef> nodes(members.size());
  parallel_ranges(members.size(), kParts, kParallelMin, [&](size_t, size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      const auto [id, nd] = members[k];
      if (k + kAhead < end) {
        if (const NodeData* ahead = members[k + kAhead].second) __builtin_prefetch(ahead);
      }
      topo::TopoNodeRef& node = nodes[k];
      node.hash = id;
      if (nd) {
        node.slug = nd->slug;
        node.collection = nd->collection;
        node.payload_offset = nd->payload_offset;
        node.payload_len = nd->payload_len;
        node.spatial = nd->spatial_meta ? &*nd->spatial_meta : nullptr;
      } else {
        node.edge_end_only = true;
      }
    }
  });
  return nodes;
}

}  // namespace

topo::TopologyBlob gather_topology(const CoreDB& db, std::vector<uint32_t>* file_index, const topo::FileReady& ready) {
  // Member lists may still hold ids noted to leave them (core/id_lists.h),
  // a node that joined again then twice: settled, each id has one place,
  // the one the handle shows. A compaction settles them before it starts
  // the thread that runs this, so that this is then no change.
  core::settle_id_lists(db);
  // Nodes in file order: each collection's members in their order, so that a
  // collection keeps its order through a compaction and the next open (which
  // appends members in file order), collections by id; then the nodes
  // outside any collection, by id; then the edge ends that have no node (no
  // entry). Edges follow in the order of their source's index. The same
  // engine state always gives the same files, whatever order its maps keep.
  // Every end is looked up once, in an index of positions sorted by id. The
  // records themselves are made once, in file order.
  // The large arrays below have their pages made present at once.
  Members members;
  members.reserve(core::parts(db).nodes.size());
  std::vector<IdPos> by_id;
  {
    const std::vector<IdPos> in_colls = place_collection_members(db, members);
    const std::vector<IdPos> loose = place_loose_nodes(db, in_colls, members, file_index);
    by_id.reserve(in_colls.size() + loose.size());
    std::merge(in_colls.begin(), in_colls.end(), loose.begin(), loose.end(), std::back_inserter(by_id),
               [](const IdPos& a, const IdPos& b) { return a.id < b.id; });
  }
  Positions position(std::move(by_id), members);
  SourceLists sources = order_lists_by_source(db, position);
  topo::IndexedEdges in;
  EdgeParts parts = copy_edges(sources, in);
  const std::vector<std::vector<uint32_t>> type_number = number_types_and_meta(db, parts, in);
  sources.lists = {};
  sources.from = {};
  place_far_ends(parts, sources.first, type_number, position, in);
  parts.peers = {};
  reverse_orders(db, members, in);
  const Big<topo::TopoNodeRef> nodes = node_records(members);
  members = {};
  return topo::build_indexed(nodes, std::move(in), ready);
}

void core::write_topology_files(const CoreDB& db, const std::string& dir) {
  topo::TopologyBlob blob = gather_topology(db);
  for (size_t f = 0; f < topo::kFileNames.size(); ++f) {
    write_atomic(dir, topo::kFileNames[f], blob.*topo::kFileMembers[f]);
  }
}

std::optional<std::string> core::check_topology_files(const CoreDB& db) {
  const EngineParts& p = core::parts(db);
  if (!p.dir || !p.wal.writer() || p.wal.writer()->logical_end() > storage::wal::kHeaderSize || db.transaction().open())
    return std::nullopt;
  std::array<std::string, topo::kRequiredFiles> files;
  for (size_t f = 0; f < topo::kRequiredFiles; ++f) {
    const std::string path = join_path(*p.dir, topo::kFileNames[f]);
    if (!path_exists(path)) return std::nullopt;
    files[f] = read_file(path);
  }
  auto made = topo::TopologyView::from_slices(files[0], files[1], files[2], files[3], files[4], files[5]);
  if (auto* err = std::get_if<std::string>(&made)) return "the topology files do not load: " + *err;
  const topo::TopologyView& view = std::get<topo::TopologyView>(made);
  const uint64_t n = view.node_count;
  std::vector<uint64_t> id(n);
  absl::flat_hash_map<uint64_t, std::vector<uint64_t>> members;
  for (uint64_t i = 0; i < n; ++i) {
    const topo::NodeRecord rec = *view.node_record(i);
    id[i] = rec.hash;
    if (rec.collection_idx < view.coll_names.size() && !(rec.flags & topo::kFlagEdgeEnd)) {
      members[seahash(view.coll_names[rec.collection_idx])].push_back(rec.hash);
    }
  }
  core::settle_id_lists(db);
  for (const auto& [cid, list] : p.lists.members) {
    auto filed = members.find(cid);
    if (list.empty() && filed == members.end()) continue;
    if (filed == members.end() || filed->second != list) {
      auto name = p.coll_names.find(cid);
      return "the members of collection '" + (name == p.coll_names.end() ? std::string("?") : name->second) +
             "' are not in the order the topology files hold";
    }
  }
  for (const auto& [cid, list] : members) {
    if (!p.lists.members.contains(cid)) return std::string("the topology files hold members of a collection with none");
  }
  std::vector<uint64_t> type_id(view.type_names.size());
  for (size_t t = 0; t < type_id.size(); ++t) type_id[t] = seahash(view.type_names[t]);
  std::vector<topo::EdgeRec> block;
  std::vector<uint32_t> order;
  size_t entries[2] = {0, 0};
  for (const bool forward : {true, false}) {
    const std::string_view adj = forward ? view.adj_fwd : view.adj_rev;
    const auto& index = forward ? p.edges.fwd : p.edges.rev;
    for (uint64_t i = 0; i < n; ++i) {
      if (!view.decode_block(adj, i, block) || !view.link_order(adj, i, order)) {
        return "the topology files hold a malformed block of node " + std::to_string(i);
      }
      const storage::edgestore::AdjList* list = index.find(id[i]);
      const size_t held = list ? list->size() : 0;
      entries[!forward] += block.size();
      bool same = held == block.size() && (order.empty() || order.size() == block.size());
      for (size_t j = 0; same && j < held; ++j) {
        const topo::EdgeRec& e = block[order.empty() ? j : order[j]];
        same = e.neighbour < n && e.type_idx < type_id.size() && (*list)[j].peer == id[e.neighbour] &&
               (*list)[j].edge_type == type_id[e.type_idx];
      }
      if (!same) {
        const NodeData* nd = db.node_data(id[i]);
        return std::string(forward ? "outgoing" : "incoming") + " edges of node '" + (nd ? std::string(nd->slug) : std::string("?")) +
               "' are not in the order the topology files hold";
      }
    }
  }
  if (entries[0] != p.edges.fwd.entry_count() || entries[1] != p.edges.rev.entry_count()) {
    return std::string("the edges are not those the topology files hold");
  }
  return std::nullopt;
}

void core::load_topology_files(CoreDB& db, const std::string& dir) {
  static constexpr uint64_t kMagics[] = {topo::kMagicNodes, topo::kMagicAdjFwd,   topo::kMagicAdjRev,
                                         topo::kMagicIdx,   topo::kMagicSlugs,    topo::kMagicDict,
                                         topo::kMagicSpatial, topo::kMagicEdgeMeta, topo::kMagicCollections};
  static_assert(std::size(kMagics) == topo::kFileNames.size());
  // The files are mapped, not read: the load looks at every byte once, and
  // copying 150 MB into fresh memory first cost a tenth of a second.
  std::array<MmapView, topo::kFileNames.size()> maps;
  topo::TopologyBytes bytes;
  for (size_t f = 0; f < topo::kFileNames.size(); ++f) {
    const std::string path = join_path(dir, topo::kFileNames[f]);
    try {
      std::optional<File> file;
      if (f < topo::kRequiredFiles) {
        file = File::open_read(path);
      } else {
        // A missing optional file counts as absent. One that exists but
        // cannot be read is an error: loading on without it would drop its
        // contents (edge metadata) from the files the next compaction writes.
        file = File::open_if_exists(path, File::kRead);
        if (!file) continue;
      }
      maps[f] = MmapView::map(*file, static_cast<size_t>(file->size()));
    } catch (const IoError& e) {
      throw IoError("topology: cannot read `" + path + "`: " + e.what());
    }
    const std::string_view got = bytes.*topo::kByteMembers[f] = maps[f].view();
    // The files the load reads as a whole; the others stay lenient.
    if (f < topo::kRequiredFiles || (kMagics[f] == topo::kMagicEdgeMeta && !got.empty())) {
      if (auto err = topo::check_header(got, kMagics[f])) throw IoError(*err + " in `" + path + "`");
    }
    if (!topo::file_crc_ok(got)) throw IoError("topology: corrupt `" + path + "`: checksum mismatch");
  }
  core::load_topology_blob(db, bytes);
}

namespace {

// Checks "edgemeta.bin": absent means no metadata; present, it must be
// sound. Returns the number of texts it holds.
uint64_t check_edge_meta(std::string_view em) {
  if (em.empty()) return 0;
  if (auto err = topo::check_header(em, topo::kMagicEdgeMeta)) throw IoError(*err);
  if (em.size() < 32) corrupt("edgemeta.bin: no offset table");
  const uint64_t meta_count = topo::load_u64(em, 16);
  if (meta_count > (em.size() - 32) / 8) corrupt("edgemeta.bin: offset table runs past the end");
  uint64_t prev = 8 * meta_count + 32;
  for (uint64_t j = 0; j <= meta_count; ++j) {
    const uint64_t off = topo::load_u64(em, 24 + 8 * j);
    if (off < prev || off > em.size()) corrupt("edgemeta.bin: offset " + std::to_string(j) + " out of order");
    prev = off;
  }
  return meta_count;
}

// Fills the engine from sound files: the nodes first, then the edges.
class TopologyLoader {
 public:
  TopologyLoader(CoreDB& db, const topo::TopologyBytes& blob, const topo::TopologyView& view)
      : db_(db),
        view_(view),
        n_(view.node_count),
        em_(blob.edgemeta),
        meta_count_(check_edge_meta(blob.edgemeta)),
        sp_(blob.spatial),
        spatial_count_(sp_.size() >= 24 ? topo::load_u64(sp_, 16) : 0) {}

  void run() {
    scan_node_records();
    insert_nodes();
    type_ids_.resize(view_.type_names.size());
    for (size_t t = 0; t < type_ids_.size(); ++t) type_ids_[t] = seahash(view_.type_names[t]);
    // Edges come from the forward blocks in node order; each edge's
    // metadata is stored as it is met, so meta indexes follow that order.
    // As written, the files list every id once, ascending: then each
    // direction is laid out as one array of rows, list after list, which
    // the edge store keeps as loaded. Otherwise (or over edges already
    // there) every edge is linked one by one, in the same order.
    if (core::parts(db_).edges.fwd.empty() && core::parts(db_).edges.rev.empty() && n_ < topo::kNone && ids_ascending()) {
      load_edges_flat();
    } else {
      link_edges_one_by_one();
    }
  }

 private:
  enum class Kind : uint8_t { kSkip, kNode, kEdgeEnd };

  // Pass 1: structure, slugs and ids; nothing is changed yet.
  void scan_node_records() {
    kind_.assign(n_, Kind::kSkip);
    slug_.assign(n_, {});
    id_.assign(n_, 0);
    for (uint64_t i = 0; i < n_; ++i) {
      auto raw = topo::table_entry(view_.slugs, n_, i);
      if (!raw) corrupt("slugs.bin: slug " + std::to_string(i) + " lies outside the file");
      auto entries = view_.block_entries(view_.adj_fwd, i);
      if (!entries) corrupt("adj_fwd.bin: block of node " + std::to_string(i));
      block_total_ += *entries;
      const topo::NodeRecord rec = *view_.node_record(i);
      if (view_.version >= 2 && (rec.flags & topo::kFlagEdgeEnd)) {
        kind_[i] = Kind::kEdgeEnd;
        id_[i] = rec.hash;
      } else if (utf8::is_valid(*raw)) {
        kind_[i] = Kind::kNode;
        slug_[i] = *raw;
        id_[i] = db_.node_id(*raw);
      }
    }
  }

  // "spatial.bin": absent means recompute from the payloads; a record that
  // is not there means no summary.
  std::optional<geo::SpatialMeta> spatial_of(const topo::NodeRecord& rec) const {
    if (sp_.empty()) {
      auto raw = core::parts(db_).payloads.get_raw(rec.payload_offset, rec.payload_len);
      if (!raw) return std::nullopt;
      try {
        return core::spatial_summary(json::parse(*raw));
      } catch (const JsonError&) {
        return std::nullopt;
      }
    }
    const uint64_t k = rec.spatial_idx;
    if (k == topo::kNone || k >= spatial_count_ || k >= (sp_.size() - 24) / 48) return std::nullopt;
    double f[6];
    std::memcpy(f, sp_.data() + 24 + 48 * k, sizeof f);
    return geo::SpatialMeta{f[0], f[1], f[2], f[3], f[4], f[5]};
  }

  // Pass 2: nodes, with their memberships.
  void insert_nodes() {
    std::vector<uint64_t> coll_ids(view_.coll_names.size());
    for (size_t c = 0; c < coll_ids.size(); ++c) coll_ids[c] = seahash(view_.coll_names[c]);
    // The collections that gain a member: what is known of their members'
    // own keys is forgotten once, after the loop, as the records loaded tell
    // nothing of their keys.
    std::vector<bool> joined(coll_ids.size(), false);
    auto& nodes = core::parts(db_).nodes;
    nodes.reserve(nodes.size() + n_);
    core::parts(db_).geometry_members_cache.reset();  // the loaded nodes' payloads are looked at on demand
    // Every insertion below lands at a random place of a large map: the lines
    // are fetched a few nodes ahead, so the misses overlap instead of queueing.
    constexpr uint64_t kAhead = 8;
    for (uint64_t i = 0; i < n_; ++i) {
      if (const uint64_t j = i + kAhead; j < n_ && kind_[j] == Kind::kNode) {
        nodes.prefetch(id_[j]);
      }
      if (kind_[i] != Kind::kNode) continue;
      const topo::NodeRecord rec = *view_.node_record(i);
      const bool has_coll = rec.collection_idx != topo::kNone && rec.collection_idx < view_.coll_names.size();
      NodeData data;
      data.slug = std::string(slug_[i]);
      if (has_coll) data.collection = view_.coll_names[rec.collection_idx];
      data.payload_offset = rec.payload_offset;
      data.payload_len = rec.payload_len;
      data.spatial_meta = spatial_of(rec);

      auto [it, fresh] = nodes.try_emplace(id_[i]);
      if (!fresh) {
        // A second record for the same id replaces the first; undo what the
        // first one entered so the member lists stay exact.
        const NodeData& prev = it->second;
        if (!prev.collection.empty()) {
          const uint64_t prev_cid = seahash(prev.collection);
          if (auto m = core::parts(db_).lists.members.find(prev_cid); m != core::parts(db_).lists.members.end()) {
            m->second.erase(std::remove(m->second.begin(), m->second.end(), id_[i]), m->second.end());
          }
          core::parts(db_).lists.count_member_slug(prev_cid, prev.collection, prev.slug, -1);
        }
      }
      it->second = std::move(data);
      if (!it->second.collection.empty() && has_coll) {
        const uint64_t cid = coll_ids[rec.collection_idx];
        core::parts(db_).lists.members[cid].push_back(id_[i]);
        core::parts(db_).coll_names.try_emplace(cid, it->second.collection);
        core::parts(db_).lists.count_member_slug(cid, it->second.collection, it->second.slug, 1);
        joined[rec.collection_idx] = true;
      }
    }
    for (size_t c = 0; c < coll_ids.size(); ++c)
      if (joined[c]) core::parts(db_).lists.forget_own_keys(coll_ids[c]);
  }

  bool ids_ascending() const {
    bool seen = false;
    uint64_t prev = 0;
    for (uint64_t i = 0; i < n_; ++i) {
      if (kind_[i] == Kind::kSkip) continue;
      if (seen && id_[i] <= prev) return false;
      prev = id_[i];
      seen = true;
    }
    return true;
  }

  bool loadable(const topo::EdgeRec& e) const {
    return e.neighbour < n_ && kind_[e.neighbour] != Kind::kSkip && e.type_idx < view_.type_names.size();
  }

  uint32_t meta_of(const topo::EdgeRec& e) {
    if (e.meta_idx == topo::kNone || e.meta_idx >= meta_count_) return storage::edgestore::kNoMeta;
    auto text = topo::table_entry(em_, meta_count_, e.meta_idx);
    if (!text || !utf8::is_valid(*text)) return storage::edgestore::kNoMeta;
    try {
      return db_.store_edge_meta(type_ids_[e.type_idx], json::parse(*text));
    } catch (const JsonError&) {
      return storage::edgestore::kNoMeta;  // unreadable metadata: the edge stays without it
    }
  }

  // Node i's forward block in its link order.
  void decode_forward(uint64_t i, std::vector<topo::EdgeRec>& block) {
    view_.decode_linked(view_.adj_fwd, i, block, order_);
  }

  // Room for putting one list in its link order.
  struct OrderRoom {
    std::vector<uint32_t> places;
    std::vector<AdjEntry> stored;
  };

  // Puts the last entries of node j's incoming list, the ones this load
  // made (in the order of their sources in the files, as node j's reverse
  // block stores them), in their link order. A list the load did not make
  // whole (an edge skipped) keeps its order. Lists apart may be put in
  // order at once, each with its own room.
  void reverse_in_link_order(uint64_t j, std::span<AdjEntry> loaded, OrderRoom& room) const {
    std::span<const uint32_t> order;
    if (!view_.link_places(view_.adj_rev, j, room.places, order) || order.size() != loaded.size()) return;
    const size_t k = loaded.size();
    AdjEntry few[topo::kRankedOrderMax];
    AdjEntry* stored = few;
    if (k > topo::kRankedOrderMax) {
      room.stored.resize(k);
      stored = room.stored.data();
    }
    std::copy(loaded.begin(), loaded.end(), stored);
    for (size_t e = 0; e < k; ++e) loaded[e] = stored[order[e]];
  }

  void link_edges_one_by_one() {
    std::vector<topo::EdgeRec> block;
    auto& edges = core::parts(db_).edges;
    std::vector<uint64_t> before(n_, 0);  // each node's incoming entries before the load
    for (uint64_t j = 0; j < n_; ++j) {
      if (kind_[j] == Kind::kSkip) continue;
      if (const auto* list = edges.rev.find(id_[j])) before[j] = list->size();
    }
    for (uint64_t i = 0; i < n_; ++i) {
      if (kind_[i] == Kind::kSkip) continue;
      decode_forward(i, block);
      for (const topo::EdgeRec& e : block) {
        if (!loadable(e)) continue;
        const uint32_t m = meta_of(e);
        edges.link_stored(id_[i], id_[e.neighbour], type_ids_[e.type_idx], view_.type_names[e.type_idx], m);
      }
    }
    std::vector<AdjEntry> list;
    OrderRoom room;
    for (uint64_t j = 0; j < n_; ++j) {
      if (kind_[j] == Kind::kSkip) continue;
      const auto* got = edges.rev.find(id_[j]);
      if (!got || got->size() <= before[j] + 1) continue;
      list.assign(got->begin(), got->end());
      const size_t made = list.size() - before[j];
      reverse_in_link_order(j, std::span<AdjEntry>(list.data() + before[j], made), room);
      if (!std::equal(list.begin(), list.end(), got->begin())) edges.rev.assign(id_[j], list);
    }
  }

  void load_edges_flat() {
    // Forward: the blocks in node order are the lists in id order. The rows
    // are first made with their target's index, which a second pass turns
    // into its id while counting the reverse lists' lengths: the random
    // lookups of that pass are fetched ahead, which they cannot be while the
    // blocks are decoded.
    std::vector<topo::EdgeRec> block;
    std::vector<uint64_t> fwd_ids, fwd_starts;
    storage::edgestore::AdjIndex::Rows fwd_rows;
    std::vector<uint32_t> row_target;
    fwd_rows.reserve(block_total_);
    row_target.reserve(block_total_);
    std::vector<uint8_t> type_seen(type_ids_.size(), 0);
    for (uint64_t i = 0; i < n_; ++i) {
      if (kind_[i] == Kind::kSkip) continue;
      decode_forward(i, block);
      const size_t start = fwd_rows.size();
      for (const topo::EdgeRec& e : block) {
        if (!loadable(e)) continue;
        fwd_rows.push_back({0, type_ids_[e.type_idx], meta_of(e)});
        row_target.push_back(static_cast<uint32_t>(e.neighbour));
        type_seen[e.type_idx] = 1;
      }
      if (fwd_rows.size() == start) continue;
      fwd_ids.push_back(id_[i]);
      fwd_starts.push_back(start);
    }
    fwd_starts.push_back(fwd_rows.size());
    // Each target's id and, once counted, the next free row of its reverse list.
    struct End {
      uint64_t id;
      uint64_t rows;
    };
    std::vector<End> ends(n_);
    for (uint64_t j = 0; j < n_; ++j) ends[j] = {id_[j], 0};
    constexpr size_t kRowsAhead = 16;
    const size_t rows = fwd_rows.size();
    for (size_t r = 0; r < rows; ++r) {
      if (r + kRowsAhead < rows) __builtin_prefetch(&ends[row_target[r + kRowsAhead]], 1);
      End& end = ends[row_target[r]];
      fwd_rows[r].peer = end.id;
      ++end.rows;
    }
    // Reverse: each target's rows start where the counts put them; walking the
    // forward rows in order fills every list by ascending source, parallel
    // edges in their forward order.
    std::vector<uint64_t> rev_ids, rev_starts, rev_node;
    uint64_t total = 0;
    for (uint64_t j = 0; j < n_; ++j) {
      const uint64_t count = ends[j].rows;
      ends[j].rows = total;
      if (count == 0) continue;
      rev_ids.push_back(id_[j]);
      rev_node.push_back(j);
      rev_starts.push_back(total);
      total += count;
    }
    rev_starts.push_back(total);
    storage::edgestore::AdjIndex::Rows rev_rows(total);
    // Every row lands at a random place: the target's counter is fetched two
    // strides ahead and the row's line one stride ahead, so the misses overlap.
    for (size_t k = 0; k + 1 < fwd_starts.size(); ++k) {
      const uint64_t source = fwd_ids[k];
      for (uint64_t r = fwd_starts[k]; r < fwd_starts[k + 1]; ++r) {
        if (r + 2 * kRowsAhead < rows) __builtin_prefetch(&ends[row_target[r + 2 * kRowsAhead]], 1);
        if (r + kRowsAhead < rows) __builtin_prefetch(&rev_rows[ends[row_target[r + kRowsAhead]].rows], 1);
        const AdjEntry& f = fwd_rows[r];
        rev_rows[ends[row_target[r]].rows++] = {source, f.edge_type, f.meta_idx};
      }
    }
    row_target = {};
    ends = {};
    // Each incoming list holds its edges by source; its block says their
    // link order. The lists lie apart: they are put in order on several
    // threads.
    parallel_ranges(rev_node.size(), kParts, kParallelMin, [&](size_t, size_t begin, size_t end) {
      OrderRoom room;
      for (size_t k = begin; k < end; ++k) {
        if (rev_starts[k + 1] - rev_starts[k] < 2) continue;
        reverse_in_link_order(rev_node[k], std::span<AdjEntry>(rev_rows.data() + rev_starts[k],
                                                               rev_starts[k + 1] - rev_starts[k]), room);
      }
    });
    core::parts(db_).edges.fwd.load(std::move(fwd_ids), std::move(fwd_starts), std::move(fwd_rows));
    core::parts(db_).edges.rev.load(std::move(rev_ids), std::move(rev_starts), std::move(rev_rows));
    // The names of the types linked above, as EdgeStore::link records them.
    for (size_t t = 0; t < type_ids_.size(); ++t) {
      if (type_seen[t]) core::parts(db_).edges.type_names.insert_or_assign(type_ids_[t], view_.type_names[t]);
    }
  }

  CoreDB& db_;
  const topo::TopologyView& view_;
  const uint64_t n_;
  const std::string_view em_;
  const uint64_t meta_count_;
  const std::string_view sp_;
  const uint64_t spatial_count_;
  // What pass 1 found of each record of "nodes.bin".
  std::vector<Kind> kind_;
  std::vector<std::string_view> slug_;
  std::vector<uint64_t> id_;
  uint64_t block_total_ = 0;
  std::vector<uint64_t> type_ids_;
  // The link order of the forward block being read.
  std::vector<uint32_t> order_;
};

}  // namespace

void core::load_topology_blob(CoreDB& db, const topo::TopologyBytes& blob) {
  auto made = topo::TopologyView::from_slices(blob.nodes, blob.adj_fwd, blob.adj_rev, blob.idx, blob.slugs,
                                              blob.dict);
  if (auto* err = std::get_if<std::string>(&made)) throw IoError(*err);
  TopologyLoader(db, blob, std::get<topo::TopologyView>(made)).run();
}

}  // namespace morvane
