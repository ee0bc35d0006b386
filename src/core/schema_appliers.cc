// The appliers of CREATE INDEX / REINDEX, DROP INDEX and DROP TABLE. They
// change the engine's state only; whoever calls them has logged the
// statement already (or is the replay of that entry).
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/adopt_stores.h"
#include "core/commit_undo.h"
#include "core/core_db.h"
#include "core/field_index_upkeep.h"
#include "core/index_kind.h"
#include "core/parts_access.h"
#include "core/spatial_upkeep.h"
#include "core/text_index_upkeep.h"

namespace morvane {

using schema::IndexMethod;

void CoreDB::apply_index(std::string_view collection, IndexMethod method, const std::vector<std::string>& fields,
                         const std::optional<schema::HnswParams>& hnsw) {
  core::settle_id_lists(*this);  // indexes are rebuilt whole below
  auto it = schemas.find(collection);
  if (it == schemas.end()) {
    schema::TableSchema schema;
    schema.collection = std::string(collection);
    it = schemas.emplace(std::string(collection), std::move(schema)).first;
  }
  it->second.indexes.declare(method, fields);
  if (method == IndexMethod::Hnsw && hnsw) {
    for (const auto& f : fields) it->second.indexes.hnsw_params.insert_or_assign(f, *hnsw);
  }

  // Field indexes are cheap to keep exact during a replay; the open builds
  // most other kinds once the whole log is applied (each kind knows).
  core::index_kind(method).build(*this, collection, fields, hnsw);
  core::refresh_put_kinds(*this);
}

bool CoreDB::drop_index_raw(std::string_view collection, IndexMethod method, std::string_view field) {
  core::settle_id_lists(*this);  // indexes are dropped or rebuilt whole below
  auto it = schemas.find(collection);
  if (it == schemas.end()) return false;
  schema::IndexHint& hint = it->second.indexes;
  // A search declaration is a list of fields; the one naming `field` goes.
  const auto declared = [&] {
    return method == IndexMethod::Search ? hint.search.size() : hint.list_for(method)->size();
  };
  const size_t before = declared();
  hint.undeclare(method, field);
  if (declared() == before) return false;
  core::index_kind(method).drop(*this, collection, field);
  core::refresh_put_kinds(*this);
  return true;
}

void CoreDB::create_table(schema::TableSchema schema) {
  if (auto it = schemas.find(schema.collection); it != schemas.end()) schema.indexes = it->second.indexes;
  wal.write(storage::wal::CreateTable{schema.collection, schema.to_json()});
  std::string name = schema.collection;
  schemas.insert_or_assign(std::move(name), std::move(schema));
  core::refresh_put_kinds(*this);
}

uint64_t CoreDB::drop_table_raw(std::string_view collection) {
  const uint64_t cid = seahash(collection);
  std::vector<std::string> slugs;
  if (const auto* members = collection_members(cid)) {
    slugs.reserve(members->size());
    for (uint64_t id : *members) {
      if (const NodeData* node = node_data(id)) slugs.push_back(node->slug);
    }
  }

  // Text-index upkeep of the removals is gathered and done once at the end.
  const bool was_deferring = defer_index;
  defer_index = true;
  for (const auto& slug : slugs) remove_raw(slug);
  core::settle_id_lists(*this);  // before the collection's indexes go whole

  for (const core::IndexKind* kind : core::index_kinds()) kind->drop_table(*this, collection, cid);
  schemas.erase(std::string(collection));
  core::refresh_put_kinds(*this);
  if (!was_deferring) flush_deferred_indexes();
  return slugs.size();
}

}  // namespace morvane

namespace morvane {

uint64_t CoreDB::rewrite_member_records(std::span<const uint64_t> members,
                                        const std::function<bool(json::Value&)>& change,
                                        const std::string* new_collection) {
  struct Rewritten {
    uint64_t id;
    storage::PayloadLoc loc;
    std::optional<geo::SpatialMeta> spatial;
  };
  std::vector<Rewritten> done;
  for (uint64_t id : members) {
    const NodeData* node = node_data(id);
    if (!node) continue;
    std::optional<json::Value> value = stored_value(*node);
    if (!value || !change(*value)) continue;
    storage::PayloadLoc loc = payloads.append(json::to_string(*value));
    done.push_back({id, loc, core::spatial_summary(*value)});
  }
  for (auto& r : done) {
    core::note_node(*this, r.id);
    NodeData& node = nodes.at(r.id);
    core::gist_forget(*this, r.id, node);
    dead_payload_bytes += node.payload_len;
    node.payload_offset = r.loc.offset;
    node.payload_len = r.loc.len;
    node.slug_key = SlugKey::kUnknown;
    if (new_collection) node.collection = *new_collection;
    core::regrid_node(*this, r.id, r.spatial);
    node.spatial_meta = std::move(r.spatial);
    core::gist_add(*this, r.id, node);
  }
  return done.size();
}

void core::adopt_vector_store(CoreDB& db, std::string_view field, storage::vecstore::VectorStore store) {
  parts(db).vector_stores.insert_or_assign(std::string(field), std::move(store));
}

void core::adopt_payload_store(CoreDB& db, storage::PayloadStore store) { parts(db).payloads = std::move(store); }

}  // namespace morvane
