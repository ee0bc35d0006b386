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
  note_grid();
  spatial_grid.emplace(geo::SpatialGrid::build(pairs));
}

namespace {

void note_payload(CoreDB::GeometryMembers& m, uint64_t id, const json::Value& payload) {
  if (const auto name = geo::geometry_member_name(payload); name && !m.summarised.contains(*name))
    m.summarised.emplace(*name);
  if (geo::count_geometry_members(payload) > 1) m.several.insert(id);
}

}  // namespace

const CoreDB::GeometryMembers& CoreDB::geometry_members() const {
  if (!geometry_members_cache) {
    // Only a summarised node has coordinates in some member.
    GeometryMembers found;
    for (const auto& [id, node] : nodes) {
      if (!node.spatial_meta) continue;
      if (auto payload = payloads.get(node.payload_offset, node.payload_len)) note_payload(found, id, *payload);
    }
    geometry_members_cache = std::move(found);
  }
  return *geometry_members_cache;
}

bool CoreDB::summaries_are_of(const std::string& member) const {
  const GeometryMembers& m = geometry_members();
  return m.several.empty() && m.summarised.size() <= 1 && (m.summarised.empty() || m.summarised.contains(member));
}

void CoreDB::note_geometries(uint64_t id, const json::Value* payload, bool summarised) {
  if (!geometry_members_cache) return;
  geometry_members_cache->several.erase(id);
  if (summarised && payload) note_payload(*geometry_members_cache, id, *payload);
}

}  // namespace morvane
