// Vectors of a collection's vector fields (declared VECTOR or indexed with
// HNSW) live in the per-field vector stores, not in the stored documents;
// rows get them back here.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "core/read_view.h"
#include "core/vector_values.h"
#include "query/plan/field_names.h"
#include "query/select/execute.h"
#include "query/read/stored_fields.h"
#include "storage/vecstore.h"

namespace morvane::query {
namespace {

// (vector field, output key) pairs a row of `collection` gets.
std::vector<std::pair<std::string, std::string>> vector_fills(const core::ReadView& db, std::string_view collection,
                                                              const std::vector<ItemField>* select) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::vector<std::string> fields = db.vector_fields_of(collection);
  // With no select list, each vector field goes out under its own name.
  if (!select) {
    for (const std::string& f : fields) out.emplace_back(f, f);
    return out;
  }
  // A select item naming the field, plainly or under an alias.
  for (const ItemField& item : *select) {
    // Each matching item adds its own pair, so a field `v` selected both plainly and as `w` gives
    // (v, v) and (v, w), and the row gets the vector under both keys. Items that name no vector
    // field add nothing here.
    const std::string_view expr = item.bare();
    if (std::find(fields.begin(), fields.end(), expr) != fields.end()) out.emplace_back(expr, item.out_key());
  }
  return out;
}

}  // namespace

// `stores_` runs parallel to `names_`, with null where a name has no store. Resolving the stores
// once here spares get() a lookup by name for every row.
VectorMembers::VectorMembers(const core::ReadView& db, std::span<const std::string> names)
    : db_(&db), names_(names), stores_(names.size(), nullptr) {
  if (!db.has_vector_stores()) return;
  for (size_t i = 0; i < names.size(); ++i) {
    const storage::vecstore::VectorStore* store = db.vector_store(names[i]);
    if (!store) continue;
    stores_[i] = store;
    any_ = true;
  }
}

// Tells whether the node's collection has `names_[i]` among its vector fields. Stores are found by
// field name alone, so a vector under this id does not settle that. The answers for all names are
// worked out on a collection's first node and cached under its name; `i` must be a valid index
// into `names_`.
bool VectorMembers::kept(const NodeData& nd, size_t i) {
  if (nd.collection.empty()) return false;
  auto [it, fresh] = kept_.try_emplace(nd.collection.str());
  if (fresh) {
    const std::vector<std::string> fields = db_->vector_fields_of(nd.collection);
    it->second.resize(names_.size());
    for (size_t j = 0; j < names_.size(); ++j)
      it->second[j] = std::find(fields.begin(), fields.end(), names_[j]) != fields.end();
  }
  return it->second[i] != 0;
}

// The store is asked first, so an id without a vector costs no node lookup.
std::optional<json::Value> VectorMembers::get(uint64_t id, size_t i) {
  if (!stores_[i]) return std::nullopt;
  const auto v = stores_[i]->get(id);
  if (!v) return std::nullopt;
  const NodeData* nd = db_->node_data(id);
  if (!nd || !kept(*nd, i)) return std::nullopt;
  return vector_value(*v);
}

void VectorMembers::fill(uint64_t id, json::Value& row) {
  if (!any_ || !row.is_object()) return;
  for (size_t i = 0; i < names_.size(); ++i)
    if (auto v = get(id, i)) row.as_object().set(names_[i], std::move(*v));
}

std::optional<json::Value> shown_payload(const core::ReadView& db, uint64_t id) {
  std::optional<json::Value> payload = db.get_payload(id);
  if (!payload || !payload->is_object() || !db.has_vector_stores()) return payload;
  // Node and field list are fetched only once some store holds a vector for this id; a non-null
  // `nd` then marks `fields` as loaded for the stores that follow.
  const NodeData* nd = nullptr;
  std::vector<std::string> fields;
  bool outside = false;  // the node is in no collection: it shows no vector
  db.for_each_vector_store([&](const std::string& field, const storage::vecstore::VectorStore& store) {
    // The callback returns nothing that could end the walk, so the remaining stores are passed
    // over one by one.
    if (outside) return;
    const auto v = store.get(id);
    if (!v) return;
    if (!nd) {
      nd = db.node_data(id);
      if (!nd || nd->collection.empty()) {
        outside = true;
        return;
      }
      fields = db.vector_fields_of(nd->collection);
    }
    if (std::find(fields.begin(), fields.end(), field) != fields.end()) payload->as_object().set(field, vector_value(*v));
  });
  return payload;
}

void Set::resolve_vectors(const core::ReadView& db, std::vector<Hit>& rows, const std::vector<ItemField>* select) {
  if (!db.has_vector_stores()) return;
  // Field and key pairs per collection, worked out at its first row. The map's keys are views of
  // the collection names, not copies, so those names must stay in place during the loop.
  absl::flat_hash_map<std::string_view, std::vector<std::pair<std::string, std::string>>> fills;
  for (Hit& row : rows) {
    if (!row.payload || !row.payload->is_object()) continue;
    // A zero hash is taken as no node, and such a row keeps its payload unchanged.
    const NodeData* nd = row.node_hash != 0 ? db.node_data(row.node_hash) : nullptr;
    if (!nd || nd->collection.empty()) continue;
    const std::string_view coll = nd->collection;
    auto [it, fresh] = fills.try_emplace(coll);
    if (fresh) it->second = vector_fills(db, coll, select);
    for (const auto& [field, key] : it->second) {
      const storage::vecstore::VectorStore* store = db.vector_store(field);
      if (!store) continue;
      // The vector is read by field but written under the output key, which differs when the item
      // has an alias.
      if (const auto v = store->get(row.node_hash)) row.payload->as_object().set(key, vector_value(*v));
    }
  }
}

}  // namespace morvane::query
