// Unweighted shortest path over outgoing edges.
#include <algorithm>

#include "common/interrupt.h"
#include "core/read_view.h"
#include "query/graph/shortest.h"
#include "storage/edgestore.h"

namespace morvane::query {

namespace {

// One side of the search: where each node reached came from (the start side
// records the node before it, the end side the node after it) and the
// frontier of the last level.
struct Side {
  absl::flat_hash_map<uint64_t, uint64_t> via;
  std::vector<uint64_t> frontier;
  uint32_t depth = 0;
};

}  // namespace

std::optional<BfsPath> bfs_shortest_path(const core::ReadView& db, uint64_t start, uint64_t end, uint64_t edge_type,
                                         uint32_t max_edges) {
  auto hit_of = [&](uint64_t id, const NodeData& n) { return Hit{n.slug, db.get_payload(id), id}; };
  const NodeData* first = db.node_data(start);
  if (!first) return std::nullopt;
  if (start == end) {
    BfsPath p;
    p.nodes.push_back(hit_of(start, *first));
    return p;
  }
  if (!db.node_data(end)) return std::nullopt;
  // Both sides search level by level; a node enters a side's map when that
  // side discovers it, so the two searches meet on discovery. The first
  // level that meets gives the fewest edges, and every meeting found in that
  // level is as short, so the first one found is taken.
  Side fwd, bwd;
  fwd.via.emplace(start, start);
  fwd.frontier.push_back(start);
  bwd.via.emplace(end, end);
  bwd.frontier.push_back(end);
  std::optional<uint64_t> meet;
  while (!meet && !fwd.frontier.empty() && !bwd.frontier.empty() &&
         uint64_t{fwd.depth} + bwd.depth < max_edges) {
    const bool forward = fwd.frontier.size() <= bwd.frontier.size();
    Side& side = forward ? fwd : bwd;
    const Side& other = forward ? bwd : fwd;
    std::vector<uint64_t> next;
    for (uint64_t at : side.frontier) {
      poll_interrupt();
      const auto* adj = forward ? db.fwd_edges(at) : db.rev_edges(at);
      if (!adj) continue;
      for (const auto& e : *adj) {
        if (edge_type != 0 && e.edge_type != edge_type) continue;
        if (side.via.contains(e.peer)) continue;
        // An edge whose other end has no node is never followed, as in
        // pattern matching, so every path found is one a MATCH would find.
        if (!db.node_data(e.peer)) continue;
        side.via.emplace(e.peer, at);
        if (other.via.contains(e.peer)) {
          meet = e.peer;
          break;
        }
        next.push_back(e.peer);
      }
      if (meet) break;
    }
    side.frontier = std::move(next);
    ++side.depth;
  }
  if (!meet) return std::nullopt;

  std::vector<uint64_t> ids{*meet};
  while (ids.back() != start) ids.push_back(fwd.via.at(ids.back()));
  std::reverse(ids.begin(), ids.end());
  for (uint64_t at = *meet; at != end;) {
    at = bwd.via.at(at);
    ids.push_back(at);
  }

  BfsPath path;
  for (uint64_t id : ids)
    if (const NodeData* n = db.node_data(id)) path.nodes.push_back(hit_of(id, *n));
  auto slug_of = [&](uint64_t id) -> std::optional<std::string> {
    const NodeData* n = db.node_data(id);
    return n ? std::optional<std::string>(n->slug) : std::nullopt;
  };
  for (size_t i = 1; i < ids.size(); ++i) {
    // Of parallel edges between the two nodes, the first of the source's
    // outgoing list that the search may follow.
    storage::edgestore::AdjEntry entry{ids[i], 0, storage::edgestore::kNoMeta};
    if (const auto* adj = db.fwd_edges(ids[i - 1]))
      for (const auto& e : *adj)
        if (e.peer == ids[i] && (edge_type == 0 || e.edge_type == edge_type)) {
          entry = e;
          break;
        }
    EdgeHit e;
    e.from_slug = slug_of(ids[i - 1]);
    e.to_slug = slug_of(ids[i]);
    if (const std::string* name = db.edge_type_name(entry.edge_type)) e.edge_type = *name;
    // The metadata as it was written: numeric members live in typed columns,
    // the rest in the stored object.
    e.meta = db.edge_all_attrs(entry);
    e.type_hash = entry.edge_type;
    path.edges.push_back(std::move(e));
  }
  path.length = path.edges.size();
  return path;
}

}  // namespace morvane::query
