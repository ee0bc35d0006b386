// The appliers of CREATE INDEX / REINDEX, DROP INDEX and DROP TABLE. They
// change the engine's state only; whoever calls them has logged the
// statement already (or is the replay of that entry).
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/core_db.h"

namespace morvane {

using schema::IndexMethod;

void CoreDB::apply_index(std::string_view collection, IndexMethod method, const std::vector<std::string>& fields,
                         const std::optional<schema::HnswParams>& hnsw) {
  settle_id_lists();  // indexes are rebuilt whole below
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
  // every other kind once the whole log is applied.
  if (method == IndexMethod::Btree || method == IndexMethod::Hash) {
    for (const auto& f : fields) {
      build_field_index(collection, f);
      if (method == IndexMethod::Hash && !wal.replaying())
        if (const BtreeIndex* index = field_index(seahash(collection), f)) value_probe(seahash(collection), f, *index);
    }
    return;
  }
  // An HNSW graph is built where its entry stands in the log, over the
  // vectors stored by then, as the statement built it: the writes after it
  // then change it as they changed the statement's graph.
  if (wal.replaying() && method != IndexMethod::Hnsw) return;
  switch (method) {
    case IndexMethod::Gin:
      for (const auto& f : fields) build_gin_index(f);
      break;
    case IndexMethod::Gist:
      rebuild_text_indexes();
      break;
    case IndexMethod::Bm25:
      for (const auto& f : fields) build_bm25_index(f);
      break;
    case IndexMethod::Spatial:
      rebuild_spatial_grid();
      break;
    case IndexMethod::Hnsw:
      for (const auto& f : fields) {
        try {
          const schema::HnswParams p = hnsw ? *hnsw : hnsw_params_of(f, collection);
          // Only the search breadth changed: the graph stays as it is.
          const auto built = hnsw_params.find(f);
          if (hnsw && built != hnsw_params.end() && built->second == std::make_pair(p.m, p.ef_construction) &&
              hnsw_indexes.contains(f)) {
            continue;
          }
          build_hnsw_index(f, p.m, p.ef_construction);
        } catch (const Error&) {
          // A field without a vector store is declared now and gets its
          // graph with its first vector.
        }
      }
      break;
    case IndexMethod::Search:
      build_search_index(collection, fields);
      break;
    case IndexMethod::Btree:
    case IndexMethod::Hash:
      break;
  }
}

bool CoreDB::drop_index_raw(std::string_view collection, IndexMethod method, std::string_view field) {
  settle_id_lists();  // indexes are dropped or rebuilt whole below
  auto it = schemas.find(collection);
  if (it == schemas.end()) return false;
  schema::IndexHint& hint = it->second.indexes;
  if (method == IndexMethod::Search) {
    const size_t before = hint.search.size();
    hint.undeclare(method, field);
    if (hint.search.size() == before) return false;
    search_indexes.erase(std::string(collection));
    rebuild_declared_search_indexes();
    return true;
  }
  const size_t before = hint.list_for(method)->size();
  hint.undeclare(method, field);
  if (hint.list_for(method)->size() == before) return false;
  const std::string name(field);
  switch (method) {
    case IndexMethod::Btree:
      note_btree(BtreeId{seahash(collection), name}, true);
      btree_indexes.erase(BtreeId{seahash(collection), name});
      break;
    case IndexMethod::Gin:
    case IndexMethod::Gist:
      if (gin_indexes.contains(name)) rebuild_gin_for_remaining(name);
      break;
    case IndexMethod::Bm25:
      if (bm25_indexes.contains(name)) rebuild_bm25_for_remaining(name);
      break;
    case IndexMethod::Hnsw:
      if (hnsw_indexes.contains(name)) rebuild_hnsw_for_remaining(name);
      break;
    case IndexMethod::Hash:
    case IndexMethod::Spatial:
    case IndexMethod::Search:
      break;
  }
  return true;
}

void CoreDB::create_table(schema::TableSchema schema) {
  if (auto it = schemas.find(schema.collection); it != schemas.end()) schema.indexes = it->second.indexes;
  wal.write(storage::wal::CreateTable{schema.collection, schema.to_json()});
  std::string name = schema.collection;
  schemas.insert_or_assign(std::move(name), std::move(schema));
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
  settle_id_lists();  // before the collection's indexes go whole

  const std::string name(collection);
  search_indexes.erase(name);
  dirty_search.erase(name);
  for (auto b = btree_indexes.begin(); b != btree_indexes.end();) {
    if (b->first.collection == cid) {
      note_btree(b->first, true);
      btree_indexes.erase(b++);
    } else {
      ++b;
    }
  }
  schemas.erase(name);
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
    done.push_back({id, loc, spatial_summary(*value)});
  }
  for (auto& r : done) {
    note_node(r.id);
    NodeData& node = nodes.at(r.id);
    gist_forget(r.id, node);
    dead_payload_bytes += node.payload_len;
    node.payload_offset = r.loc.offset;
    node.payload_len = r.loc.len;
    node.slug_key = SlugKey::kUnknown;
    if (new_collection) node.collection = *new_collection;
    regrid_node(r.id, r.spatial);
    node.spatial_meta = std::move(r.spatial);
    gist_add(r.id, node);
  }
  return done.size();
}

void CoreDB::rebuild_text_indexes_of(const std::string& field) {
  if (has_gin_index(field)) {
    if (wal.replaying()) {
      dirty_gin.insert(field);
    } else {
      build_gin_index(field);
    }
  }
  if (has_bm25_index(field)) {
    if (wal.replaying()) {
      dirty_bm25.insert(field);
    } else {
      build_bm25_index(field);
    }
  }
}

void CoreDB::adopt_vector_store(std::string_view field, storage::vecstore::VectorStore store) {
  vector_stores.insert_or_assign(std::string(field), std::move(store));
}

}  // namespace morvane
