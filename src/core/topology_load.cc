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

[[noreturn]] void corrupt(const std::string& what) { throw IoError("topology: corrupt " + what); }

}  // namespace

topo::TopologyBlob gather_topology(const CoreDB& db, std::vector<uint32_t>* file_index) {
  // Nodes in file order: each collection's members in their order, so that a
  // collection keeps its order through a compaction and the next open (which
  // appends members in file order), collections by id; then the nodes
  // outside any collection, by id; then the edge ends that have no node (no
  // entry). The same engine state always gives the same files.
  // Every end is looked up once, in a map of positions far smaller than the
  // node map. The records themselves are made once, in file order.
  std::vector<std::pair<uint64_t, const NodeData*>> members;
  members.reserve(db.nodes.size());
  absl::flat_hash_map<uint64_t, uint32_t> pos;
  pos.reserve(db.nodes.size());
  auto place = [&](uint64_t id, const NodeData* nd) {
    if (members.size() >= topo::kNone) throw IoError("topology: too many nodes for one segment");
    if (pos.try_emplace(id, static_cast<uint32_t>(members.size())).second) members.emplace_back(id, nd);
  };
  std::vector<uint64_t> cids;
  cids.reserve(db.members_by_coll.size());
  for (const auto& [cid, list] : db.members_by_coll) cids.push_back(cid);
  std::sort(cids.begin(), cids.end());
  for (uint64_t cid : cids)
    for (uint64_t id : db.members_by_coll.at(cid))
      if (const NodeData* nd = db.node_data(id)) place(id, nd);
  std::vector<std::pair<uint64_t, const NodeData*>> loose;
  for (const auto& [id, nd] : db.nodes)
    if (!pos.contains(id)) loose.emplace_back(id, &nd);
  std::sort(loose.begin(), loose.end());
  for (const auto& [id, nd] : loose) place(id, nd);
  if (file_index) {
    // The caller walks the node map: its walk position to the file index.
    file_index->clear();
    file_index->reserve(db.nodes.size());
    for (const auto& [id, nd] : db.nodes) file_index->push_back(pos.at(id));
  }
  auto position = [&](uint64_t id) {
    auto [it, fresh] = pos.try_emplace(id, static_cast<uint32_t>(members.size()));
    if (fresh) {
      if (members.size() >= topo::kNone) throw IoError("topology: too many nodes for one segment");
      members.emplace_back(id, nullptr);
    }
    return it->second;
  };

  topo::IndexedEdges in;
  constexpr size_t kAhead = 16;
  // The lists lie scattered over the heap: their ids, addresses and lengths
  // are taken while the index is walked in its own order. Then the lists are
  // read on several threads, each into its own stretch of the flat edge
  // arrays, fetching a few lists ahead; the far ends are kept for the next
  // pass.
  std::vector<std::pair<uint64_t, std::span<const AdjEntry>>> lists;
  lists.reserve(db.edges.fwd.size());
  for (const auto& [src, list] : db.edges.fwd) lists.emplace_back(src, list);
  std::vector<size_t> first(lists.size() + 1, 0);
  for (size_t l = 0; l < lists.size(); ++l) first[l + 1] = first[l] + lists[l].second.size();
  in.edges.resize(first.back());
  std::vector<uint64_t> peers(first.back());
  std::vector<uint64_t> type_ids(first.back());
  // Per part: the lists whose source has no node, and the edges with
  // metadata.
  std::vector<std::vector<size_t>> sourceless(kParts);
  std::vector<std::vector<std::pair<size_t, const AdjEntry*>>> with_meta(kParts);
  parallel_ranges(lists.size(), kParts, kParallelMin, [&](size_t part, size_t begin, size_t end) {
    for (size_t l = begin; l < end; ++l) {
      if (l + kAhead < end) {
        pos.prefetch(lists[l + kAhead].first);
        __builtin_prefetch(lists[l + kAhead].second.data());
      }
      const auto& [src, list] = lists[l];
      if (list.empty()) continue;
      auto it = pos.find(src);
      if (it == pos.end()) sourceless[part].push_back(l);
      const uint32_t from = it != pos.end() ? it->second : 0;
      for (size_t j = 0, k = first[l]; j < list.size(); ++j, ++k) {
        const AdjEntry& e = list[j];
        in.edges[k] = {from, 0, 0, topo::kNone};
        peers[k] = e.peer;
        type_ids[k] = e.edge_type;
        // An edge stored without metadata has neither a value nor columns.
        if (e.meta_idx != storage::edgestore::kNoMeta) with_meta[part].emplace_back(k, &e);
      }
    }
  });
  for (const auto& part : sourceless) {
    for (size_t l : part) {
      const uint32_t from = position(lists[l].first);
      for (size_t k = first[l]; k < first[l + 1]; ++k) in.edges[k].from = from;
    }
  }
  // Types and metadata texts are numbered in edge order, as they first
  // appear. A node's edges often alternate between types, so each type id's
  // number is kept.
  absl::flat_hash_map<uint64_t, uint32_t> type_idx;
  uint64_t last_type = 0;
  uint32_t last_type_idx = topo::kNone;
  for (size_t k = 0; k < type_ids.size(); ++k) {
    if (last_type_idx == topo::kNone || type_ids[k] != last_type) {
      last_type = type_ids[k];
      auto [known, fresh] = type_idx.try_emplace(last_type, 0);
      if (fresh) {
        auto name = db.edges.type_names.find(last_type);
        known->second = in.types.intern(name != db.edges.type_names.end() ? std::string_view(name->second)
                                                                          : std::string_view(hex_type_name(last_type)));
      }
      last_type_idx = known->second;
    }
    in.edges[k].type = last_type_idx;
  }
  type_ids = {};
  for (const auto& part : with_meta) {
    for (const auto& [k, e] : part) {
      if (auto text = meta_text(db, *e)) in.edges[k].meta = in.add_meta(std::move(*text));
    }
  }
  lists = {};
  // The ends are looked up on several threads; the few that name no node
  // get their positions afterwards, in edge order.
  std::vector<std::vector<size_t>> missing(kParts);
  parallel_ranges(peers.size(), kParts, kParallelMin, [&](size_t part, size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      if (k + kAhead < end) pos.prefetch(peers[k + kAhead]);
      auto it = pos.find(peers[k]);
      if (it != pos.end()) {
        in.edges[k].to = it->second;
      } else {
        missing[part].push_back(k);
      }
    }
  });
  for (const auto& part : missing) {
    for (size_t k : part) in.edges[k].to = position(peers[k]);
  }
  peers = {};
  pos = {};

  // The records borrow the entries' texts: nothing changes the node map
  // while the files are made.
  std::vector<topo::TopoNodeRef> nodes(members.size());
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
