// Whole builds of the B-tree field indexes, and the build versions recorded
// in the declaring table schemas.
#include "absl/strings/str_cat.h"
#include "common/seahash.h"
#include "core/commit_undo.h"
#include "core/core_db.h"
#include "core/field_index_upkeep.h"
#include "core/parts_access.h"
#include "storage/mvbin.h"

namespace morvane {

using core::parts;

void core::build_field_index(CoreDB& db, std::string_view collection, std::string_view field) {
  uint64_t cid = seahash(collection);
  BtreeIndex index;
  // The index built here replaces the one removals may be noted for.
  settle_index(db, BtreeId{cid, std::string(field)});
  if (const std::vector<uint64_t>* members = db.collection_members(cid)) {
    for (uint64_t id : *members) {
      const NodeData* node = db.node_data(id);
      if (!node) continue;
      auto key = stored_field_key(db, *node, field);
      if (!key) continue;
      index[*key].push_back(id);
    }
  }
  note_btree(db, BtreeId{cid, std::string(field)}, true);
  parts(db).btree_indexes.insert_or_assign(BtreeId{cid, std::string(field)}, std::move(index));
  record_index_version(db, "btree", field, 1);
}

std::optional<core::FieldKey> core::stored_field_key(const CoreDB& db, const NodeData& node, std::string_view field) {
  // A binary record yields the one member without decoding the rest; an
  // unreadable record keys as a missing member.
  const storage::PayloadStore& payloads = parts(db).payloads;
  std::optional<json::Value> member;
  std::optional<std::string_view> raw = payloads.borrow(node.payload_offset, node.payload_len);
  if (raw && !raw->empty() && static_cast<uint8_t>((*raw)[0]) == storage::kRecordMvbin) {
    member = storage::mvbin::get_field(*raw, field, payloads.field_table);
  } else if (auto payload = payloads.get(node.payload_offset, node.payload_len)) {
    if (const json::Value* v = payload->get(field)) member = *v;
  }
  return core::FieldKey::from_member(member ? &*member : nullptr);
}

const BtreeIndex* CoreDB::field_index(uint64_t cid, std::string_view field) const {
  // Plans ask of every filtered field; most stores declare no index.
  if (btree_indexes.empty()) return nullptr;
  BtreeId bid{cid, std::string(field)};
  auto it = btree_indexes.find(bid);
  if (it == btree_indexes.end()) return nullptr;
  core::settle_index(*this, bid);
  return &it->second;
}

const core::ValueProbe* CoreDB::value_probe(uint64_t cid, std::string_view field, const BtreeIndex& index) const {
  if (!index.probe_decided) {
    // A collection is named once it has a member; until then its index is
    // empty and the question waits.
    const auto name = coll_names.find(cid);
    if (name == coll_names.end()) return nullptr;
    index.probe_decided = true;
    const auto schema = schemas.find(name->second);
    if (schema != schemas.end() && schema->second.indexes.declares(schema::IndexMethod::Hash, field))
      index.probe = core::ValueProbe::of(index);
  }
  return index.probe ? &*index.probe : nullptr;
}

void core::record_index_version(CoreDB& db, std::string_view method, std::string_view field, uint32_t version) {
  auto& schemas = parts(db).schemas;
  if (schemas.empty()) return;
  std::vector<std::string> schema::IndexHint::*list = nullptr;
  if (method == "gin") {
    list = &schema::IndexHint::fulltext;
  } else if (method == "bm25") {
    list = &schema::IndexHint::bm25;
  } else if (method == "btree") {
    list = &schema::IndexHint::range;
  } else {
    return;
  }
  std::string key = std::string(method) + ":" + std::string(field);
  for (auto& [name, schema] : schemas) {
    const auto& declared = schema.indexes.*list;
    for (const auto& f : declared) {
      if (f == field) {
        schema.indexes.build_versions.insert_or_assign(key, version);
        break;
      }
    }
  }
}

}  // namespace morvane

namespace morvane::core {
namespace {

// The B-tree field indexes: one per (collection, field), saved in the
// snapshot, following each member write and removal.
class BtreeKind final : public IndexKind {
 public:
  std::string_view name() const override { return "btree"; }
  schema::IndexMethod method() const override { return schema::IndexMethod::Btree; }
  std::vector<std::string_view> roads() const override {
    return {"ordered-index-walk", "btree-seed",      "field-index",  "sort-from-index",    "distinct-from-index",
            "index-group-by",     "index-aggregate", "index-where",  "index-field-values"};
  }

  void build(CoreDB& db, std::string_view collection, const std::vector<std::string>& fields,
             const std::optional<schema::HnswParams>&) const override {
    for (const auto& f : fields) build_field_index(db, collection, f);
  }
  void drop(CoreDB& db, std::string_view collection, std::string_view field) const override {
    const BtreeId bid{seahash(collection), std::string(field)};
    core::note_btree(db, bid, true);
    parts(db).btree_indexes.erase(bid);
  }
  // The indexes of a renamed table or column move whole, with keys that
  // describe the members before their records are rewritten; a dropped
  // column's goes (hash declarations included: they share the index).
  void before_alter(CoreDB& db, const TableAlter& a, bool) const override {
    auto& indexes = parts(db).btree_indexes;
    switch (a.what) {
      case TableAlter::What::kRenameTable: {
        const uint64_t to_id = seahash(a.to);
        std::vector<BtreeId> moving;
        for (const auto& [bid, index] : indexes)
          if (bid.collection == a.cid) moving.push_back(bid);
        for (const BtreeId& bid : moving) {
          core::note_btree(db, bid, false);
          core::note_btree(db, BtreeId{to_id, bid.field}, true);
        }
        return;
      }
      case TableAlter::What::kRenameColumn:
        if (indexes.contains(BtreeId{a.cid, std::string(a.from)})) {
          core::note_btree(db, BtreeId{a.cid, std::string(a.from)}, false);
          core::note_btree(db, BtreeId{a.cid, std::string(a.to)}, true);
        }
        return;
      case TableAlter::What::kDropColumn: {
        const BtreeId bid{a.cid, std::string(a.from)};
        core::note_btree(db, bid, true);
        indexes.erase(bid);
        return;
      }
    }
  }
  void after_alter(CoreDB& db, const TableAlter& a, bool) const override {
    auto& indexes = parts(db).btree_indexes;
    if (a.what == TableAlter::What::kRenameColumn) {
      auto b = indexes.find(BtreeId{a.cid, std::string(a.from)});
      if (b == indexes.end()) return;
      BtreeIndex index = std::move(b->second);
      indexes.erase(b);
      indexes.insert_or_assign(BtreeId{a.cid, std::string(a.to)}, std::move(index));
      return;
    }
    if (a.what != TableAlter::What::kRenameTable) return;
    const uint64_t to_id = seahash(a.to);
    std::vector<std::pair<BtreeId, BtreeIndex>> moved;
    for (auto b = indexes.begin(); b != indexes.end();) {
      if (b->first.collection == a.cid) {
        moved.emplace_back(BtreeId{to_id, b->first.field}, std::move(b->second));
        indexes.erase(b++);
      } else {
        ++b;
      }
    }
    bool keyed_by_collection = false;
    for (auto& [id, index] : moved) {
      keyed_by_collection |= id.field == "_collection";
      indexes.insert_or_assign(std::move(id), std::move(index));
    }
    // An index over "_collection" itself holds the old name as its key.
    if (keyed_by_collection) build_field_index(db, a.to, "_collection");
  }
  void drop_table(CoreDB& db, std::string_view, uint64_t cid) const override {
    auto& indexes = parts(db).btree_indexes;
    for (auto b = indexes.begin(); b != indexes.end();) {
      if (b->first.collection == cid) {
        core::note_btree(db, b->first, true);
        indexes.erase(b++);
      } else {
        ++b;
      }
    }
  }

  void follow_remove(CoreDB& db, uint64_t id, const NodeData& node) const override {
    if (!node.collection.empty()) forget_btree_keys(db, id, seahash(node.collection), node);
  }
  void unfile_restored(CoreDB& db, uint64_t id, const NodeData& now) const override { follow_remove(db, id, now); }
  void refile_restored(CoreDB& db, uint64_t id, const NodeData& node) const override {
    if (node.collection.empty()) return;
    const uint64_t cid = seahash(node.collection);
    EngineParts& p = parts(db);
    std::optional<std::optional<json::Value>> doc;
    for (auto& [bid, index] : p.btree_indexes) {
      if (bid.collection != cid) continue;
      // An unreadable record keys as a missing member, as a build files it.
      if (!doc) doc = p.payloads.get(node.payload_offset, node.payload_len);
      // The member list puts the key's ids back in order when it is read.
      if (auto key = FieldKey::from_member(*doc ? (*doc)->get(bid.field) : nullptr)) join_btree_key(db, bid, index, *key, id);
    }
  }

  struct Was : KeptIndex {
    BtreeIndex index;
  };
  std::unique_ptr<KeptIndex> take_out(CoreDB& db, uint64_t cid, std::string_view field, bool take) const override {
    const BtreeId bid{cid, std::string(field)};
    auto& indexes = parts(db).btree_indexes;
    auto it = indexes.find(bid);
    if (it == indexes.end()) return nullptr;
    // Its noted removals are made first: they belong to it.
    settle_btree(db, bid);
    auto was = std::make_unique<Was>();
    if (take) {
      was->index = std::move(it->second);
    } else {
      was->index = it->second;
    }
    return was;
  }
  void put_back(CoreDB& db, uint64_t cid, std::string_view field, KeptIndex* kept) const override {
    const BtreeId bid{cid, std::string(field)};
    drop_pending_keys(db, bid);
    auto& indexes = parts(db).btree_indexes;
    if (kept) {
      indexes.insert_or_assign(bid, std::move(static_cast<Was*>(kept)->index));
    } else {
      indexes.erase(bid);
    }
  }

  Kept kept_between_opens() const override { return Kept::kSnapshot; }
  // Checked with the member lists whose order its key lists follow
  // (invariants.cc).
  std::optional<std::string> check(const CoreDB&) const override { return std::nullopt; }
};

// A hash index is the B-tree index of its field with a table that answers
// `=` in one probe; the B-tree index's upkeep keeps the table, and a failed
// COMMIT puts it back with that index.
class HashKind final : public IndexKind {
 public:
  std::string_view name() const override { return "hash"; }
  schema::IndexMethod method() const override { return schema::IndexMethod::Hash; }
  std::vector<std::string_view> roads() const override { return {"hash-probe"}; }

  void build(CoreDB& db, std::string_view collection, const std::vector<std::string>& fields,
             const std::optional<schema::HnswParams>&) const override {
    const uint64_t cid = seahash(collection);
    for (const auto& f : fields) {
      build_field_index(db, collection, f);
      if (replaying(db)) continue;
      if (const BtreeIndex* index = db.field_index(cid, f)) db.value_probe(cid, f, *index);
    }
  }
  // The field's B-tree index stays: it is dropped with its own declaration.
  void drop(CoreDB&, std::string_view, std::string_view) const override {}

  void follow_remove(CoreDB&, uint64_t, const NodeData&) const override {}
  void unfile_restored(CoreDB&, uint64_t, const NodeData&) const override {}
  void refile_restored(CoreDB&, uint64_t, const NodeData&) const override {}
  std::unique_ptr<KeptIndex> take_out(CoreDB&, uint64_t, std::string_view, bool) const override { return nullptr; }
  void put_back(CoreDB&, uint64_t, std::string_view, KeptIndex*) const override {}

  // Made again at the first lookup after an open.
  Kept kept_between_opens() const override { return Kept::kRebuiltAtOpen; }
  std::optional<std::string> check(const CoreDB& db) const override {
    for (const auto& [bid, index] : parts(db).btree_indexes) {
      if (!index.probe) continue;
      if (auto broken = index.probe->differs_from(index))
        return absl::StrCat("hash probe of '", bid.field, "' in collection ", hex_id(bid.collection), " ", *broken);
    }
    return std::nullopt;
  }
};

}  // namespace

const IndexKind& btree_index_kind() {
  static const BtreeKind kind;
  return kind;
}

const IndexKind& hash_index_kind() {
  static const HashKind kind;
  return kind;
}

}  // namespace morvane::core
