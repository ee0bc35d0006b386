// Whole builds of the B-tree field indexes, and the build versions recorded
// in the declaring table schemas.
#include "common/seahash.h"
#include "core/core_db.h"

namespace morvane {

void CoreDB::build_field_index(std::string_view collection, std::string_view field) {
  uint64_t cid = seahash(collection);
  std::vector<uint64_t> members;
  if (auto it = members_by_coll.find(cid); it != members_by_coll.end()) members = it->second;
  BtreeIndex index;
  static const json::Value kNull;
  for (uint64_t id : members) {
    const NodeData* node = node_data(id);
    if (!node) continue;
    json::Value payload = payloads.get(node->payload_offset, node->payload_len).value_or(json::Value());
    const json::Value* v = payload.get(field);
    auto key = core::FieldKey::from_json(v ? *v : kNull);
    if (!key) continue;
    index[*key].push_back(id);
  }
  btree_indexes.insert_or_assign(BtreeId{cid, std::string(field)}, std::move(index));
  record_index_version("btree", field, 1);
}

const BtreeIndex* CoreDB::field_index(uint64_t cid, std::string_view field) const {
  auto it = btree_indexes.find(BtreeId{cid, std::string(field)});
  return it == btree_indexes.end() ? nullptr : &it->second;
}

void CoreDB::record_index_version(std::string_view method, std::string_view field, uint32_t version) {
  if (schemas.empty()) return;
  std::vector<std::string> sql::IndexHint::*list = nullptr;
  if (method == "gin") {
    list = &sql::IndexHint::fulltext;
  } else if (method == "bm25") {
    list = &sql::IndexHint::bm25;
  } else if (method == "btree") {
    list = &sql::IndexHint::range;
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
