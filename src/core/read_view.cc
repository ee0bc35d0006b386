#include "core/read_view.h"

#include "core/core_db.h"

namespace morvane::core {

ReadView::ReadView(const CoreDB& db)
    : db_(&db),
      nodes_(&db.nodes),
      node_hash_(db.node_hash),
      payloads_(&db.payloads),
      coll_names_(&db.coll_names),
      foreign_slugs_(&db.foreign_slugs),
      schemas_(&db.schemas),
      edges_(&db.edges),
      vector_stores_(&db.vector_stores),
      hnsw_indexes_(&db.hnsw_indexes),
      bm25_indexes_(&db.bm25_indexes),
      search_indexes_(&db.search_indexes),
      gist_indexes_(&db.gist_indexes),
      roads_off_(&db.roads_off),
      roads_taken_(&db.roads_taken),
      roads_inexact_(&db.roads_inexact) {}

std::vector<uint64_t> ReadView::all_hashes() const { return db_->all_hashes(); }

std::optional<json::Value> ReadView::get_payload(uint64_t id) const { return db_->get_payload(id); }

std::optional<json::Value> ReadView::stored_value(const NodeData& node) const { return db_->stored_value(node); }

const schema::TableSchema* ReadView::table_schema(std::string_view collection) const {
  return db_->table_schema(collection);
}

const absl::flat_hash_map<uint64_t, std::string>& ReadView::edge_type_names() const {
  return db_->edge_type_names();
}

std::optional<std::pair<std::string, std::string>> ReadView::get_payload_head_tail(uint64_t id, size_t h,
                                                                                   size_t t) const {
  return db_->get_payload_head_tail(id, h, t);
}

std::optional<json::Value> ReadView::extract_stored_field(std::string_view record, std::string_view field) const {
  return db_->extract_stored_field(record, field);
}

std::map<std::string, json::Value> ReadView::extract_stored_fields(std::string_view record,
                                                                   std::span<const std::string> fields) const {
  return db_->extract_stored_fields(record, fields);
}

absl::flat_hash_map<uint64_t, std::string> ReadView::read_raw_payloads_batched(std::span<const uint64_t> ids) const {
  return db_->read_raw_payloads_batched(ids);
}

const std::string* ReadView::collection_name(uint64_t cid) const { return db_->collection_name(cid); }

const std::vector<uint64_t>* ReadView::collection_members(uint64_t cid) const {
  return db_->collection_members(cid);
}

void ReadView::member_places(uint64_t cid, std::span<const uint64_t> ids, std::vector<size_t>& places) const {
  db_->member_places(cid, ids, places);
}

const absl::flat_hash_set<uint64_t>& ReadView::own_key_members(uint64_t cid) const {
  return db_->own_key_members(cid);
}

void ReadView::own_key_holders(uint64_t cid, std::string_view key, std::vector<uint64_t>& out) const {
  db_->own_key_holders(cid, key, out);
}

const BtreeIndex* ReadView::field_index(uint64_t cid, std::string_view field) const {
  return db_->field_index(cid, field);
}

const ValueProbe* ReadView::value_probe(uint64_t cid, std::string_view field, const BtreeIndex& index) const {
  return db_->value_probe(cid, field, index);
}

const storage::edgestore::AdjList* ReadView::fwd_edges(uint64_t id) const { return edges_->fwd.find(id); }

const storage::edgestore::AdjList* ReadView::rev_edges(uint64_t id) const { return edges_->rev.find(id); }

std::optional<json::Value> ReadView::edge_meta(const storage::edgestore::AdjEntry& e) const {
  return db_->edge_meta(e);
}

std::optional<json::Value> ReadView::edge_all_attrs(const storage::edgestore::AdjEntry& e) const {
  return db_->edge_all_attrs(e);
}

std::optional<size_t> ReadView::vector_dimension(std::string_view field) const {
  return db_->vector_dimension(field);
}

std::vector<std::string> ReadView::vector_fields_of(std::string_view collection) const {
  return db_->vector_fields_of(collection);
}

schema::HnswParams ReadView::hnsw_params_of(std::string_view field, std::string_view collection) const {
  return db_->hnsw_params_of(field, collection);
}

bool ReadView::has_gin_index(std::string_view field) const { return db_->has_gin_index(field); }

std::vector<uint64_t> ReadView::gin_ilike(std::string_view field, std::string_view pattern,
                                          std::optional<size_t> limit) const {
  return db_->gin_ilike(field, pattern, limit);
}

std::optional<std::vector<uint64_t>> ReadView::text_index_candidates_with_limit(std::string_view field,
                                                                                std::string_view pattern,
                                                                                std::optional<size_t> limit) const {
  return db_->text_index_candidates_with_limit(field, pattern, limit);
}

const geo::SpatialGrid* ReadView::spatial_grid() const {
  return db_->spatial_grid ? &*db_->spatial_grid : nullptr;
}

const GeometryMembers& ReadView::geometry_members() const { return db_->geometry_members(); }

bool ReadView::summaries_are_of(const std::string& member) const { return db_->summaries_are_of(member); }

}  // namespace morvane::core
