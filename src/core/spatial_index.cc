// The engine's spatial grid: built from the nodes' summaries at open (and
// when a spatial index is declared); the write paths keep it current node by
// node afterwards (index_after_put, index_forget_node).
#include "core/core_db.h"

namespace morvane {

void CoreDB::rebuild_spatial_grid() {
  std::vector<std::pair<uint64_t, geo::SpatialMeta>> pairs;
  for (const auto& [id, node] : nodes) {
    if (node.spatial_meta) pairs.emplace_back(id, *node.spatial_meta);
  }
  spatial_grid.emplace(geo::SpatialGrid::build(pairs));
}

}  // namespace morvane
