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

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "common/errors.h"
#include "common/seahash.h"
#include "core/commit_undo.h"
#include "core/core_db.h"
#include "core/hnsw_upkeep.h"
#include "core/parts_access.h"
#include "vector/vector_map.h"

namespace morvane {

bool core::declares_vector_index(const CoreDB& db, std::string_view field) {
  for (const auto& [name, schema] : parts(db).schemas) {
    if (schema.indexes.declares(schema::IndexMethod::Hnsw, field)) return true;
  }
  return false;
}

schema::HnswParams core::hnsw_params_of(const CoreDB& db, std::string_view field, std::string_view collection) {
  const auto& schemas = parts(db).schemas;
  const auto& hnsw_params = parts(db).hnsw_params;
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

void core::build_hnsw_index(CoreDB& db, std::string_view field, size_t m, size_t ef_construction) {
  EngineParts& p = parts(db);
  auto it = p.vector_stores.find(field);
  if (it == p.vector_stores.end()) throw Error("no vectors stored for field '" + std::string(field) + "'");
  it->second.remap();
  vector::hnsw::HnswGraph graph = vector::hnsw::HnswGraph::build(it->second, it->second, m, ef_construction);
  core::note_graph(db, field);
  p.hnsw_indexes.insert_or_assign(std::string(field), std::move(graph));
  p.hnsw_params.insert_or_assign(std::string(field), std::make_pair(m, ef_construction));
}

namespace {

// Builds the graph of each field with its recorded parameters; a field
// without a vector store keeps the graph it had, or gets its graph with its
// first vector.
void build_graphs(CoreDB& db, const auto& fields) {
  for (const auto& field : fields) {
    const schema::HnswParams p = core::hnsw_params_of(db, field);
    try {
      core::build_hnsw_index(db, field, p.m, p.ef_construction);
    } catch (const Error&) {
    }
  }
}

}  // namespace

void core::rebuild_declared_hnsw_indexes(CoreDB& db) {
  std::vector<std::string> fields;
  StrSet seen;
  for (const auto& [name, schema] : parts(db).schemas) {
    for (const auto& field : schema.indexes.vector) {
      if (seen.insert(field).second) fields.push_back(field);
    }
  }
  build_graphs(db, fields);
}

void core::build_missing_hnsw_indexes(CoreDB& db) {
  const EngineParts& p = parts(db);
  StrSet missing;
  for (const auto& [name, schema] : p.schemas) {
    for (const auto& field : schema.indexes.vector) {
      if (p.hnsw_indexes.contains(field)) continue;
      if (auto store = p.vector_stores.find(field); store != p.vector_stores.end() && store->second.size() > 0)
        missing.insert(field);
    }
  }
  build_graphs(db, missing);
}

void core::rebuild_hnsw_for_remaining(CoreDB& db, std::string_view field) {
  EngineParts& parts_of_db = parts(db);
  const auto& schemas = parts_of_db.schemas;
  auto& vector_stores = parts_of_db.vector_stores;
  auto& hnsw_indexes = parts_of_db.hnsw_indexes;
  absl::flat_hash_set<uint64_t> members;
  bool declared = false;
  for (const auto& [name, schema] : schemas) {
    const auto& list = schema.indexes.vector;
    if (std::find(list.begin(), list.end(), field) == list.end()) continue;
    declared = true;
    if (const std::vector<uint64_t>* ids = db.collection_members(seahash(name))) members.insert(ids->begin(), ids->end());
  }
  const std::string key(field);
  core::note_graph(db, key);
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
  const schema::HnswParams p = hnsw_params_of(db, field);
  hnsw_indexes.insert_or_assign(key, vector::hnsw::HnswGraph::build(vectors, vectors, p.m, p.ef_construction));
}

void CoreDB::hnsw_after_vector_puts(std::string_view field, std::span<const uint64_t> ids) {
  // An undeclared field gets no graph, and one it has is left as it is.
  if (ids.empty() || !core::declares_vector_index(*this, field)) return;
  auto store = vector_stores.find(field);
  if (store == vector_stores.end()) return;
  auto graph = hnsw_indexes.find(field);
  if (graph == hnsw_indexes.end()) {
    // From the whole store, which holds these vectors too.
    const schema::HnswParams p = core::hnsw_params_of(*this, field);
    core::build_hnsw_index(*this, field, p.m, p.ef_construction);
    return;
  }
  const uint64_t ef = core::hnsw_params_of(*this, field).ef_construction;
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

namespace morvane::core {
namespace {

// A graph's nodes have vectors in the field's store; every link names a node
// of the graph that reaches the link's layer, never the node itself, once;
// the entry point is the node on the highest layer, and there is one
// exactly when the graph has nodes.
std::optional<std::string> check_graph(const std::string& field, const vector::hnsw::HnswGraph& graph,
                                       const storage::vecstore::VectorStore* store) {
  const std::string where = absl::StrCat("HNSW graph of '", field, "'");
  absl::flat_hash_map<uint64_t, size_t> layers;  // id -> its number of layers
  graph.for_each_node([&](uint64_t id, const std::vector<std::vector<uint64_t>>& lists) { layers[id] = lists.size(); });
  if (layers.size() != graph.size())
    return absl::StrCat(where, " counts ", graph.size(), " nodes but holds ", layers.size());
  size_t top = 0;
  std::optional<std::string> broken;
  graph.for_each_node([&](uint64_t id, const std::vector<std::vector<uint64_t>>& lists) {
    if (broken) return;
    if (!store || !store->contains(id)) {
      broken = absl::StrCat(where, " holds ", hex_id(id), ", which has no vector");
      return;
    }
    top = std::max(top, lists.size());
    for (size_t layer = 0; layer < lists.size() && !broken; ++layer) {
      absl::flat_hash_set<uint64_t> named;
      for (uint64_t to : lists[layer]) {
        auto target = layers.find(to);
        if (to == id || !named.insert(to).second)
          broken = absl::StrCat(where, ": ", hex_id(id), " links ", hex_id(to), " twice or itself on layer ", layer);
        else if (target == layers.end())
          broken = absl::StrCat(where, ": ", hex_id(id), " links ", hex_id(to), ", which is not in the graph");
        else if (target->second <= layer)
          broken = absl::StrCat(where, ": ", hex_id(id), " links ", hex_id(to), " on layer ", layer,
              ", above that node's top layer");
        if (broken) return;
      }
    }
  });
  if (broken) return broken;
  const auto entry = graph.entry_point();
  if (layers.empty() != !entry)
    return absl::StrCat(where, entry ? " has an entry point but no node" : " has nodes but no entry point");
  if (entry) {
    auto at = layers.find(entry->first);
    if (at == layers.end() || at->second != entry->second + 1 || at->second != top)
      return absl::StrCat(where, ": its entry point ", hex_id(entry->first), " on layer ", entry->second,
          " is not a node on the highest layer (", top, " layers)");
  }
  return std::nullopt;
}

// HNSW: one graph per vector field, saved in the snapshot. A graph keeps
// its own record of a COMMIT's changes, so a failed COMMIT takes them back
// there rather than node by node here.
class HnswKind final : public IndexKind {
 public:
  std::string_view name() const override { return "hnsw"; }
  schema::IndexMethod method() const override { return schema::IndexMethod::Hnsw; }
  std::vector<std::string_view> roads() const override { return {"hnsw-candidates"}; }

  // Built where its entry stands in the log too, over the vectors stored by
  // then, as the statement built it: the writes after it then change it as
  // they changed the statement's graph.
  void build(CoreDB& db, std::string_view collection, const std::vector<std::string>& fields,
             const std::optional<schema::HnswParams>& hnsw) const override {
    EngineParts& p = parts(db);
    for (const auto& f : fields) {
      try {
        const schema::HnswParams params = hnsw ? *hnsw : core::hnsw_params_of(db, f, collection);
        // Only the search breadth changed: the graph stays as it is.
        const auto built = p.hnsw_params.find(f);
        if (hnsw && built != p.hnsw_params.end() &&
            built->second == std::make_pair(params.m, params.ef_construction) && p.hnsw_indexes.contains(f)) {
          continue;
        }
        core::build_hnsw_index(db, f, params.m, params.ef_construction);
      } catch (const Error&) {
        // A field without a vector store is declared now and gets its
        // graph with its first vector.
      }
    }
  }
  void drop(CoreDB& db, std::string_view, std::string_view field) const override {
    if (parts(db).hnsw_indexes.contains(field)) core::rebuild_hnsw_for_remaining(db, field);
  }
  // A dropped column's graph keeps what other tables still declare; a
  // renamed column's graph stays under its field name.
  void before_alter(CoreDB& db, const TableAlter& a, bool declared) const override {
    if (declared && a.what == TableAlter::What::kDropColumn) core::note_graph(db, a.from);
  }
  void after_alter(CoreDB& db, const TableAlter& a, bool declared) const override {
    if (declared && a.what == TableAlter::What::kDropColumn) drop(db, a.table, a.from);
  }

  // Also while replaying: the graphs the snapshot held follow the log. The
  // neighbours the node leaves reconnect by the field's vectors.
  void follow_remove(CoreDB& db, uint64_t id, const NodeData&) const override {
    static const vector::VectorMap kNoVectors;
    EngineParts& p = parts(db);
    for (auto& [field, graph] : p.hnsw_indexes) {
      auto store = p.vector_stores.find(field);
      if (store != p.vector_stores.end()) {
        graph.remove(id, store->second);
      } else {
        graph.remove(id, kNoVectors);
      }
    }
  }
  void unfile_restored(CoreDB&, uint64_t, const NodeData&) const override {}
  void refile_restored(CoreDB&, uint64_t, const NodeData&) const override {}

  // The graphs' own records, and the parameters each was built with.
  std::unique_ptr<KeptIndex> begin_commit(CoreDB& db) const override {
    EngineParts& p = parts(db);
    for (auto& [field, graph] : p.hnsw_indexes) graph.begin_undo();
    return std::make_unique<KeptObject<StrMap<std::pair<size_t, size_t>>>>(p.hnsw_params);
  }
  void end_commit(CoreDB& db) const override {
    for (auto& [field, graph] : parts(db).hnsw_indexes) graph.end_undo();
  }
  // A graph is taken with the changes it has kept since BEGIN, which
  // after_rollback takes back once the graph is in its place again.
  std::unique_ptr<KeptIndex> take_out(CoreDB& db, uint64_t, std::string_view field, bool) const override {
    return take_field_index(parts(db).hnsw_indexes, field);
  }
  void put_back(CoreDB& db, uint64_t, std::string_view field, KeptIndex* kept) const override {
    put_field_index_back(parts(db).hnsw_indexes, field, kept);
  }
  void after_rollback(CoreDB& db, CommitUndo&, KeptIndex* at_begin) const override {
    EngineParts& p = parts(db);
    for (auto& [field, graph] : p.hnsw_indexes) graph.rollback_undo();
    p.hnsw_params = std::move(static_cast<KeptObject<StrMap<std::pair<size_t, size_t>>>*>(at_begin)->value);
  }

  Kept kept_between_opens() const override { return Kept::kSnapshot; }
  std::optional<std::string> check(const CoreDB& db) const override {
    const EngineParts& p = parts(db);
    for (const auto& [field, graph] : p.hnsw_indexes) {
      auto store = p.vector_stores.find(field);
      if (auto broken = check_graph(field, graph, store == p.vector_stores.end() ? nullptr : &store->second))
        return broken;
    }
    return std::nullopt;
  }
};

}  // namespace

const IndexKind& hnsw_index_kind() {
  static const HnswKind kind;
  return kind;
}

}  // namespace morvane::core
