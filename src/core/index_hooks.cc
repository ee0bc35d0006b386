// Index upkeep called by the write paths. The engine holds no secondary
// index yet, so every hook finds nothing to maintain.
#include "core/core_db.h"

namespace morvane {

std::optional<geo::SpatialMeta> CoreDB::spatial_summary(const json::Value&) const { return std::nullopt; }

void CoreDB::index_after_put(uint64_t, const json::Value&, const std::string&,
                             const std::optional<geo::SpatialMeta>&) {}

void CoreDB::index_forget_node(uint64_t) {}

std::vector<std::string> CoreDB::gin_fields() const { return {}; }
std::vector<std::string> CoreDB::bm25_fields() const { return {}; }
bool CoreDB::has_gin_index(std::string_view) const { return false; }

void CoreDB::gin_insert_doc(std::string_view field, uint64_t, std::string_view) {
  if (!has_gin_index(field)) build_gin_index(field);
}

void CoreDB::build_gin_index(std::string_view) {}
void CoreDB::build_bm25_index(std::string_view) {}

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
