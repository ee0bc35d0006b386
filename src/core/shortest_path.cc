// Unweighted shortest path over outgoing edges.
#include <algorithm>
#include <deque>

#include "core/core_db.h"

namespace morvane {

namespace {

// The adjacency entry that discovered a node; its metadata is read only for
// the edges of the path found.
struct Parent {
  uint64_t parent = 0;
  storage::edgestore::AdjEntry entry{};
};

}  // namespace

std::optional<BfsPath> CoreDB::bfs_shortest_path(uint64_t start, uint64_t end) const {
  auto hit_of = [&](uint64_t id, const NodeData& n) { return query::Hit{n.slug, get_payload(id), id}; };
  const NodeData* first = node_data(start);
  if (!first) return std::nullopt;
  if (start == end) {
    BfsPath p;
    p.nodes.push_back(hit_of(start, *first));
    return p;
  }
  // The parent map is also the visited set: a node enters it when it is
  // discovered, so the end is recognised on discovery.
  absl::flat_hash_map<uint64_t, Parent> parents;
  parents.emplace(start, Parent{start, {start, 0, storage::edgestore::kNoMeta}});
  std::deque<uint64_t> queue{start};
  bool found = false;
  while (!queue.empty() && !found) {
    const uint64_t at = queue.front();
    queue.pop_front();
    const auto* adj = fwd_edges(at);
    if (!adj) continue;
    for (const auto& e : *adj) {
      if (parents.contains(e.peer)) continue;
      // An edge whose other end has no node is never followed, as in pattern
      // matching, so every path found is one a MATCH would find too.
      if (!node_data(e.peer)) continue;
      parents.emplace(e.peer, Parent{at, e});
      if (e.peer == end) {
        found = true;
        break;
      }
      queue.push_back(e.peer);
    }
  }
  if (!found) return std::nullopt;

  std::vector<uint64_t> ids{end};
  while (ids.back() != start) ids.push_back(parents.at(ids.back()).parent);
  std::reverse(ids.begin(), ids.end());

  BfsPath path;
  for (uint64_t id : ids)
    if (const NodeData* n = node_data(id)) path.nodes.push_back(hit_of(id, *n));
  auto slug_of = [&](uint64_t id) -> std::optional<std::string> {
    const NodeData* n = node_data(id);
    return n ? std::optional<std::string>(n->slug) : std::nullopt;
  };
  for (size_t i = 1; i < ids.size(); ++i) {
    const Parent& p = parents.at(ids[i]);
    EdgeHit e;
    e.from_slug = slug_of(ids[i - 1]);
    e.to_slug = slug_of(ids[i]);
    if (auto name = edges.type_names.find(p.entry.edge_type); name != edges.type_names.end())
      e.edge_type = name->second;
    // The metadata as it was written: numeric members live in typed columns,
    // the rest in the stored object.
    e.meta = edge_all_attrs(p.entry);
    e.type_hash = p.entry.edge_type;
    path.edges.push_back(std::move(e));
  }
  path.length = path.edges.size();
  return path;
}

}  // namespace morvane
