// Whole builds of the B-tree field indexes, and the build versions recorded
// in the declaring table schemas.
#include "common/seahash.h"
#include "core/core_db.h"
#include "storage/mvbin.h"

namespace morvane {

void CoreDB::build_field_index(std::string_view collection, std::string_view field) {
  uint64_t cid = seahash(collection);
  BtreeIndex index;
  // The index built here replaces the one removals may be noted for.
  settle_index(BtreeId{cid, std::string(field)});
  if (const std::vector<uint64_t>* members = collection_members(cid)) {
    for (uint64_t id : *members) {
      const NodeData* node = node_data(id);
      if (!node) continue;
      auto key = stored_field_key(*node, field);
      if (!key) continue;
      index[*key].push_back(id);
    }
  }
  note_btree(BtreeId{cid, std::string(field)}, true);
  btree_indexes.insert_or_assign(BtreeId{cid, std::string(field)}, std::move(index));
  record_index_version("btree", field, 1);
}

std::optional<core::FieldKey> CoreDB::stored_field_key(const NodeData& node, std::string_view field) const {
  // A binary record yields the one member without decoding the rest; an
  // unreadable record keys as a missing member.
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
  settle_index(bid);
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

void CoreDB::record_index_version(std::string_view method, std::string_view field, uint32_t version) {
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
