// The engine's spatial grid: built from the nodes' summaries at open (and
// when a spatial index is declared); the write paths keep it current node by
// node afterwards (index_after_put, index_forget_node).
#include "core/core_db.h"
#include "geo/geometry.h"

namespace morvane {

void CoreDB::rebuild_spatial_grid() {
  std::vector<std::pair<uint64_t, geo::SpatialMeta>> pairs;
  for (const auto& [id, node] : nodes) {
    if (node.spatial_meta) pairs.emplace_back(id, *node.spatial_meta);
  }
  spatial_grid.emplace(geo::SpatialGrid::build(pairs));
}

const absl::flat_hash_set<uint64_t>& CoreDB::multi_geometry_nodes() const {
  if (!multi_geometry) {
    // Only a summarised node has coordinates in some member.
    absl::flat_hash_set<uint64_t> found;
    for (const auto& [id, node] : nodes) {
      if (!node.spatial_meta) continue;
      if (auto payload = payloads.get(node.payload_offset, node.payload_len);
          payload && geo::count_geometry_members(*payload) > 1)
        found.insert(id);
    }
    multi_geometry = std::move(found);
  }
  return *multi_geometry;
}

void CoreDB::note_geometries(uint64_t id, const json::Value* payload, bool summarised) {
  if (!multi_geometry) return;
  if (summarised && payload && geo::count_geometry_members(*payload) > 1) {
    multi_geometry->insert(id);
  } else {
    multi_geometry->erase(id);
  }
}

}  // namespace morvane
