// The engine's HNSW graphs: one per vector field that some table declares
// under `vector`, shared by every collection storing vectors under that
// field name. Graphs follow single vector writes and removals node by node
// and are rebuilt whole by the builders here; they are saved only inside
// the snapshot.
#include <algorithm>
#include <string>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "vector/vector_map.h"

namespace morvane {

namespace {

constexpr size_t kDefaultM = 16;
constexpr size_t kDefaultEf = 200;

bool declares_vector(const CoreDB& db, std::string_view field) {
  for (const auto& [name, schema] : db.schemas) {
    const auto& list = schema.indexes.vector;
    if (std::find(list.begin(), list.end(), field) != list.end()) return true;
  }
  return false;
}

std::pair<size_t, size_t> params_of(const CoreDB& db, std::string_view field) {
  auto it = db.hnsw_params.find(field);
  return it != db.hnsw_params.end() ? it->second : std::make_pair(kDefaultM, kDefaultEf);
}

}  // namespace

void CoreDB::build_hnsw_index(std::string_view field, size_t m, size_t ef_construction) {
  auto it = vector_stores.find(field);
  if (it == vector_stores.end()) throw Error("no vectors stored for field '" + std::string(field) + "'");
  it->second.remap();
  hnsw_indexes.insert_or_assign(std::string(field),
                                vector::hnsw::HnswGraph::build(it->second, it->second, m, ef_construction));
  hnsw_params.insert_or_assign(std::string(field), std::make_pair(m, ef_construction));
}

void CoreDB::rebuild_declared_hnsw_indexes() {
  std::vector<std::string> fields;
  StrSet seen;
  for (const auto& [name, schema] : schemas) {
    for (const auto& field : schema.indexes.vector) {
      if (seen.insert(field).second) fields.push_back(field);
    }
  }
  for (const auto& field : fields) {
    auto [m, ef] = params_of(*this, field);
    try {
      build_hnsw_index(field, m, ef);
    } catch (const Error&) {
      // A declared field without a vector store keeps the graph it had.
    }
  }
}

void CoreDB::rebuild_hnsw_for_remaining(std::string_view field) {
  absl::flat_hash_set<uint64_t> members;
  bool declared = false;
  for (const auto& [name, schema] : schemas) {
    const auto& list = schema.indexes.vector;
    if (std::find(list.begin(), list.end(), field) == list.end()) continue;
    declared = true;
    if (const std::vector<uint64_t>* ids = collection_members(seahash(name))) members.insert(ids->begin(), ids->end());
  }
  const std::string key(field);
  auto store = vector_stores.find(field);
  if (!declared || store == vector_stores.end()) {
    hnsw_indexes.erase(key);
    return;
  }
  vector::VectorMap vectors;
  store->second.iter([&](uint64_t id, std::span<const float> v) {
    if (members.contains(id)) vectors.put(id, std::vector<float>(v.begin(), v.end()));
  });
  if (vectors.size() == 0) {
    hnsw_indexes.erase(key);
    return;
  }
  hnsw_indexes.insert_or_assign(key, vector::hnsw::HnswGraph::build(vectors, vectors, kDefaultM, kDefaultEf));
}

void CoreDB::put_vector(std::string_view slug, std::string_view field, std::span<const float> data) {
  storage::vecstore::VectorStore& store = ensure_vector_store(field);
  // Refused before it is logged, so that the log never holds a change that
  // cannot be applied.
  if (store.is_file() && data.size() > storage::vecstore::kMaxFileVectorLen) {
    throw Error("vector of " + std::to_string(data.size()) + " floats exceeds the " +
                std::to_string(storage::vecstore::kMaxFileVectorLen) + " a vector file record holds");
  }
  wal_put_vector(slug, field, data);
  uint64_t id = node_id(slug);
  apply_logged([&] { store.put(id, data); });
  store.remap();
  // An undeclared field gets no graph, and one it has is left as it is.
  if (!declares_vector(*this, field)) return;
  auto [m, ef] = params_of(*this, field);
  auto graph = hnsw_indexes.find(field);
  if (graph == hnsw_indexes.end()) graph = hnsw_indexes.emplace(std::string(field), vector::hnsw::HnswGraph(m)).first;
  graph->second.insert_node(id, store, ef);
}

}  // namespace morvane
