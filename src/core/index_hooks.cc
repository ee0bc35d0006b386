// Index upkeep called by the write paths.
//
// The BM25 and GIN indexes follow each write at a cost that follows the
// written node, not the collection. While the log is replayed at open they
// are only marked dirty, and the open rebuilds them once after the replay
// (open_indexes).
#include <utility>

#include "core/core_db.h"
#include "core/parts_access.h"
#include "geo/geometry.h"
#include "vector/vector_map.h"

namespace morvane {

std::optional<geo::SpatialMeta> CoreDB::spatial_summary(const json::Value& value) const {
  return geo::extract_spatial_meta(value);
}

void CoreDB::index_after_put(uint64_t id, const json::Value& value, const std::string&,
                             const std::optional<geo::SpatialMeta>& spatial, bool batch) {
  if (!batch) bm25_follow_node(id);
  if (spatial_grid) spatial_grid->replace(id, spatial);
  note_geometries(id, &value, spatial.has_value());
}

void CoreDB::index_forget_node(uint64_t id) {
  if (spatial_grid) spatial_grid->remove(id);
  note_geometries(id, nullptr, false);
  // Done during replay too, since it is cheap.
  for (auto& [field, index] : bm25_indexes) index.erase(id);
  // Also while replaying: the graphs the snapshot held follow the log. The
  // neighbours the node leaves reconnect by the field's vectors.
  static const vector::VectorMap kNoVectors;
  for (auto& [field, graph] : hnsw_indexes) {
    auto store = vector_stores.find(field);
    if (store != vector_stores.end()) {
      graph.remove(id, store->second);
    } else {
      graph.remove(id, kNoVectors);
    }
  }
}

std::vector<std::string> CoreDB::gin_fields() const {
  std::vector<std::string> out;
  out.reserve(gin_indexes.size());
  for (const auto& [field, index] : gin_indexes) out.push_back(field);
  return out;
}

std::vector<std::string> CoreDB::bm25_fields() const {
  std::vector<std::string> out;
  out.reserve(bm25_indexes.size());
  for (const auto& [field, index] : bm25_indexes) out.push_back(field);
  return out;
}

bool CoreDB::has_gin_index(std::string_view field) const { return gin_indexes.contains(std::string(field)); }

namespace {

void rebuild_dirty_field_indexes(CoreDB& db) {
  // Each set is taken whole before its builds run; defer_index stays set
  // meanwhile, so a build cannot mark anything anew.
  StrSet bm25 = std::exchange(core::parts(db).dirty_bm25, {});
  for (const auto& f : bm25) db.build_bm25_index(f);
  StrSet gin = std::exchange(core::parts(db).dirty_gin, {});
  for (const auto& f : gin) db.build_gin_index(f);
}

}  // namespace

void CoreDB::rebuild_dirty_indexes() {
  rebuild_dirty_field_indexes(*this);
  settle_search_indexes();
}

void CoreDB::flush_deferred_indexes() {
  rebuild_dirty_field_indexes(*this);
  defer_index = false;
}

namespace {

// The string leaves of a node's stored payload by path.
text_index::gist::PathDocs stored_strings(const CoreDB& db, uint64_t id, const NodeData& node) {
  text_index::gist::PathDocs docs;
  if (auto payload = core::parts(db).payloads.get(node.payload_offset, node.payload_len)) {
    text_index::gist::extract_string_fields(*payload, id, docs);
  }
  return docs;
}

}  // namespace

void CoreDB::gist_forget(uint64_t id, const NodeData& node) {
  if (!gist_active) return;
  for (const auto& [path, docs] : stored_strings(*this, id, node)) {
    auto it = gist_indexes.find(path);
    if (it == gist_indexes.end()) continue;
    it->second.erase(id);
    // A path no payload holds any more has no index in a fresh build either.
    if (it->second.size() == 0) gist_indexes.erase(it);
  }
}

void CoreDB::gist_add(uint64_t id, const NodeData& node) {
  if (!gist_active) return;
  for (const auto& [path, docs] : stored_strings(*this, id, node)) {
    auto it = gist_indexes.find(path);
    if (it == gist_indexes.end()) it = gist_indexes.emplace(path, text_index::gist::GiSTIndex::build(path, {})).first;
    for (const auto& [doc_id, text] : docs) it->second.put_doc(doc_id, text);
  }
}

}  // namespace morvane
