// The engine's spatial grid: built from the nodes' summaries at open (and
// when a spatial index is declared); the write paths keep it current node by
// node afterwards (its kind's file_put and follow_remove).
#include "absl/strings/str_cat.h"
#include "core/commit_undo.h"
#include "core/core_db.h"
#include "core/parts_access.h"
#include "core/spatial_upkeep.h"
#include "geo/geometry.h"

namespace morvane {

using core::parts;

// Works from the summaries the nodes already hold, so no payload is read. A grid that exists is
// replaced whole.
void core::rebuild_spatial_grid(CoreDB& db) {
  EngineParts& p = parts(db);
  std::vector<std::pair<uint64_t, geo::SpatialMeta>> pairs;
  for (const auto& [id, node] : p.nodes) {
    if (node.spatial_meta) pairs.emplace_back(id, *node.spatial_meta);
  }
  // Called while the former grid is still in place; the emplace below destroys whatever grid is
  // left there.
  note_grid(db);
  p.spatial_grid.emplace(geo::SpatialGrid::build(pairs));
}

namespace {

void note_payload(GeometryMembers& m, uint64_t id, const json::Value& payload) {
  if (const auto name = geo::geometry_member_name(payload); name && !m.summarised.contains(*name))
    m.summarised.emplace(*name);
  // A payload with two geometry members puts its node in `several`, since its one summary cannot
  // answer for both.
  if (geo::count_geometry_members(payload) > 1) m.several.insert(id);
}

}  // namespace

// The first call reads the payload of each summarised node; later calls return the kept result,
// which note_geometries updates in place.
const GeometryMembers& core::geometry_members(const CoreDB& db) {
  const EngineParts& p = parts(db);
  if (!p.geometry_members_cache) {
    // Only a summarised node has coordinates in some member.
    GeometryMembers found;
    for (const auto& [id, node] : p.nodes) {
      if (!node.spatial_meta) continue;
      if (auto payload = p.payloads.get(node.payload_offset, node.payload_len)) note_payload(found, id, *payload);
    }
    p.geometry_members_cache = std::move(found);
  }
  return *p.geometry_members_cache;
}

// With `summarised` holding just "geom" and `several` empty, "geom" gives true and "shape" false.
// A single node in `several` makes it false for every member; with no summaries at all it is true
// for any.
bool core::summaries_are_of(const CoreDB& db, const std::string& member) {
  const GeometryMembers& m = geometry_members(db);
  return m.several.empty() && m.summarised.size() <= 1 && (m.summarised.empty() || m.summarised.contains(member));
}

void core::note_geometries(CoreDB& db, uint64_t id, const json::Value* payload, bool summarised) {
  auto& cache = parts(db).geometry_members_cache;
  // Nothing to update before the first scan: geometry_members will read the payloads as they then
  // stand.
  if (!cache) return;
  // Taken out first, because the new payload may hold fewer geometries. Names in `summarised` stay
  // even when their last node goes, which can only turn summaries_are_of to false, never wrongly
  // to true.
  cache->several.erase(id);
  if (summarised && payload) note_payload(*cache, id, *payload);
}

void core::regrid_node(CoreDB& db, uint64_t id, const std::optional<geo::SpatialMeta>& spatial) {
  // An empty `spatial` is passed on too, so a write that takes a node's geometry away also reaches
  // the grid.
  if (auto& grid = parts(db).spatial_grid) grid->replace(id, spatial);
}

}  // namespace morvane

namespace morvane::core {
namespace {

// The spatial grid: one over every node's summary, made by the first
// declaration or open and kept by every write from then on.
class SpatialKind final : public IndexKind {
 public:
  std::string_view name() const override { return "spatial"; }
  schema::IndexMethod method() const override { return schema::IndexMethod::Spatial; }
  std::vector<std::string_view> roads() const override { return {"spatial-grid", "spatial-seed"}; }

  void build(CoreDB& db, std::string_view, const std::vector<std::string>&,
             const std::optional<schema::HnswParams>&) const override {
    // The collection and fields play no part, as one grid covers all nodes.
    if (!replaying(db)) core::rebuild_spatial_grid(db);
  }
  // The grid serves every spatial condition, declared or not.
  void drop(CoreDB&, std::string_view, std::string_view) const override {}

  // The entry holds the new summary.
  unsigned put_steps() const override { return kFile; }
  void file_put(CoreDB& db, const NodePut& put, const NodeData& node, PutWork&) const override {
    if (!put.geometry) return;
    core::regrid_node(db, put.id, node.spatial_meta);
    core::note_geometries(db, put.id, put.value, node.spatial_meta.has_value());
  }
  void follow_remove(CoreDB& db, uint64_t id, const NodeData& node) const override {
    unfile_restored(db, id, node);
    // The null payload only drops the node from `several`.
    core::note_geometries(db, id, nullptr, false);
  }
  // The geometry notes are left alone here and in refile_restored: after_rollback puts them back
  // whole.
  void unfile_restored(CoreDB& db, uint64_t id, const NodeData&) const override {
    if (auto& grid = parts(db).spatial_grid) grid->remove(id);
  }
  void refile_restored(CoreDB& db, uint64_t id, const NodeData& node) const override {
    core::regrid_node(db, id, node.spatial_meta);
  }

  struct Was : KeptIndex {
    std::optional<GeometryMembers> geometry;
  };
  // Which members the summaries come from, as at BEGIN.
  std::unique_ptr<KeptIndex> begin_commit(CoreDB& db) const override {
    auto was = std::make_unique<Was>();
    // A copy, since writes after BEGIN change the cache in place. If it was unset, rollback unsets
    // it again and the next geometry_members call scans anew.
    was->geometry = parts(db).geometry_members_cache;
    return was;
  }
  std::unique_ptr<KeptIndex> take_out(CoreDB& db, uint64_t, std::string_view, bool) const override {
    auto& grid = parts(db).spatial_grid;
    if (!grid) return nullptr;
    auto was = std::make_unique<KeptObject<geo::SpatialGrid>>(std::move(*grid));
    // Moving the value out leaves the optional engaged, so without the reset the grid would still
    // seem present.
    grid.reset();
    return was;
  }
  // `kept` must come from take_out, as the cast is unchecked; null means there was no grid then,
  // so one made since is dropped.
  void put_back(CoreDB& db, uint64_t, std::string_view, KeptIndex* kept) const override {
    auto& grid = parts(db).spatial_grid;
    if (kept) {
      grid = std::move(static_cast<KeptObject<geo::SpatialGrid>*>(kept)->value);
    } else {
      grid.reset();
    }
  }
  void after_rollback(CoreDB& db, CommitUndo&, KeptIndex* at_begin) const override {
    parts(db).geometry_members_cache = std::move(static_cast<Was*>(at_begin)->geometry);
  }

  Kept kept_between_opens() const override { return Kept::kRebuiltAtOpen; }
  std::optional<std::string> check(const CoreDB& db) const override {
    const EngineParts& p = parts(db);
    if (!p.spatial_grid) return std::nullopt;
    for (const auto& [id, node] : p.nodes) {
      // The summary is worked out afresh from the payload, not taken from the node's spatial_meta,
      // so a stale summary shows up as well.
      std::optional<json::Value> payload = p.payloads.get(node.payload_offset, node.payload_len);
      const std::optional<geo::SpatialMeta> want = payload ? spatial_summary(*payload) : std::nullopt;
      const geo::SpatialMeta* have = p.spatial_grid->find(id);
      if (want.has_value() != (have != nullptr) || (want && !(*want == *have)))
        return absl::StrCat("spatial grid ", have ? "holds another summary of" : "lacks the summary of", " node '",
            node.slug, "'");
    }
    // The loop above sees only existing nodes; this one finds grid entries left behind by removed
    // ones.
    for (const auto& [id, meta] : p.spatial_grid->items())
      if (!p.nodes.contains(id)) return absl::StrCat("spatial grid holds ", hex_id(id), ", which is no node");
    if (auto broken = p.spatial_grid->check_cells()) return absl::StrCat("spatial grid: ", *broken);
    return std::nullopt;
  }
};

}  // namespace

const IndexKind& spatial_index_kind() {
  static const SpatialKind kind;
  return kind;
}

}  // namespace morvane::core
