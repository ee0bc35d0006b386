#include "core/read_view.h"

#include "core/core_db.h"
#include "core/hnsw_upkeep.h"
#include "core/spatial_upkeep.h"
#include "core/text_index_upkeep.h"

namespace morvane::core {

ReadView::ReadView(const CoreDB& db)
    : db_(&db),
      nodes_(&db.nodes),
      node_hash_(db.node_hash),
      payloads_(&db.payloads),
      coll_names_(&db.coll_names),
      foreign_slugs_(&db.lists.foreign_slugs),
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

std::optional<std::string> ReadView::binary_record_text(std::string_view record) const {
  return storage::mvbin::decode_record_text(record, payloads_->field_table);
}

void ReadView::for_each_node(absl::FunctionRef<void(uint64_t id, const NodeData& node)> fn) const {
  for (const auto& [id, node] : *nodes_) fn(id, node);
}

void ReadView::for_each_collection(absl::FunctionRef<void(uint64_t cid, const std::string& name)> fn) const {
  for (const auto& [cid, name] : *coll_names_) fn(cid, name);
}

void ReadView::for_each_table_schema(
    absl::FunctionRef<void(const std::string& collection, const schema::TableSchema& table)> fn) const {
  for (const auto& [name, table] : *schemas_) fn(name, table);
}

const std::string* ReadView::edge_type_name(uint64_t type) const {
  const auto it = edges_->type_names.find(type);
  return it == edges_->type_names.end() ? nullptr : &it->second;
}

const storage::vecstore::VectorStore* ReadView::vector_store(std::string_view field) const {
  const auto it = vector_stores_->find(field);
  return it == vector_stores_->end() ? nullptr : &it->second;
}

const vector::hnsw::HnswGraph* ReadView::hnsw_index(std::string_view field) const {
  const auto it = hnsw_indexes_->find(field);
  return it == hnsw_indexes_->end() ? nullptr : &it->second;
}

bool ReadView::has_vector_stores() const { return !vector_stores_->empty(); }

bool ReadView::has_hnsw_indexes() const { return !hnsw_indexes_->empty(); }

void ReadView::for_each_vector_store(
    absl::FunctionRef<void(const std::string& field, const storage::vecstore::VectorStore& store)> fn) const {
  for (const auto& [field, store] : *vector_stores_) fn(field, store);
}

const bm25::index::Bm25Index* ReadView::bm25_index(std::string_view field) const {
  const auto it = bm25_indexes_->find(absl::string_view(field.data(), field.size()));
  return it == bm25_indexes_->end() ? nullptr : &it->second;
}

const text_index::gist::GiSTIndex* ReadView::gist_index(std::string_view field) const {
  const auto it = gist_indexes_->find(absl::string_view(field.data(), field.size()));
  return it == gist_indexes_->end() ? nullptr : &it->second;
}

const search::index::SearchIndex* ReadView::search_index(std::string_view collection) const {
  const auto it = search_indexes_->find(absl::string_view(collection.data(), collection.size()));
  return it == search_indexes_->end() ? nullptr : &it->second;
}

void ReadView::for_each_gist_index(
    absl::FunctionRef<void(const std::string& path, const text_index::gist::GiSTIndex& index)> fn) const {
  for (const auto& [path, index] : *gist_indexes_) fn(path, index);
}

bool ReadView::has_search_indexes() const { return !search_indexes_->empty(); }

void ReadView::for_each_search_index(
    absl::FunctionRef<void(const std::string& collection, const search::index::SearchIndex& index)> fn) const {
  for (const auto& [name, index] : *search_indexes_) fn(name, index);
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

bool ReadView::has_own_key_members(uint64_t cid) const { return !db_->own_key_members(cid).empty(); }

void ReadView::own_key_ids(uint64_t cid, std::vector<uint64_t>& out) const {
  const absl::flat_hash_set<uint64_t>& own = db_->own_key_members(cid);
  out.insert(out.end(), own.begin(), own.end());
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
  return core::hnsw_params_of(*db_, field, collection);
}

bool ReadView::has_gin_index(std::string_view field) const { return core::has_gin_index(*db_, field); }

std::vector<uint64_t> ReadView::gin_ilike(std::string_view field, std::string_view pattern,
                                          std::optional<size_t> limit) const {
  return core::gin_ilike(*db_, field, pattern, limit);
}

std::optional<std::vector<uint64_t>> ReadView::text_index_candidates_with_limit(std::string_view field,
                                                                                std::string_view pattern,
                                                                                std::optional<size_t> limit) const {
  return core::text_index_candidates_with_limit(*db_, field, pattern, limit);
}

const geo::SpatialGrid* ReadView::spatial_grid() const {
  return db_->spatial_grid ? &*db_->spatial_grid : nullptr;
}

const GeometryMembers& ReadView::geometry_members() const { return core::geometry_members(*db_); }

bool ReadView::summaries_are_of(const std::string& member) const { return core::summaries_are_of(*db_, member); }

}  // namespace morvane::core
