// Vectors of a collection's vector fields (declared VECTOR or indexed with
// HNSW) live in the per-field vector stores, not in the stored documents;
// rows get them back here.
#include <absl/container/flat_hash_map.h>

#include <cmath>
#include <string_view>
#include <utility>

#include "core/read_view.h"
#include "core/vector_values.h"
#include "query/plan/field_names.h"
#include "query/select/execute.h"
#include "storage/vecstore.h"

namespace morvane::query {
namespace {

// (vector field, output key) pairs a row of `collection` gets.
std::vector<std::pair<std::string, std::string>> vector_fills(const core::ReadView& db, std::string_view collection,
                                                              const std::vector<ItemField>* select) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::vector<std::string> fields = db.vector_fields_of(collection);
  if (!select) {
    for (const std::string& f : fields) out.emplace_back(f, f);
    return out;
  }
  // A select item naming the field, plainly or under an alias.
  for (const ItemField& item : *select) {
    const std::string_view expr = item.bare();
    if (std::find(fields.begin(), fields.end(), expr) != fields.end()) out.emplace_back(expr, item.out_key());
  }
  return out;
}

}  // namespace

void Set::resolve_vectors(const core::ReadView& db, std::vector<Hit>& rows, const std::vector<ItemField>* select) {
  if (db.vector_stores().empty()) return;
  absl::flat_hash_map<std::string_view, std::vector<std::pair<std::string, std::string>>> fills;
  for (Hit& row : rows) {
    if (!row.payload || !row.payload->is_object()) continue;
    const NodeData* nd = row.node_hash != 0 ? db.node_data(row.node_hash) : nullptr;
    if (!nd || nd->collection.empty()) continue;
    const std::string_view coll = nd->collection;
    auto [it, fresh] = fills.try_emplace(coll);
    if (fresh) it->second = vector_fills(db, coll, select);
    for (const auto& [field, key] : it->second) {
      const auto store = db.vector_stores().find(field);
      if (store == db.vector_stores().end()) continue;
      if (const auto v = store->second.get(row.node_hash)) row.payload->as_object().set(key, vector_value(*v));
    }
  }
}

}  // namespace morvane::query
