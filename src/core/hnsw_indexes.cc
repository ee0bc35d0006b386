// The engine's HNSW graphs: one per vector field that some table declares
// under `vector`, shared by every collection storing vectors under that
// field name. Graphs follow vector writes and removals node by node and are
// built whole only when a field has none yet, when an index is declared or
// rebuilt, and when a declaration goes away; they are saved only inside the
// snapshot.
//
// A graph is a function of the writes that made it: a build inserts in
// ascending id order, levels are drawn from the node id and the node count,
// and the log replay makes the same calls at the same points as the writes
// did (each vector is taken in as it is stored, in log order, and an index
// declared or rebuilt is built where its entry stands). So the same writes
// give the same graph in every process, and a reopened database the graph
// it had before it was closed.
#include <algorithm>
#include <string>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "vector/vector_map.h"

namespace morvane {

bool CoreDB::declares_vector_index(std::string_view field) const {
  for (const auto& [name, schema] : schemas) {
    if (schema.indexes.declares(schema::IndexMethod::Hnsw, field)) return true;
  }
  return false;
}

schema::HnswParams CoreDB::hnsw_params_of(std::string_view field, std::string_view collection) const {
  if (!collection.empty()) {
    if (auto s = schemas.find(collection); s != schemas.end()) {
      if (auto p = s->second.indexes.hnsw_params.find(field); p != s->second.indexes.hnsw_params.end()) return p->second;
    }
  }
  for (const auto& [name, schema] : schemas) {
    if (auto p = schema.indexes.hnsw_params.find(field); p != schema.indexes.hnsw_params.end()) return p->second;
  }
  // Declared without WITH: what the graph was built with (a snapshot records
  // it), else the defaults.
  schema::HnswParams out;
  if (auto it = hnsw_params.find(field); it != hnsw_params.end()) {
    out.m = it->second.first;
    out.ef_construction = it->second.second;
  }
  return out;
}

void CoreDB::build_hnsw_index(std::string_view field, size_t m, size_t ef_construction) {
  auto it = vector_stores.find(field);
  if (it == vector_stores.end()) throw Error("no vectors stored for field '" + std::string(field) + "'");
  it->second.remap();
  vector::hnsw::HnswGraph graph = vector::hnsw::HnswGraph::build(it->second, it->second, m, ef_construction);
  note_graph(field);
  hnsw_indexes.insert_or_assign(std::string(field), std::move(graph));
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
    const schema::HnswParams p = hnsw_params_of(field);
    try {
      build_hnsw_index(field, p.m, p.ef_construction);
    } catch (const Error&) {
      // A declared field without a vector store keeps the graph it had.
    }
  }
}

void CoreDB::build_missing_hnsw_indexes() {
  StrSet missing;
  for (const auto& [name, schema] : schemas) {
    for (const auto& field : schema.indexes.vector) {
      if (hnsw_indexes.contains(field)) continue;
      if (auto store = vector_stores.find(field); store != vector_stores.end() && store->second.size() > 0)
        missing.insert(field);
    }
  }
  for (const auto& field : missing) {
    const schema::HnswParams p = hnsw_params_of(field);
    try {
      build_hnsw_index(field, p.m, p.ef_construction);
    } catch (const Error&) {
      // No vector store: the field gets its graph with its first vector.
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
  note_graph(key);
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
  const schema::HnswParams p = hnsw_params_of(field);
  hnsw_indexes.insert_or_assign(key, vector::hnsw::HnswGraph::build(vectors, vectors, p.m, p.ef_construction));
}

void CoreDB::hnsw_after_vector_puts(std::string_view field, std::span<const uint64_t> ids) {
  // An undeclared field gets no graph, and one it has is left as it is.
  if (ids.empty() || !declares_vector_index(field)) return;
  auto store = vector_stores.find(field);
  if (store == vector_stores.end()) return;
  auto graph = hnsw_indexes.find(field);
  if (graph == hnsw_indexes.end()) {
    // From the whole store, which holds these vectors too.
    const schema::HnswParams p = hnsw_params_of(field);
    build_hnsw_index(field, p.m, p.ef_construction);
    return;
  }
  const uint64_t ef = hnsw_params_of(field).ef_construction;
  for (uint64_t id : ids) {
    if (store->second.contains(id)) {
      graph->second.insert_node(id, store->second, ef);
    } else if (graph->second.contains(id)) {
      graph->second.remove(id, store->second);
    }
  }
}

std::optional<size_t> CoreDB::vector_dimension(std::string_view field) const {
  auto store = vector_stores.find(field);
  if (store == vector_stores.end()) return std::nullopt;
  return store->second.dimension();
}

void CoreDB::check_vector(std::string_view field, std::span<const float> data, std::optional<size_t> expected) const {
  if (!expected) expected = vector_dimension(field);
  if (expected && *expected != data.size()) {
    throw Error("vector dimension mismatch for field '" + std::string(field) + "': its vectors have " +
                std::to_string(*expected) + " dimensions, this one has " + std::to_string(data.size()));
  }
  if (data.size() <= storage::vecstore::kMaxFileVectorLen) return;
  auto store = vector_stores.find(field);
  const bool file = store != vector_stores.end() ? store->second.is_file()
                                                  : dir.has_value() && storage::vecstore::file_name_for(field);
  if (file) {
    throw Error("vector of " + std::to_string(data.size()) + " floats exceeds the " +
                std::to_string(storage::vecstore::kMaxFileVectorLen) + " a vector file record holds");
  }
}

void CoreDB::put_vector(std::string_view slug, std::string_view field, std::span<const float> data) {
  refuse_remote_write();
  // Refused before it is logged, so that the log never holds a change that
  // cannot be applied.
  check_vector(field, data);
  storage::vecstore::VectorStore& store = ensure_vector_store(field);
  wal.put_vector(slug, field, data);
  const uint64_t id = node_id(slug);
  wal.apply_logged([&] { store.put(id, data); });
  store.remap();
  hnsw_after_vector_puts(field, std::span<const uint64_t>(&id, 1));
}

}  // namespace morvane
