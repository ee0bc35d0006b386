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
  if (auto all = db.edge_all_attrs(e)) return json::to_string(*all);
  if (e.meta_idx & 0x80000000u) return std::nullopt;
  auto meta = db.edges.edge_meta(e);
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
// comparison sort).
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
  std::vector<uint32_t> start((size_t{1} << kBits) + 1, 0);
  for (const T& t : items) ++start[(t.id >> (64 - kBits)) + 1];
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  Vector out(n);
  {
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (const T& t : items) out[fill[t.id >> (64 - kBits)]++] = t;
  }
  for (size_t b = 0; b + 1 < start.size(); ++b) {
    T* first = out.data() + start[b];
    T* last = out.data() + start[b + 1];
    if (last - first > 32) {
      std::sort(first, last, less);
    } else {
      insertion_sort(first, last, less);
    }
  }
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

}  // namespace

topo::TopologyBlob gather_topology(const CoreDB& db, std::vector<uint32_t>* file_index) {
  // Nodes in file order: each collection's members in their order, so that a
  // collection keeps its order through a compaction and the next open (which
  // appends members in file order), collections by id; then the nodes
  // outside any collection, by id; then the edge ends that have no node (no
  // entry). Edges follow in the order of their source's index. The same
  // engine state always gives the same files, whatever order its maps keep.
  // Every end is looked up once, in an index of positions sorted by id. The
  // records themselves are made once, in file order.
  // The large arrays below have their pages made present at once.
  Big<std::pair<uint64_t, const NodeData*>> members;
  members.reserve(db.nodes.size());
  auto check_count = [&members] {
    if (members.size() >= topo::kNone) throw IoError("topology: too many nodes for one segment");
  };

  // Collection members: an id listed twice keeps its first place.
  std::vector<uint64_t> cids;
  cids.reserve(db.members_by_coll.size());
  for (const auto& [cid, list] : db.members_by_coll) cids.push_back(cid);
  std::sort(cids.begin(), cids.end());
  std::vector<uint64_t> listed;
  for (uint64_t cid : cids) {
    const auto& list = db.members_by_coll.at(cid);
    listed.insert(listed.end(), list.begin(), list.end());
  }
  std::vector<IdPos> in_colls;
  {
    std::vector<const NodeData*> found(listed.size());
    parallel_ranges(listed.size(), kParts, kParallelMin, [&](size_t, size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) {
        if (k + kAhead < end) db.nodes.prefetch(listed[k + kAhead]);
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
      check_count();
      index_of[k] = static_cast<uint32_t>(members.size());
      members.emplace_back(listed[k], found[k]);
    }
    for (IdPos& p : in_colls) p.pos = index_of[p.pos];
  }
  listed = {};

  // The other nodes, by id. The node map's walk position of each is kept
  // for the caller's file_index.
  struct Loose {
    uint64_t id;
    const NodeData* node;
    uint32_t walk;
  };
  Big<Loose> loose;
  loose.reserve(db.nodes.size());
  for (const auto& [id, nd] : db.nodes) loose.push_back({id, &nd, static_cast<uint32_t>(loose.size())});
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
  std::vector<IdPos> by_id;
  by_id.reserve(in_colls.size() + loose.size());
  {
    std::vector<IdPos> loose_at;
    loose_at.reserve(loose.size());
    for (const Loose& l : loose) {
      check_count();
      const uint32_t p = static_cast<uint32_t>(members.size());
      if (file_index) (*file_index)[l.walk] = p;
      loose_at.push_back({l.id, p});
      members.emplace_back(l.id, l.node);
    }
    std::merge(in_colls.begin(), in_colls.end(), loose_at.begin(), loose_at.end(), std::back_inserter(by_id),
               [](const IdPos& a, const IdPos& b) { return a.id < b.id; });
  }
  loose = {};
  in_colls = {};
  const IdIndex index(std::move(by_id));
  // Edge ends without a node take the next indexes as they are met.
  absl::flat_hash_map<uint64_t, uint32_t> ends;
  auto position = [&](uint64_t id) {
    if (const uint32_t p = index.find(id); p != topo::kNone) return p;
    auto [it, fresh] = ends.try_emplace(id, static_cast<uint32_t>(members.size()));
    if (fresh) {
      check_count();
      members.emplace_back(id, nullptr);
    }
    return it->second;
  };

  // The lists lie scattered over the heap: their ids, addresses and lengths
  // are taken while the index is walked in its own order, and their
  // sources looked up on several threads.
  Big<std::pair<uint64_t, std::span<const AdjEntry>>> lists;
  lists.reserve(db.edges.fwd.size());
  for (const auto& [src, list] : db.edges.fwd) {
    if (!list.empty()) lists.emplace_back(src, list);
  }
  std::vector<uint32_t> from(lists.size());
  parallel_ranges(lists.size(), kParts, kParallelMin, [&](size_t, size_t begin, size_t end) {
    for (size_t l = begin; l < end; ++l) {
      if (l + kAhead < end) index.prefetch(lists[l + kAhead].first);
      from[l] = index.find(lists[l].first);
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
  // The lists in the order of their sources' indexes (one list per source).
  {
    std::vector<uint32_t> list_at(members.size(), topo::kNone);
    for (size_t l = 0; l < lists.size(); ++l) list_at[from[l]] = static_cast<uint32_t>(l);
    Big<std::pair<uint64_t, std::span<const AdjEntry>>> ordered;
    ordered.reserve(lists.size());
    std::vector<uint32_t> ordered_from;
    ordered_from.reserve(lists.size());
    for (size_t p = 0; p < list_at.size(); ++p) {
      if (list_at[p] == topo::kNone) continue;
      ordered.push_back(lists[list_at[p]]);
      ordered_from.push_back(static_cast<uint32_t>(p));
    }
    lists = std::move(ordered);
    from = std::move(ordered_from);
  }
  std::vector<size_t> first(lists.size() + 1, 0);
  for (size_t l = 0; l < lists.size(); ++l) first[l + 1] = first[l] + lists[l].second.size();

  topo::IndexedEdges in;
  in.edges.resize(first.back());
  Big<uint64_t> peers(first.back());
  // Each part numbers the types it meets in the order it meets them; the
  // numbers in edge order follow from the parts' in turn. A node's edges
  // often alternate between types, so the last few are kept at hand.
  const std::vector<size_t> part_lists = split(lists.size(), kParts);
  const size_t parts = part_lists.size() - 1;
  std::vector<std::vector<uint64_t>> part_types(parts);
  std::vector<std::vector<std::pair<size_t, const AdjEntry*>>> with_meta(parts);
  parallel_workers(parts, [&](size_t part) {
    struct Recent {
      uint64_t type;
      uint32_t local = topo::kNone;
    };
    std::array<Recent, 16> recent{};
    absl::flat_hash_map<uint64_t, uint32_t> local;
    std::vector<uint64_t>& types = part_types[part];
    const size_t end = part_lists[part + 1];
    for (size_t l = part_lists[part]; l < end; ++l) {
      if (l + kAhead < end) __builtin_prefetch(lists[l + kAhead].second.data());
      const std::span<const AdjEntry> list = lists[l].second;
      for (size_t j = 0, k = first[l]; j < list.size(); ++j, ++k) {
        const AdjEntry& e = list[j];
        Recent& r = recent[e.edge_type % recent.size()];
        if (r.local == topo::kNone || r.type != e.edge_type) {
          auto [it, fresh] = local.try_emplace(e.edge_type, static_cast<uint32_t>(types.size()));
          if (fresh) types.push_back(e.edge_type);
          r = {e.edge_type, it->second};
        }
        in.edges[k] = {from[l], 0, r.local, topo::kNone};
        peers[k] = e.peer;
        // An edge stored without metadata has neither a value nor columns.
        if (e.meta_idx != storage::edgestore::kNoMeta) with_meta[part].emplace_back(k, &e);
      }
    }
  });
  // Types and metadata texts are numbered in edge order, as they first
  // appear.
  std::vector<std::vector<uint32_t>> type_number(parts);
  {
    absl::flat_hash_map<uint64_t, uint32_t> numbered;
    for (size_t part = 0; part < parts; ++part) {
      for (uint64_t type : part_types[part]) {
        auto [it, fresh] = numbered.try_emplace(type, 0);
        if (fresh) {
          auto name = db.edges.type_names.find(type);
          it->second = in.types.intern(name != db.edges.type_names.end() ? std::string_view(name->second)
                                                                         : std::string_view(hex_type_name(type)));
        }
        type_number[part].push_back(it->second);
      }
    }
  }
  for (const auto& part : with_meta) {
    for (const auto& [k, e] : part) {
      if (auto text = meta_text(db, *e)) in.edges[k].meta = in.add_meta(std::move(*text));
    }
  }
  with_meta = {};
  lists = {};
  from = {};
  // The far ends are looked up on several threads, over the same stretches
  // of edges; the few that name no node get their indexes afterwards, in
  // edge order.
  std::vector<std::vector<size_t>> missing(parts);
  parallel_workers(parts, [&](size_t part) {
    const std::vector<uint32_t>& number = type_number[part];
    const size_t end = first[part_lists[part + 1]];
    for (size_t k = first[part_lists[part]]; k < end; ++k) {
      if (k + 2 * kAhead < end) index.prefetch(peers[k + 2 * kAhead]);
      if (k + kAhead < end) index.prefetch_pair(peers[k + kAhead]);
      topo::IndexedEdge& e = in.edges[k];
      e.type = number[e.type];
      e.to = index.find(peers[k]);
      if (e.to == topo::kNone) missing[part].push_back(k);
    }
  });
  for (const auto& part : missing) {
    for (size_t k : part) in.edges[k].to = position(peers[k]);
  }
  peers = {};

  // The records borrow the entries' texts: nothing changes the node map
  // while the files are made.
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
  members = {};
  return topo::build_indexed(nodes, std::move(in));
}

void CoreDB::write_topology_files(const std::string& dir) const {
  topo::TopologyBlob blob = gather_topology(*this);
  for (size_t f = 0; f < topo::kFileNames.size(); ++f) {
    write_atomic(dir, topo::kFileNames[f], blob.*topo::kFileMembers[f]);
  }
}

void CoreDB::load_topology_files(const std::string& dir) {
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
  load_topology_blob(bytes);
}

void CoreDB::load_topology_blob(const topo::TopologyBytes& blob) {
  auto made = topo::TopologyView::from_slices(blob.nodes, blob.adj_fwd, blob.adj_rev, blob.idx, blob.slugs,
                                              blob.dict);
  if (auto* err = std::get_if<std::string>(&made)) throw IoError(*err);
  const topo::TopologyView& view = std::get<topo::TopologyView>(made);
  const uint64_t n = view.node_count;

  // "edgemeta.bin": absent means no metadata; present, it must be sound.
  const std::string_view em = blob.edgemeta;
  uint64_t meta_count = 0;
  if (!em.empty()) {
    if (auto err = topo::check_header(em, topo::kMagicEdgeMeta)) throw IoError(*err);
    if (em.size() < 32) corrupt("edgemeta.bin: no offset table");
    meta_count = topo::load_u64(em, 16);
    if (meta_count > (em.size() - 32) / 8) corrupt("edgemeta.bin: offset table runs past the end");
    uint64_t prev = 8 * meta_count + 32;
    for (uint64_t j = 0; j <= meta_count; ++j) {
      const uint64_t off = topo::load_u64(em, 24 + 8 * j);
      if (off < prev || off > em.size()) corrupt("edgemeta.bin: offset " + std::to_string(j) + " out of order");
      prev = off;
    }
  }

  // "spatial.bin": absent means recompute from the payloads; a record that
  // is not there means no summary.
  const std::string_view sp = blob.spatial;
  const uint64_t spatial_count = sp.size() >= 24 ? topo::load_u64(sp, 16) : 0;
  auto spatial_of = [&](const topo::NodeRecord& rec) -> std::optional<geo::SpatialMeta> {
    if (sp.empty()) {
      auto raw = payloads.get_raw(rec.payload_offset, rec.payload_len);
      if (!raw) return std::nullopt;
      try {
        return spatial_summary(json::parse(*raw));
      } catch (const JsonError&) {
        return std::nullopt;
      }
    }
    const uint64_t k = rec.spatial_idx;
    if (k == topo::kNone || k >= spatial_count || k >= (sp.size() - 24) / 48) return std::nullopt;
    double f[6];
    std::memcpy(f, sp.data() + 24 + 48 * k, sizeof f);
    return geo::SpatialMeta{f[0], f[1], f[2], f[3], f[4], f[5]};
  };

  // Pass 1: structure, slugs and ids; nothing is changed yet.
  enum class Kind : uint8_t { kSkip, kNode, kEdgeEnd };
  std::vector<Kind> kind(n, Kind::kSkip);
  std::vector<std::string_view> slug(n);
  std::vector<uint64_t> id(n, 0);
  uint64_t block_total = 0;
  for (uint64_t i = 0; i < n; ++i) {
    auto raw = topo::table_entry(view.slugs, n, i);
    if (!raw) corrupt("slugs.bin: slug " + std::to_string(i) + " lies outside the file");
    auto entries = view.block_entries(view.adj_fwd, i);
    if (!entries) corrupt("adj_fwd.bin: block of node " + std::to_string(i));
    block_total += *entries;
    const topo::NodeRecord rec = *view.node_record(i);
    if (view.version >= 2 && (rec.flags & topo::kFlagEdgeEnd)) {
      kind[i] = Kind::kEdgeEnd;
      id[i] = rec.hash;
    } else if (utf8::is_valid(*raw)) {
      kind[i] = Kind::kNode;
      slug[i] = *raw;
      id[i] = node_id(*raw);
    }
  }

  // Pass 2: nodes.
  std::vector<uint64_t> coll_ids(view.coll_names.size());
  for (size_t c = 0; c < coll_ids.size(); ++c) coll_ids[c] = seahash(view.coll_names[c]);
  nodes.reserve(nodes.size() + n);
  geometry_members_cache.reset();  // the loaded nodes' payloads are looked at on demand
  // Every insertion below lands at a random place of a large map: the lines
  // are fetched a few nodes ahead, so the misses overlap instead of queueing.
  constexpr uint64_t kAhead = 8;
  for (uint64_t i = 0; i < n; ++i) {
    if (const uint64_t j = i + kAhead; j < n && kind[j] == Kind::kNode) {
      nodes.prefetch(id[j]);
    }
    if (kind[i] != Kind::kNode) continue;
    const topo::NodeRecord rec = *view.node_record(i);
    const bool has_coll = rec.collection_idx != topo::kNone && rec.collection_idx < view.coll_names.size();
    NodeData data;
    data.slug = std::string(slug[i]);
    if (has_coll) data.collection = view.coll_names[rec.collection_idx];
    data.payload_offset = rec.payload_offset;
    data.payload_len = rec.payload_len;
    data.spatial_meta = spatial_of(rec);

    auto [it, fresh] = nodes.try_emplace(id[i]);
    if (!fresh) {
      // A second record for the same id replaces the first; undo what the
      // first one entered so the member lists stay exact.
      const NodeData& prev = it->second;
      if (!prev.collection.empty()) {
        const uint64_t prev_cid = seahash(prev.collection);
        if (auto m = members_by_coll.find(prev_cid); m != members_by_coll.end()) {
          m->second.erase(std::remove(m->second.begin(), m->second.end(), id[i]), m->second.end());
        }
        count_member_slug(prev_cid, prev.collection, prev.slug, -1);
      }
    }
    it->second = std::move(data);
    if (!it->second.collection.empty() && has_coll) {
      const uint64_t cid = coll_ids[rec.collection_idx];
      members_by_coll[cid].push_back(id[i]);
      coll_names.try_emplace(cid, it->second.collection);
      count_member_slug(cid, it->second.collection, it->second.slug, 1);
    }
  }

  // Pass 2: edges, from the forward blocks in node order; each edge's
  // metadata is stored as it is met, so meta indexes follow that order.
  std::vector<uint64_t> type_ids(view.type_names.size());
  for (size_t t = 0; t < type_ids.size(); ++t) type_ids[t] = seahash(view.type_names[t]);
  auto loadable = [&](const topo::EdgeRec& e) {
    return e.neighbour < n && kind[e.neighbour] != Kind::kSkip && e.type_idx < view.type_names.size();
  };
  auto meta_of = [&](const topo::EdgeRec& e) -> uint32_t {
    if (e.meta_idx == topo::kNone || e.meta_idx >= meta_count) return storage::edgestore::kNoMeta;
    auto text = topo::table_entry(em, meta_count, e.meta_idx);
    if (!text || !utf8::is_valid(*text)) return storage::edgestore::kNoMeta;
    try {
      return store_edge_meta(type_ids[e.type_idx], json::parse(*text));
    } catch (const JsonError&) {
      return storage::edgestore::kNoMeta;  // unreadable metadata: the edge stays without it
    }
  };
  // As written, the files list every id once, ascending: then each direction
  // is laid out as one array of rows, list after list, which the edge store
  // keeps as loaded. Otherwise (or over edges already there) every edge is
  // linked one by one, in the same order.
  bool flat = edges.fwd.empty() && edges.rev.empty() && n < topo::kNone;
  {
    bool seen = false;
    uint64_t prev = 0;
    for (uint64_t i = 0; flat && i < n; ++i) {
      if (kind[i] == Kind::kSkip) continue;
      if (seen && id[i] <= prev) flat = false;
      prev = id[i];
      seen = true;
    }
  }
  std::vector<topo::EdgeRec> block;
  if (!flat) {
    for (uint64_t i = 0; i < n; ++i) {
      if (kind[i] == Kind::kSkip) continue;
      view.decode_block(view.adj_fwd, i, block);
      for (const topo::EdgeRec& e : block) {
        if (!loadable(e)) continue;
        const uint32_t m = meta_of(e);
        edges.link_stored(id[i], id[e.neighbour], type_ids[e.type_idx], view.type_names[e.type_idx], m);
      }
    }
    return;
  }
  // Forward: the blocks in node order are the lists in id order. The rows
  // are first made with their target's index, which a second pass turns
  // into its id while counting the reverse lists' lengths: the random
  // lookups of that pass are fetched ahead, which they cannot be while the
  // blocks are decoded.
  std::vector<uint64_t> fwd_ids, fwd_starts;
  storage::edgestore::AdjIndex::Rows fwd_rows;
  std::vector<uint32_t> row_target;
  fwd_rows.reserve(block_total);
  row_target.reserve(block_total);
  std::vector<uint8_t> type_seen(type_ids.size(), 0);
  for (uint64_t i = 0; i < n; ++i) {
    if (kind[i] == Kind::kSkip) continue;
    view.decode_block(view.adj_fwd, i, block);
    const size_t start = fwd_rows.size();
    for (const topo::EdgeRec& e : block) {
      if (!loadable(e)) continue;
      fwd_rows.push_back({0, type_ids[e.type_idx], meta_of(e)});
      row_target.push_back(static_cast<uint32_t>(e.neighbour));
      type_seen[e.type_idx] = 1;
    }
    if (fwd_rows.size() == start) continue;
    fwd_ids.push_back(id[i]);
    fwd_starts.push_back(start);
  }
  fwd_starts.push_back(fwd_rows.size());
  // Each target's id and, once counted, the next free row of its reverse list.
  struct End {
    uint64_t id;
    uint64_t rows;
  };
  std::vector<End> ends(n);
  for (uint64_t j = 0; j < n; ++j) ends[j] = {id[j], 0};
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
  std::vector<uint64_t> rev_ids, rev_starts;
  uint64_t total = 0;
  for (uint64_t j = 0; j < n; ++j) {
    const uint64_t count = ends[j].rows;
    ends[j].rows = total;
    if (count == 0) continue;
    rev_ids.push_back(id[j]);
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
  edges.fwd.load(std::move(fwd_ids), std::move(fwd_starts), std::move(fwd_rows));
  edges.rev.load(std::move(rev_ids), std::move(rev_starts), std::move(rev_rows));
  // The names of the types linked above, as EdgeStore::link records them.
  for (size_t t = 0; t < type_ids.size(); ++t) {
    if (type_seen[t]) edges.type_names.insert_or_assign(type_ids[t], view.type_names[t]);
  }
}

}  // namespace morvane
