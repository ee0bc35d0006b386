// Faults planted for the tests of check_invariants: each breaks one
// structure beside the node table as a fault of its upkeep would, through
// the structure's own operations, so that a test can see the check name it.
// Each picks the lowest id (or name) that has what it needs, so that a
// test's fixture decides where the fault lands.
#include <algorithm>

#include "common/seahash.h"
#include "core/core_db.h"
#include "core/field_index_upkeep.h"
#include "core/text_docs.h"

namespace morvane {

namespace {

// The lowest id of the lists of one direction.
std::optional<uint64_t> lowest_list(const storage::edgestore::AdjIndex& index) {
  std::optional<uint64_t> lowest;
  for (const auto& [id, list] : index)
    if (!lowest || id < *lowest) lowest = id;
  return lowest;
}

template <typename Map>
auto* first_of(Map& map) {
  return map.empty() ? nullptr : &*std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
    return a.first < b.first;
  });
}

}  // namespace

bool CoreDB::plant_fault(std::string_view kind) {
  core::settle_id_lists(*this);
  // Edges: one incoming entry goes, its outgoing twin stays.
  if (kind == "edge-twin") {
    const auto id = lowest_list(edges.rev);
    if (!id) return false;
    bool first = true;
    edges.rev.erase_if(*id, [&first](const storage::edgestore::AdjEntry&) { return std::exchange(first, false); });
    return true;
  }
  // Edges: a type's name no longer hashes to its id.
  if (kind == "edge-type-name") {
    auto* type = first_of(edges.type_names);
    if (!type) return false;
    type->second += "~";
    return true;
  }
  // A vector store: one node's vector takes another length.
  if (kind == "vector-length") {
    for (auto& [field, store] : vector_stores) {
      if (store.size() < 2) continue;
      std::optional<uint64_t> lowest;
      std::vector<float> longer;
      store.iter([&](uint64_t id, std::span<const float> v) {
        if (!lowest || id < *lowest) {
          lowest = id;
          longer.assign(v.begin(), v.end());
        }
      });
      longer.push_back(1);
      store.put(*lowest, longer);
      store.remap();
      return true;
    }
    return false;
  }
  // An HNSW graph: a node links one that is not in the graph.
  if (kind == "graph-link") {
    for (auto& [field, graph] : hnsw_indexes) {
      if (graph.size() == 0) continue;
      std::optional<uint64_t> lowest;
      graph.for_each_node([&](uint64_t id, const auto&) { lowest = lowest ? std::min(*lowest, id) : id; });
      std::vector<std::vector<uint64_t>> layers = *graph.node(*lowest);
      layers[0].push_back(*lowest ^ 0x5a5a5a5a5a5a5a5aULL);
      graph.set_node(*lowest, layers);
      return true;
    }
    return false;
  }
  // An HNSW graph: the entry point names a layer above its node's.
  if (kind == "graph-entry") {
    for (auto& [field, graph] : hnsw_indexes) {
      const auto entry = graph.entry_point();
      if (!entry) continue;
      graph.set_entry_point(std::make_pair(entry->first, entry->second + 1));
      return true;
    }
    return false;
  }
  // A BM25 index takes a text no record holds.
  if (kind == "bm25-text") {
    auto* index = first_of(bm25_indexes);
    if (!index) return false;
    const auto docs = core::all_text_docs(*this, index->first);
    if (docs.empty()) return false;
    index->second.put(std::min_element(docs.begin(), docs.end())->first, "planted words");
    return true;
  }
  // A GIN index takes a text no record holds.
  if (kind == "gin-text") {
    auto* index = first_of(gin_indexes);
    if (!index) return false;
    auto docs = core::all_text_docs(*this, index->first);
    if (docs.empty()) return false;
    const auto& doc = *std::min_element(docs.begin(), docs.end());
    index->second.replace_doc(doc.first, doc.second, std::string("planted words"));
    return true;
  }
  // A GiST index takes a text no record holds.
  if (kind == "gist-text") {
    if (!gist_active) return false;
    for (auto& [path, index] : gist_indexes) {
      if (index.size() == 0) continue;
      std::optional<uint64_t> lowest;
      for (const auto& [id, node] : nodes)
        if (index.text(id) && (!lowest || id < *lowest)) lowest = id;
      if (!lowest) continue;
      index.put_doc(*lowest, "planted words");
      return true;
    }
    return false;
  }
  // A search index takes a document with texts no record holds.
  if (kind == "search-text") {
    settle_search_indexes();
    auto* index = first_of(search_indexes);
    if (!index || index->second.doc_index.empty()) return false;
    uint64_t lowest = UINT64_MAX;
    for (const auto& [id, ordinal] : index->second.doc_index) lowest = std::min(lowest, id);
    search::index::SearchDocument doc{lowest, std::vector<std::string>(index->second.fields.size(), "planted words")};
    index->second.add_document(doc);
    return true;
  }
  // The spatial grid lists a node in a cell its geometry does not cover.
  if (kind == "grid-cell") {
    if (!spatial_grid || spatial_grid->size() == 0) return false;
    uint64_t lowest = UINT64_MAX;
    for (const auto& [id, meta] : spatial_grid->items()) lowest = std::min(lowest, id);
    return spatial_grid->misfile_for_test(lowest);
  }
  // A hash probe counts one pair more than its index holds.
  if (kind == "hash-probe") {
    for (auto& [bid, index] : btree_indexes) {
      if (!index.probe || index.empty()) continue;
      index.probe->add(index.begin()->first, 7);
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace morvane
