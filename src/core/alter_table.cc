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
#include "core/commit_undo.h"
#include "core/core_db.h"
#include "core/field_index_upkeep.h"
#include "core/index_kind.h"
#include "schema/alter_table.h"

namespace morvane {

namespace {

// The index lists that name plain fields, in the order the changes visit them.
constexpr schema::IndexMethod kFieldLists[] = {schema::IndexMethod::Btree, schema::IndexMethod::Hash,
                                            schema::IndexMethod::Gin,   schema::IndexMethod::Bm25,
                                            schema::IndexMethod::Spatial, schema::IndexMethod::Hnsw};

// Per kind, in index_kinds()'s order: whether the table declares it on `field`.
using Declared = std::vector<bool>;
Declared declared_on(const schema::IndexHint& hint, std::string_view field) {
  Declared out;
  for (const core::IndexKind* kind : core::index_kinds()) out.push_back(hint.declares(kind->method(), field));
  return out;
}

}  // namespace

uint64_t CoreDB::apply_alter_table(std::string_view collection, schema::AlterTableOp op) {
  using Op = schema::AlterTableOp;
  core::settle_id_lists(*this);  // lists and indexes are moved, rebuilt and dropped whole below
  const std::string table(collection);
  const uint64_t cid = seahash(collection);
  // Whatever way the change ends, the kinds a write calls follow it.
  struct RefreshPutKinds {
    CoreDB& db;
    ~RefreshPutKinds() { core::refresh_put_kinds(db); }
  } refresh{*this};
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
    core::note_members(*this, cid, true);
    core::note_members(*this, to_id, true);
    std::vector<uint64_t> moved;
    if (auto m = lists.members.find(cid); m != lists.members.end()) {
      moved = std::move(m->second);
      lists.members.erase(m);
    }
    lists.members.insert_or_assign(to_id, moved);
    // The members keep their slugs, which now lie outside the new name.
    lists.foreign_slugs.erase(cid);
    lists.forget_own_keys(cid);
    lists.forget_own_keys(to_id);
    for (uint64_t id : moved)
      if (const NodeData* node = node_data(id)) lists.count_member_slug(to_id, to, node->slug, 1);
    coll_names.erase(cid);
    // An empty list names no collection (as after its last member left).
    if (!moved.empty()) coll_names.insert_or_assign(to_id, to);
    // The indexes move whole, with keys that describe the members as they
    // are before their records are rewritten: a failed COMMIT puts them
    // back before it takes the rewrites back.
    core::TableAlter alter{core::TableAlter::What::kRenameTable, table, cid, table, to, 0};
    for (const core::IndexKind* kind : core::index_kinds()) kind->before_alter(*this, alter, false);
    const json::Value name_value(to);
    alter.rewritten = rewrite_member_records(
        moved,
        [&](json::Value& v) {
          if (v.is_object()) v.as_object().set("_collection", name_value);
          return true;
        },
        &to);
    for (const core::IndexKind* kind : core::index_kinds()) kind->after_alter(*this, alter, false);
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
      core::note_btree(*this, BtreeId{cid, ty->name}, true);
      btree_indexes.erase(BtreeId{cid, ty->name});
      core::build_field_index(*this, table, ty->name);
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
    const Declared had = declared_on(hint, name);
    for (schema::IndexMethod m : kFieldLists) hint.undeclare(m, name);
    // Kept as they describe the members before the rewrite (see above).
    core::TableAlter alter{core::TableAlter::What::kDropColumn, table, cid, name, {}, 0};
    for (size_t k = 0; k < had.size(); ++k) core::index_kinds()[k]->before_alter(*this, alter, had[k]);
    alter.rewritten = rewrite_member_records(
        members_of(cid),
        [&](json::Value& v) { return v.is_object() && v.as_object().erase(name); }, nullptr);
    for (size_t k = 0; k < had.size(); ++k) core::index_kinds()[k]->after_alter(*this, alter, had[k]);
    return alter.rewritten;
  }

  auto& rename = std::get<Op::RenameColumn>(op.op);
  const std::string from = rename.old_name, to = rename.new_name;
  schema.find_field(from)->name = to;
  schema::IndexHint& hint = schema.indexes;
  const Declared had = declared_on(hint, from);
  // The indexes that move or are rebuilt, kept as they describe the members
  // before the rewrite (see RENAME TO above).
  core::TableAlter alter{core::TableAlter::What::kRenameColumn, table, cid, from, to, 0};
  for (size_t k = 0; k < had.size(); ++k) core::index_kinds()[k]->before_alter(*this, alter, had[k]);
  alter.rewritten = rewrite_member_records(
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
  for (schema::IndexMethod m : kFieldLists) std::replace(hint.list_for(m)->begin(), hint.list_for(m)->end(), from, to);
  if (auto p = hint.hnsw_params.find(from); p != hint.hnsw_params.end()) {
    const schema::HnswParams params = p->second;
    hint.hnsw_params.erase(p);
    hint.hnsw_params.insert_or_assign(to, params);
  }
  // The search lists and build versions name the column too: left under the
  // old name they would describe a field no row holds any more.
  for (auto& entry : hint.search) std::replace(entry.begin(), entry.end(), from, to);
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
  for (size_t k = 0; k < had.size(); ++k) core::index_kinds()[k]->after_alter(*this, alter, had[k]);
  return alter.rewritten;
}

}  // namespace morvane
