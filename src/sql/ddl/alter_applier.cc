// The applier of ALTER TABLE. Every check comes before the first change, so
// a refused change leaves the engine as it was. The changes that rename or
// remove data rewrite the stored payload of each member of the table: a new
// record is appended per changed node and the node map is updated after the
// walk; the old records stay until the next compaction.
//
// Also the log replay's applier of the entries that carry a statement.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json_record.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "schema/alter_table.h"
#include "sql/lexer/sql_error.h"
#include "storage/wal/log_file.h"

namespace morvane {

namespace {

[[noreturn]] void refuse(std::string text) { throw sql::SqlError::invalid_value(std::move(text)); }

[[noreturn]] void no_table(std::string_view table) { refuse("table '" + std::string(table) + "' does not exist"); }
[[noreturn]] void column_exists(std::string_view column, std::string_view table) {
  refuse("column '" + std::string(column) + "' already exists in '" + std::string(table) + "'");
}
[[noreturn]] void no_column(std::string_view column, std::string_view table) {
  refuse("column '" + std::string(column) + "' does not exist in '" + std::string(table) + "'");
}

// The index lists that name plain fields, in the order the changes visit them.
constexpr schema::IndexMethod kFieldLists[] = {schema::IndexMethod::Btree, schema::IndexMethod::Hash,
                                            schema::IndexMethod::Gin,   schema::IndexMethod::Bm25,
                                            schema::IndexMethod::Spatial, schema::IndexMethod::Hnsw};

}  // namespace

void CoreDB::check_alter_table(std::string_view collection, const schema::AlterTableOp& op, bool members) const {
  using Op = schema::AlterTableOp;
  const std::string table(collection);
  if (const auto* rename = std::get_if<Op::RenameTable>(&op.op)) {
    const std::string& to = rename->new_name;
    // A name whose collection still has nodes is taken as much as a declared
    // one: moving this table's member list over it would lose those nodes.
    const std::vector<uint64_t>* taken = members ? collection_members(seahash(to)) : nullptr;
    if (schemas.contains(to) || (taken && !taken->empty())) refuse("table '" + to + "' already exists");
    if (!schemas.contains(table)) no_table(table);
    return;
  }
  auto found = schemas.find(table);
  if (found == schemas.end()) no_table(table);
  const schema::TableSchema& schema = found->second;
  if (const auto* add = std::get_if<Op::AddColumn>(&op.op)) {
    if (schema.find_field(add->def.name)) column_exists(add->def.name, table);
  } else if (const auto* ty = std::get_if<Op::AlterColumnType>(&op.op)) {
    if (!schema.find_field(ty->name)) no_column(ty->name, table);
  } else if (const auto* drop = std::get_if<Op::DropColumn>(&op.op)) {
    if (!drop->if_exists && !schema.find_field(drop->name)) no_column(drop->name, table);
  } else {
    const auto& rename = std::get<Op::RenameColumn>(op.op);
    if (!schema.find_field(rename.old_name)) no_column(rename.old_name, table);
    if (schema.find_field(rename.new_name)) column_exists(rename.new_name, table);
  }
}

uint64_t CoreDB::alter_table_raw(std::string_view collection, schema::AlterTableOp op) {
  using Op = schema::AlterTableOp;
  check_alter_table(collection, op);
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

namespace {

// The log replay's applier of the entries that carry a statement; errors
// are the replay's to pass over.
void replay_statement_entry(CoreDB& db, const storage::wal::WalEntry& entry) {
  using namespace storage::wal;
  if (const auto* e = std::get_if<CreateIndex>(&entry)) {
    auto method = schema::index_method_from_text(e->method);
    if (!method) return;
    std::optional<schema::HnswParams> hnsw;
    if (*method == schema::IndexMethod::Hnsw && !e->options.empty()) {
      try {
        hnsw = schema::HnswParams::deserialize(json::RawDocument::parse(e->options).root());
      } catch (const JsonError&) {
        // Options that do not read leave the field's parameters as they were.
      }
    }
    db.apply_index(e->collection, *method, e->fields, hnsw);
  } else if (const auto* e = std::get_if<DropTable>(&entry)) {
    db.drop_table_raw(e->collection);
  } else if (const auto* e = std::get_if<DropIndex>(&entry)) {
    if (auto method = schema::index_method_from_text(e->method)) db.drop_index_raw(e->collection, *method, e->field);
  } else if (const auto* e = std::get_if<AlterTable>(&entry)) {
    db.alter_table_raw(e->collection, schema::AlterTableOp::from_json(e->op_json));
  } else if (const auto* e = std::get_if<Update>(&entry)) {
    db.replay_update(*e);
  }
}

// Registered while the program starts, before any engine replays a log. It
// lives beside alter_table_raw, which the executor calls, so that the object
// holding it is always linked.
[[maybe_unused]] const bool registered = (register_statement_replay(&replay_statement_entry), true);

}  // namespace

}  // namespace morvane
