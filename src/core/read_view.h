// ReadView: what the query layer reads of an engine, and only that. A small
// value made from a CoreDB at the start of a read (one call); it finds a node
// by id or slug, a node's record, the members of a collection, a field
// index's keys and id lists, a node's edges, a vector store, the text,
// search and spatial indexes, and the road switches. Writes go through
// CoreDB's operations.
//
// The lookups a query makes once per row (node_data, the parts behind the
// accessors) are inline over pointers the view took when it was made, so
// reading through the view costs what reading the engine's members did;
// the rest are plain calls into core/read_view.cc. Including this header
// instead of core/core_db.h keeps a change of the engine's private state
// from recompiling the query layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/json.h"
#include "common/str_map.h"
#include "core/node_data.h"

namespace morvane {

class CoreDB;
struct BtreeIndex;
struct GeometryMembers;

namespace storage {
class PayloadStore;
}
namespace storage::edgestore {
struct AdjEntry;
class AdjList;
class EdgeStore;
}  // namespace storage::edgestore
namespace storage::vecstore {
class VectorStore;
}
namespace vector::hnsw {
class HnswGraph;
}
namespace bm25::index {
class Bm25Index;
}
namespace search::index {
struct SearchIndex;
}
namespace text_index::gist {
class GiSTIndex;
}
namespace geo {
class SpatialGrid;
}
namespace schema {
struct TableSchema;
struct HnswParams;
}  // namespace schema

namespace core {

class ValueProbe;

class ReadView {
 public:
  // Not explicit: a function of the query layer takes the view, and a caller
  // holding the engine passes the engine.
  ReadView(const CoreDB& db);
  // The engine the view reads, as a handle to give back to it (a result
  // set keeps it to finish its rows); the query layer reads nothing through it.
  const CoreDB& engine() const { return *db_; }

  // Nodes.
  const NodeData* node_data(uint64_t id) const {
    auto it = nodes_->find(id);
    return it == nodes_->end() ? nullptr : &it->second;
  }
  void prefetch_node(uint64_t id) const { nodes_->prefetch(id); }
  const NodeMap& nodes() const { return *nodes_; }
  uint64_t node_id(std::string_view slug) const { return node_hash_(slug); }
  // Every node id, ascending.
  std::vector<uint64_t> all_hashes() const;

  // Records.
  const storage::PayloadStore& payloads() const { return *payloads_; }
  std::optional<json::Value> get_payload(uint64_t id) const;
  // The parse of a node entry's stored record; none when it cannot be read.
  std::optional<json::Value> stored_value(const NodeData& node) const;
  std::optional<std::pair<std::string, std::string>> get_payload_head_tail(uint64_t id, size_t h, size_t t) const;
  std::optional<json::Value> extract_stored_field(std::string_view record, std::string_view field) const;
  std::map<std::string, json::Value> extract_stored_fields(std::string_view record,
                                                           std::span<const std::string> fields) const;
  absl::flat_hash_map<uint64_t, std::string> read_raw_payloads_batched(std::span<const uint64_t> ids) const;

  // Collections: members in member order, settled.
  const std::string* collection_name(uint64_t cid) const;
  const absl::flat_hash_map<uint64_t, std::string>& coll_names() const { return *coll_names_; }
  const std::vector<uint64_t>* collection_members(uint64_t cid) const;
  // The place of each id in its collection's member list, kNoPlace for an id
  // that is not a member.
  static constexpr size_t kNoPlace = SIZE_MAX;
  void member_places(uint64_t cid, std::span<const uint64_t> ids, std::vector<size_t>& places) const;
  bool has_foreign_slugs(uint64_t cid) const { return foreign_slugs_->contains(cid); }
  const absl::flat_hash_set<uint64_t>& own_key_members(uint64_t cid) const;
  void own_key_holders(uint64_t cid, std::string_view key, std::vector<uint64_t>& out) const;
  const StrMap<schema::TableSchema>& schemas() const { return *schemas_; }
  // The declared table of the collection; null when it has none.
  const schema::TableSchema* table_schema(std::string_view collection) const;

  // Field indexes: keys and settled id lists.
  const BtreeIndex* field_index(uint64_t cid, std::string_view field) const;
  const ValueProbe* value_probe(uint64_t cid, std::string_view field, const BtreeIndex& index) const;

  // Edges.
  const storage::edgestore::EdgeStore& edges() const { return *edges_; }
  // The edge types' names by type id.
  const absl::flat_hash_map<uint64_t, std::string>& edge_type_names() const;
  const storage::edgestore::AdjList* fwd_edges(uint64_t id) const;
  const storage::edgestore::AdjList* rev_edges(uint64_t id) const;
  std::optional<json::Value> edge_meta(const storage::edgestore::AdjEntry& e) const;
  std::optional<json::Value> edge_all_attrs(const storage::edgestore::AdjEntry& e) const;

  // Vectors.
  const StrMap<storage::vecstore::VectorStore>& vector_stores() const { return *vector_stores_; }
  const StrMap<vector::hnsw::HnswGraph>& hnsw_indexes() const { return *hnsw_indexes_; }
  std::optional<size_t> vector_dimension(std::string_view field) const;
  std::vector<std::string> vector_fields_of(std::string_view collection) const;
  schema::HnswParams hnsw_params_of(std::string_view field, std::string_view collection = {}) const;

  // Text, search and spatial indexes.
  const absl::btree_map<std::string, bm25::index::Bm25Index>& bm25_indexes() const { return *bm25_indexes_; }
  const absl::btree_map<std::string, search::index::SearchIndex>& search_indexes() const {
    return *search_indexes_;
  }
  const absl::btree_map<std::string, text_index::gist::GiSTIndex>& gist_indexes() const {
    return *gist_indexes_;
  }
  bool has_gin_index(std::string_view field) const;
  std::vector<uint64_t> gin_ilike(std::string_view field, std::string_view pattern,
                                  std::optional<size_t> limit = std::nullopt) const;
  std::optional<std::vector<uint64_t>> text_index_candidates_with_limit(
      std::string_view field, std::string_view pattern, std::optional<size_t> limit = std::nullopt) const;
  // The spatial grid, or null without one.
  const geo::SpatialGrid* spatial_grid() const;
  const GeometryMembers& geometry_members() const;
  bool summaries_are_of(const std::string& member) const;

  // The road switches (query/plan/roads.h): roads switched off, and the
  // roads taken and answered inexactly, noted by reads.
  uint64_t roads_off() const { return *roads_off_; }
  std::atomic<uint64_t>& roads_taken() const { return *roads_taken_; }
  std::atomic<uint64_t>& roads_inexact() const { return *roads_inexact_; }

 private:
  const CoreDB* db_;
  const NodeMap* nodes_;
  uint64_t (*node_hash_)(std::string_view);
  const storage::PayloadStore* payloads_;
  const absl::flat_hash_map<uint64_t, std::string>* coll_names_;
  const absl::flat_hash_map<uint64_t, uint64_t>* foreign_slugs_;
  const StrMap<schema::TableSchema>* schemas_;
  const storage::edgestore::EdgeStore* edges_;
  const StrMap<storage::vecstore::VectorStore>* vector_stores_;
  const StrMap<vector::hnsw::HnswGraph>* hnsw_indexes_;
  const absl::btree_map<std::string, bm25::index::Bm25Index>* bm25_indexes_;
  const absl::btree_map<std::string, search::index::SearchIndex>* search_indexes_;
  const absl::btree_map<std::string, text_index::gist::GiSTIndex>* gist_indexes_;
  const uint64_t* roads_off_;
  std::atomic<uint64_t>* roads_taken_;
  std::atomic<uint64_t>* roads_inexact_;
};

}  // namespace core
}  // namespace morvane
