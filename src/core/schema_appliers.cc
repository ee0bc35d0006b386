// The appliers of CREATE INDEX / REINDEX, DROP INDEX, DROP TABLE and ALTER
// TABLE. They
// change the engine's state only; whoever calls them has logged the
// statement already (or is the replay of that entry).
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "schema/alter_table.h"

namespace morvane {

using schema::IndexMethod;

void CoreDB::declare_table(std::string_view collection, schema::TableSchema schema) {
  schemas.insert_or_assign(std::string(collection), std::move(schema));
}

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
      if (method == IndexMethod::Hash && !replaying)
        if (const BtreeIndex* index = field_index(seahash(collection), f)) value_probe(seahash(collection), f, *index);
    }
    return;
  }
  // An HNSW graph is built where its entry stands in the log, over the
  // vectors stored by then, as the statement built it: the writes after it
  // then change it as they changed the statement's graph.
  if (replaying && method != IndexMethod::Hnsw) return;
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

namespace {

// The index lists that name plain fields, in the order the changes visit them.
constexpr IndexMethod kFieldLists[] = {IndexMethod::Btree, IndexMethod::Hash, IndexMethod::Gin,
                                       IndexMethod::Bm25,  IndexMethod::Spatial, IndexMethod::Hnsw};

}  // namespace

uint64_t CoreDB::apply_alter_table(std::string_view collection, schema::AlterTableOp op) {
  using Op = schema::AlterTableOp;
  settle_id_lists();  // lists and indexes are moved, rebuilt and dropped whole below
  const std::string table(collection);
  const uint64_t cid = seahash(collection);
  auto members_of = [this](uint64_t id) {
    const std::vector<uint64_t>* list = collection_members(id);
    return list ? *list : std::vector<uint64_t>();
  };

  if (auto* rename = std::get_if<Op::RenameTable>(&op.op)) {
    const std::string& to = rename->new_name;
    auto node = schemas.extract(table);
    schema::TableSchema schema = std::move(node.mapped());
    schema.collection = to;
    schemas.emplace(to, std::move(schema));

    const uint64_t to_id = seahash(to);
    note_members(cid, true);
    note_members(to_id, true);
    std::vector<uint64_t> moved;
    if (auto m = members_by_coll.find(cid); m != members_by_coll.end()) {
      moved = std::move(m->second);
      members_by_coll.erase(m);
    }
    members_by_coll.insert_or_assign(to_id, moved);
    // The members keep their slugs, which now lie outside the new name.
    foreign_slugs.erase(cid);
    forget_own_keys(cid);
    forget_own_keys(to_id);
    for (uint64_t id : moved)
      if (const NodeData* node = node_data(id)) count_member_slug(to_id, to, node->slug, 1);
    coll_names.erase(cid);
    // An empty list names no collection (as after its last member left).
    if (!moved.empty()) coll_names.insert_or_assign(to_id, to);
    const json::Value name_value(to);
    rewrite_member_records(
        moved,
        [&](json::Value& v) {
          if (v.is_object()) v.as_object().set("_collection", name_value);
          return true;
        },
        &to);
    std::vector<std::pair<BtreeId, BtreeIndex>> indexes;
    for (auto b = btree_indexes.begin(); b != btree_indexes.end();) {
      if (b->first.collection == cid) {
        note_btree(b->first, false);
        note_btree(BtreeId{to_id, b->first.field}, true);
        indexes.emplace_back(BtreeId{to_id, b->first.field}, std::move(b->second));
        btree_indexes.erase(b++);
      } else {
        ++b;
      }
    }
    bool keyed_by_collection = false;
    for (auto& [id, index] : indexes) {
      keyed_by_collection |= id.field == "_collection";
      btree_indexes.insert_or_assign(std::move(id), std::move(index));
    }
    // An index over "_collection" itself holds the old name as its key.
    if (keyed_by_collection) build_field_index(to, "_collection");
    // The search index and its pending rebuild belong to the table and go
    // with its schema.
    if (auto s = search_indexes.find(table); s != search_indexes.end()) {
      search::index::SearchIndex index = std::move(s->second);
      search_indexes.erase(s);
      search_indexes.insert_or_assign(to, std::move(index));
    }
    if (dirty_search.erase(table)) dirty_search.insert(to);
    return moved.size();
  }

  schema::TableSchema& schema = schemas.find(table)->second;

  if (auto* add = std::get_if<Op::AddColumn>(&op.op)) {
    schema.fields.push_back(std::move(add->def));
    return 0;
  }

  if (auto* ty = std::get_if<Op::AlterColumnType>(&op.op)) {
    schema.find_field(ty->name)->ty = ty->ty;
    if (schema.indexes.declares(schema::IndexMethod::Btree, ty->name)) {
      note_btree(BtreeId{cid, ty->name}, true);
      btree_indexes.erase(BtreeId{cid, ty->name});
      build_field_index(table, ty->name);
    }
    return 0;
  }

  if (auto* drop = std::get_if<Op::DropColumn>(&op.op)) {
    const std::string name = drop->name;
    auto def = std::find_if(schema.fields.begin(), schema.fields.end(),
                            [&](const schema::FieldDef& f) { return f.name == name; });
    if (def == schema.fields.end()) return 0;  // DROP COLUMN IF EXISTS
    schema.fields.erase(def);
    schema::IndexHint& hint = schema.indexes;
    const bool had_fulltext = hint.declares(schema::IndexMethod::Gin, name);
    const bool had_bm25 = hint.declares(schema::IndexMethod::Bm25, name);
    const bool had_vector = hint.declares(schema::IndexMethod::Hnsw, name);
    for (schema::IndexMethod m : kFieldLists) hint.undeclare(m, name);
    note_btree(BtreeId{cid, name}, true);
    btree_indexes.erase(BtreeId{cid, name});
    const uint64_t count = rewrite_member_records(
        members_of(cid),
        [&](json::Value& v) { return v.is_object() && v.as_object().erase(name); }, nullptr);
    if (had_fulltext && gin_indexes.contains(name)) rebuild_gin_for_remaining(name);
    if (had_bm25 && bm25_indexes.contains(name)) rebuild_bm25_for_remaining(name);
    if (had_vector && hnsw_indexes.contains(name)) rebuild_hnsw_for_remaining(name);
    if (count && !replaying) touch_search_index(table);
    return count;
  }

  auto& rename = std::get<Op::RenameColumn>(op.op);
  const std::string from = rename.old_name, to = rename.new_name;
  schema.find_field(from)->name = to;
  const uint64_t count = rewrite_member_records(
      members_of(cid),
      [&](json::Value& v) {
        if (!v.is_object()) return false;
        json::Object& obj = v.as_object();
        const json::Value* old = obj.find(from);
        if (!old) return false;
        json::Value moved = *old;
        obj.erase(from);
        obj.set(to, std::move(moved));
        return true;
      },
      nullptr);
  if (auto b = btree_indexes.find(BtreeId{cid, from}); b != btree_indexes.end()) {
    note_btree(BtreeId{cid, from}, false);
    note_btree(BtreeId{cid, to}, true);
    b = btree_indexes.find(BtreeId{cid, from});
    BtreeIndex index = std::move(b->second);
    btree_indexes.erase(b);
    btree_indexes.insert_or_assign(BtreeId{cid, to}, std::move(index));
  }
  schema::IndexHint& hint = schema.indexes;
  const bool had_fulltext = hint.declares(schema::IndexMethod::Gin, from);
  const bool had_bm25 = hint.declares(schema::IndexMethod::Bm25, from);
  for (schema::IndexMethod m : kFieldLists) std::replace(hint.list_for(m)->begin(), hint.list_for(m)->end(), from, to);
  if (auto p = hint.hnsw_params.find(from); p != hint.hnsw_params.end()) {
    const schema::HnswParams params = p->second;
    hint.hnsw_params.erase(p);
    hint.hnsw_params.insert_or_assign(to, params);
  }
  // The search lists and build versions name the column too: left under the
  // old name they would describe a field no row holds any more.
  bool in_search = false;
  for (auto& entry : hint.search) {
    for (auto& f : entry) {
      if (f == from) {
        f = to;
        in_search = true;
      }
    }
  }
  std::vector<std::pair<std::string, uint32_t>> versions;
  for (auto v = hint.build_versions.begin(); v != hint.build_versions.end();) {
    const std::string& key = v->first;
    const size_t colon = key.find(':');
    if (colon != std::string::npos && std::string_view(key).substr(colon + 1) == from) {
      versions.emplace_back(key.substr(0, colon + 1) + to, v->second);
      v = hint.build_versions.erase(v);
    } else {
      ++v;
    }
  }
  for (auto& [key, version] : versions) hint.build_versions.insert_or_assign(std::move(key), version);
  // Text indexes are keyed by field name and shared between tables: the old
  // name keeps what other tables still declare, the new one is built.
  if (had_fulltext) {
    if (gin_indexes.contains(from)) rebuild_gin_for_remaining(from);
    build_gin_index(to);
  }
  if (had_bm25) {
    if (bm25_indexes.contains(from)) rebuild_bm25_for_remaining(from);
    build_bm25_index(to);
  }
  if ((count || in_search) && !replaying) touch_search_index(table);
  return count;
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
    if (replaying) {
      dirty_gin.insert(field);
    } else {
      build_gin_index(field);
    }
  }
  if (has_bm25_index(field)) {
    if (replaying) {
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
