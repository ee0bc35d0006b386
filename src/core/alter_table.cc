// ALTER TABLE's changes, once the sql layer has checked them
// (CoreDB::check_alter_table). The changes that rename or remove data
// rewrite the stored payload of each member of the table: a new record is
// appended per changed node and the node map is updated after the walk; the
// old records stay until the next compaction.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/seahash.h"
#include "core/core_db.h"
#include "schema/alter_table.h"

namespace morvane {

namespace {

// The index lists that name plain fields, in the order the changes visit them.
constexpr schema::IndexMethod kFieldLists[] = {schema::IndexMethod::Btree, schema::IndexMethod::Hash,
                                            schema::IndexMethod::Gin,   schema::IndexMethod::Bm25,
                                            schema::IndexMethod::Spatial, schema::IndexMethod::Hnsw};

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
    // The indexes move whole, with keys that describe the members as they
    // are before their records are rewritten: a failed COMMIT puts them
    // back before it takes the rewrites back.
    std::vector<BtreeId> moving;
    for (const auto& [bid, index] : btree_indexes) {
      if (bid.collection == cid) moving.push_back(bid);
    }
    for (const BtreeId& bid : moving) {
      note_btree(bid, false);
      note_btree(BtreeId{to_id, bid.field}, true);
    }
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
    // Kept as they describe the members before the rewrite (see above).
    if (had_fulltext) note_gin(name);
    if (had_bm25) note_bm25(name);
    if (had_vector) note_graph(name);
    const uint64_t count = rewrite_member_records(
        members_of(cid),
        [&](json::Value& v) { return v.is_object() && v.as_object().erase(name); }, nullptr);
    if (had_fulltext && gin_indexes.contains(name)) rebuild_gin_for_remaining(name);
    if (had_bm25 && bm25_indexes.contains(name)) rebuild_bm25_for_remaining(name);
    if (had_vector && hnsw_indexes.contains(name)) rebuild_hnsw_for_remaining(name);
    if (count && !wal.replaying()) touch_search_index(table);
    return count;
  }

  auto& rename = std::get<Op::RenameColumn>(op.op);
  const std::string from = rename.old_name, to = rename.new_name;
  schema.find_field(from)->name = to;
  schema::IndexHint& hint = schema.indexes;
  const bool had_fulltext = hint.declares(schema::IndexMethod::Gin, from);
  const bool had_bm25 = hint.declares(schema::IndexMethod::Bm25, from);
  // The indexes that move or are rebuilt, kept as they describe the members
  // before the rewrite (see RENAME TO above).
  const bool had_btree = btree_indexes.contains(BtreeId{cid, from});
  if (had_btree) {
    note_btree(BtreeId{cid, from}, false);
    note_btree(BtreeId{cid, to}, true);
  }
  for (const std::string* field : {&from, &to}) {
    if (had_fulltext) note_gin(*field);
    if (had_bm25) note_bm25(*field);
  }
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
  if (had_btree) {
    auto b = btree_indexes.find(BtreeId{cid, from});
    BtreeIndex index = std::move(b->second);
    btree_indexes.erase(b);
    btree_indexes.insert_or_assign(BtreeId{cid, to}, std::move(index));
  }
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
  if ((count || in_search) && !wal.replaying()) touch_search_index(table);
  return count;
}

}  // namespace morvane
