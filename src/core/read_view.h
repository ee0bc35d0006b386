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
// the rest are plain calls into core/read_view.cc. It hands out one node,
// list, index or store at a time, never a whole container of the engine:
// what walks them all takes a visitor. Including this header
// instead of core/core_db.h keeps a change of the engine's private state
// from recompiling the query layer.
#pragma once

#include <algorithm>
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
#include "absl/functional/function_ref.h"
#include "common/json.h"
#include "common/str_map.h"
#include "core/node_data.h"
#include "storage/edgestore.h"
#include "storage/payload_store.h"

namespace morvane {

class CoreDB;
struct BtreeIndex;
struct GeometryMembers;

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
  // node_data written out where it is used, for loops long enough that
  // the compiler would not inline the call.
  [[gnu::always_inline]] const NodeData* node_entry(uint64_t id) const {
    auto it = nodes_->find(id);
    return it == nodes_->end() ? nullptr : &it->second;
  }
  void prefetch_node(uint64_t id) const { nodes_->prefetch(id); }
  // Calls fn on every node, in no fixed order.
  void for_each_node(absl::FunctionRef<void(uint64_t id, const NodeData& node)> fn) const;
  uint64_t node_id(std::string_view slug) const { return node_hash_(slug); }
  // Every node id, ascending.
  std::vector<uint64_t> all_hashes() const;

  // Records.
  // The node's record as the store keeps it, where it lends it in place
  // (none from a store that lends no record, such as a remote one); its
  // first `head` bytes at most; a copy fetched from the store.
  std::optional<std::string_view> borrow_record(const NodeData& node) const {
    return payloads_->borrow(node.payload_offset, node.payload_len);
  }
  std::optional<std::string_view> borrow_record_head(const NodeData& node, uint64_t head) const {
    return payloads_->borrow(node.payload_offset, std::min<uint64_t>(node.payload_len, head));
  }
  std::optional<std::string> fetch_record(const NodeData& node) const {
    return payloads_->get_record_at(node.payload_offset, node.payload_len);
  }
  // Whether the records are read from an object store (lent by none).
  bool records_remote() const { return payloads_->kind() == storage::PayloadStore::Kind::Remote; }
  // The text of a stored record: a compressed one inflated (into `hold`), a
  // binary one written out; none when it cannot be read.
  std::optional<std::string> record_text(std::string_view record, std::string& hold) const {
    return payloads_->record_text(record, hold);
  }
  std::optional<std::string> binary_record_text(std::string_view record) const;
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
  // Calls fn on every collection that has had a member, in no fixed order.
  void for_each_collection(absl::FunctionRef<void(uint64_t cid, const std::string& name)> fn) const;
  const std::vector<uint64_t>* collection_members(uint64_t cid) const;
  // The place of each id in its collection's member list, kNoPlace for an id
  // that is not a member. A map of places is kept for each collection asked
  // about, so that a query needing the places of a few members does not pass
  // over all of them; an entry is trusted only when the list holds the id at
  // that place, and the map is brought up to date, at most once per call,
  // when a member is missing.
  static constexpr size_t kNoPlace = SIZE_MAX;
  void member_places(uint64_t cid, std::span<const uint64_t> ids, std::vector<size_t>& places) const;
  bool has_foreign_slugs(uint64_t cid) const { return foreign_slugs_->contains(cid); }
  // Whether some member of the collection holds a `_key` of its own
  // (CoreDB::own_key_members), and their ids, appended to `out`.
  bool has_own_key_members(uint64_t cid) const;
  void own_key_ids(uint64_t cid, std::vector<uint64_t>& out) const;
  // The members of own_key_ids that may hold `key`: those holding it, and
  // those whose `_key` is not a string or was not read.
  void own_key_holders(uint64_t cid, std::string_view key, std::vector<uint64_t>& out) const;
  // The declared table of the collection; null when it has none.
  const schema::TableSchema* table_schema(std::string_view collection) const;
  // Calls fn on every declared table, in no fixed order.
  void for_each_table_schema(
      absl::FunctionRef<void(const std::string& collection, const schema::TableSchema& table)> fn) const;

  // Field indexes: keys and settled id lists.
  const BtreeIndex* field_index(uint64_t cid, std::string_view field) const;
  const ValueProbe* value_probe(uint64_t cid, std::string_view field, const BtreeIndex& index) const;

  // Edges.
  // A node's outgoing / incoming entries, or those of a hop's direction
  // (incoming when `backward`); null when it has none.
  const storage::edgestore::AdjList* fwd_edges(uint64_t id) const { return edges_->fwd.find(id); }
  const storage::edgestore::AdjList* rev_edges(uint64_t id) const { return edges_->rev.find(id); }
  const storage::edgestore::AdjList* edges_of(uint64_t id, bool backward) const {
    return backward ? rev_edges(id) : fwd_edges(id);
  }
  void prefetch_edges(uint64_t id, bool backward) const { (backward ? edges_->rev : edges_->fwd).prefetch(id); }
  // The name of an edge type by its id; null for a type never linked.
  const std::string* edge_type_name(uint64_t type) const;
  // The attribute column `name` of the edge type's metadata; null without one.
  const storage::edgestore::EdgeColumn* edge_column(uint64_t type, std::string_view name) const {
    return edges_->edge_column(type, name);
  }
  std::optional<json::Value> edge_meta(const storage::edgestore::AdjEntry& e) const;
  std::optional<json::Value> edge_all_attrs(const storage::edgestore::AdjEntry& e) const;

  // Vectors.
  // The field's vector store / HNSW graph; null without one.
  const storage::vecstore::VectorStore* vector_store(std::string_view field) const;
  const vector::hnsw::HnswGraph* hnsw_index(std::string_view field) const;
  bool has_vector_stores() const;
  bool has_hnsw_indexes() const;
  // Calls fn on every field's vector store, in no fixed order.
  void for_each_vector_store(
      absl::FunctionRef<void(const std::string& field, const storage::vecstore::VectorStore& store)> fn) const;
  std::optional<size_t> vector_dimension(std::string_view field) const;
  std::vector<std::string> vector_fields_of(std::string_view collection) const;
  schema::HnswParams hnsw_params_of(std::string_view field, std::string_view collection = {}) const;

  // Text, search and spatial indexes.
  // The field's BM25 / GiST index, the collection's search index; null
  // without one.
  const bm25::index::Bm25Index* bm25_index(std::string_view field) const;
  const text_index::gist::GiSTIndex* gist_index(std::string_view field) const;
  const search::index::SearchIndex* search_index(std::string_view collection) const;
  // Calls fn on every GiST index, in path order.
  void for_each_gist_index(
      absl::FunctionRef<void(const std::string& path, const text_index::gist::GiSTIndex& index)> fn) const;
  bool has_search_indexes() const;
  // Calls fn on every search index, in collection name order.
  void for_each_search_index(
      absl::FunctionRef<void(const std::string& collection, const search::index::SearchIndex& index)> fn) const;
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
