// Upkeep of the spatial grid and of what is known of the nodes' geometry
// members, as functions over the engine (core/spatial_index.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "core/index_parts.h"
#include "geo/spatial_meta.h"

namespace morvane {

class CoreDB;

namespace core {

// Builds the spatial grid over the nodes' summaries.
void rebuild_spatial_grid(CoreDB& db);
// A payload's spatial summary; none when it holds no geometry.
std::optional<geo::SpatialMeta> spatial_summary(const json::Value& payload);
// The spatial grid, when there is one, takes the node's new summary.
void regrid_node(CoreDB& db, uint64_t id, const std::optional<geo::SpatialMeta>& spatial);
// Which members the nodes' summaries come from (core/index_parts.h).
const GeometryMembers& geometry_members(const CoreDB& db);
// Whether every summary is of the geometry in `member` (so a node's
// summary, or its lack of one, answers for that member).
bool summaries_are_of(const CoreDB& db, const std::string& member);
// After a node write (its new payload) or removal (null).
void note_geometries(CoreDB& db, uint64_t id, const json::Value* payload, bool summarised);

}  // namespace core
}  // namespace morvane
