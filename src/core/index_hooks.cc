// Index upkeep called by the write paths.
//
// While the log is replayed at open, full rebuilds of text indexes are not
// run per entry: the fields are only marked dirty, and the open rebuilds
// them once after the replay (open_indexes), so replaying n writes does not
// cost n passes over all payloads.
#include "core/core_db.h"
#include "geo/geometry.h"

namespace morvane {

std::optional<geo::SpatialMeta> CoreDB::spatial_summary(const json::Value& value) const {
  return geo::extract_spatial_meta(value);
}

void CoreDB::index_after_put(uint64_t id, const json::Value& value, const std::string&,
                             const std::optional<geo::SpatialMeta>& spatial, bool batch) {
  if (!batch && !bm25_indexes.empty()) {
    // The fields whose index must take the new text: those the payload holds
    // as a string (collected first, since a build replaces registry entries).
    // An index whose field the new version lacks forgets the node, so that
    // its old text no longer answers searches.
    std::vector<std::string> fields;
    for (auto& [field, index] : bm25_indexes) {
      const json::Value* v = value.get(field);
      if (v && v->is_string()) {
        fields.push_back(field);
      } else {
        index.erase(id);
      }
    }
    for (const auto& field : fields) {
      if (defer_index) {
        dirty_bm25.insert(field);
      } else {
        build_bm25_index(field);
      }
    }
  }
  if (spatial_grid) spatial_grid->replace(id, spatial);
}

void CoreDB::index_forget_node(uint64_t id) {
  if (spatial_grid) spatial_grid->remove(id);
  // A removed document stays in the postings until the next build but is no
  // longer returned; done during replay too, since it is cheap.
  for (auto& [field, index] : bm25_indexes) index.erase(id);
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

void CoreDB::gin_insert_doc(std::string_view field, uint64_t id, std::string_view text) {
  auto it = gin_indexes.find(std::string(field));
  if (it == gin_indexes.end()) {
    build_gin_index(field);
  } else {
    it->second.insert_doc(id, text);
  }
}

void CoreDB::touch_search_index(std::string_view) {}

void CoreDB::flush_deferred_indexes() {
  StrSet bm25 = std::move(dirty_bm25);
  StrSet gin = std::move(dirty_gin);
  dirty_bm25.clear();
  dirty_gin.clear();
  dirty_search.clear();
  for (const auto& f : bm25) build_bm25_index(f);
  for (const auto& f : gin) build_gin_index(f);
  defer_index = false;
}

void CoreDB::hnsw_after_put_vector(std::string_view, uint64_t) {}

}  // namespace morvane
