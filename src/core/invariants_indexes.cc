// The invariants of the structures beside the node table: the edge lists,
// the vector stores and their HNSW graphs, the text and search indexes, the
// spatial grid and the hash probes. Each structure is kept by its own write
// path, step by step; the check compares it with what the stored records
// say it must hold, most often with what a whole build from them gives,
// since that is what the next open would make.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "absl/strings/str_cat.h"

#include "common/byte_io.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "core/text_docs.h"

namespace morvane {

namespace {

std::string id_text(uint64_t id) { return absl::StrCat("0x", absl::Hex(id, absl::kZeroPad16)); }

using storage::edgestore::AdjEntry;
using storage::edgestore::AdjIndex;
using storage::edgestore::EdgeStore;

// Every edge is one entry in its source's forward list and one in its
// target's reverse list, with the same type and metadata; each type id has
// its name, whose hash it is; each metadata index names a stored value.
std::optional<std::string> check_edges(const EdgeStore& edges) {
  using Edge = std::tuple<uint64_t, uint64_t, uint64_t, uint32_t>;  // from, to, type, meta
  absl::flat_hash_map<Edge, int64_t> balance;
  auto walk = [&](const AdjIndex& index, bool forward) -> std::optional<std::string> {
    const char* dir = forward ? "outgoing" : "incoming";
    size_t lists = 0, entries = 0;
    for (const auto& [id, list] : index) {
      ++lists;
      entries += list.size();
      for (const AdjEntry& e : list) {
        auto name = edges.type_names.find(e.edge_type);
        if (name == edges.type_names.end())
          return absl::StrCat("the ", dir, " list of ", id_text(id), " holds an edge of type ", id_text(e.edge_type),
              ", which has no name");
        if (seahash(name->second) != e.edge_type)
          return absl::StrCat("edge type '", name->second, "' is kept under id ", id_text(e.edge_type),
              ", not under its name's hash");
        if (e.meta_idx != storage::edgestore::kNoMeta && e.meta_idx >= edges.meta.size())
          return absl::StrCat("the ", dir, " list of ", id_text(id), " names metadata ", e.meta_idx, " of ",
              edges.meta.size(), " stored");
        const Edge edge =
            forward ? Edge{id, e.peer, e.edge_type, e.meta_idx} : Edge{e.peer, id, e.edge_type, e.meta_idx};
        balance[edge] += forward ? 1 : -1;
      }
    }
    if (lists != index.size() || entries != index.entry_count())
      return absl::StrCat("the ", dir, " lists count ", index.size(), " lists of ", index.entry_count(),
          " entries but hold ", lists, " of ", entries);
    return std::nullopt;
  };
  if (auto broken = walk(edges.fwd, true)) return broken;
  if (auto broken = walk(edges.rev, false)) return broken;
  for (const auto& [edge, n] : balance) {
    if (n == 0) continue;
    const auto& [from, to, type, meta] = edge;
    auto name = edges.type_names.find(type);
    return absl::StrCat("edge ", id_text(from), " -[", name == edges.type_names.end() ? id_text(type) : name->second,
        "]-> ", id_text(to), " has ", n > 0 ? "more outgoing than incoming" : "more incoming than outgoing",
        " entries");
  }
  return std::nullopt;
}

// A store holds one vector per node it lists, counted once; its vectors
// share one length, the dimension it reports.
std::optional<std::string> check_vector_store(const std::string& field, const storage::vecstore::VectorStore& store) {
  absl::flat_hash_set<uint64_t> seen;
  std::set<size_t> lengths;
  std::optional<std::string> broken;
  store.iter([&](uint64_t id, std::span<const float> v) {
    if (broken) return;
    if (!seen.insert(id).second) {
      broken = absl::StrCat("vector store of '", field, "' holds two vectors of ", id_text(id));
      return;
    }
    lengths.insert(v.size());
    std::optional<std::span<const float>> got = store.get(id);
    if (!store.contains(id) || !got || !std::equal(got->begin(), got->end(), v.begin(), v.end()))
      broken = absl::StrCat("vector store of '", field, "' lists ", id_text(id), " but does not give its vector");
  });
  if (broken) return broken;
  if (seen.size() != store.size())
    return absl::StrCat("vector store of '", field, "' counts ", store.size(), " vectors but holds ", seen.size());
  if (lengths.size() > 1)
    return absl::StrCat("vector store of '", field, "' holds vectors of ", *lengths.begin(), " and ",
        *lengths.rbegin(), " dimensions");
  const std::optional<size_t> dim = lengths.empty() ? std::nullopt : std::optional<size_t>(*lengths.begin());
  if (store.dimension() != dim)
    return absl::StrCat("vector store of '", field, "' reports dimension ",
        store.dimension() ? std::to_string(*store.dimension()) : "none", " but holds vectors of ",
        dim ? std::to_string(*dim) : "none");
  return std::nullopt;
}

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
      broken = absl::StrCat(where, " holds ", id_text(id), ", which has no vector");
      return;
    }
    top = std::max(top, lists.size());
    for (size_t layer = 0; layer < lists.size() && !broken; ++layer) {
      absl::flat_hash_set<uint64_t> named;
      for (uint64_t to : lists[layer]) {
        auto target = layers.find(to);
        if (to == id || !named.insert(to).second)
          broken = absl::StrCat(where, ": ", id_text(id), " links ", id_text(to), " twice or itself on layer ", layer);
        else if (target == layers.end())
          broken = absl::StrCat(where, ": ", id_text(id), " links ", id_text(to), ", which is not in the graph");
        else if (target->second <= layer)
          broken = absl::StrCat(where, ": ", id_text(id), " links ", id_text(to), " on layer ", layer,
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
      return absl::StrCat(where, ": its entry point ", id_text(entry->first), " on layer ", entry->second,
          " is not a node on the highest layer (", top, " layers)");
  }
  return std::nullopt;
}

// What a BM25 index answers from: each live document's length and the
// frequency of each term in it, by node id.
struct Bm25Content {
  std::map<uint64_t, uint32_t> lengths;
  std::map<std::pair<std::string, uint64_t>, uint32_t> tf;
  uint64_t docs = 0, total = 0;
};

Bm25Content bm25_content(bm25::index::Bm25Index index) {
  index.fold();
  Bm25Content c;
  c.docs = index.doc_count();
  c.total = index.total_len();
  for (const auto& [id, ordinal] : index.doc_index())
    c.lengths[id] = ordinal < index.doc_lengths().size() ? index.doc_lengths()[ordinal] : UINT32_MAX;
  for (const auto& [term, entry] : index.terms())
    for (const auto& p : index.get_postings(entry)) c.tf[{term, p.doc}] += p.tf;
  return c;
}

std::optional<std::string> compare_bm25(const std::string& field, const bm25::index::Bm25Index& kept,
                                        const bm25::index::Bm25Index& built) {
  const Bm25Content have = bm25_content(kept), want = bm25_content(built);
  const std::string where = absl::StrCat("BM25 index of '", field, "'");
  if (have.docs != want.docs || have.total != want.total)
    return absl::StrCat(where, " counts ", have.docs, " documents of ", have.total,
        " terms; a build from the records counts ", want.docs, " of ", want.total);
  if (have.lengths != want.lengths) return absl::StrCat(where, " keeps other document lengths than a build");
  for (const auto& [key, n] : want.tf) {
    auto it = have.tf.find(key);
    if (it == have.tf.end() || it->second != n)
      return absl::StrCat(where, ": term '", key.first, "' of ", id_text(key.second), " has frequency ",
          it == have.tf.end() ? 0 : it->second, ", a build gives ", n);
  }
  if (have.tf.size() != want.tf.size()) return absl::StrCat(where, " lists postings a build from the records does not");
  return std::nullopt;
}

// What a GIN index answers from: for each trigram, the ids of the documents
// holding it (ordinals differ between a build and a kept index).
std::map<uint32_t, std::set<uint64_t>> gin_content(const text_index::gin::GINIndex& index) {
  std::map<uint32_t, std::set<uint64_t>> out;
  const std::vector<uint64_t>& ids = index.doc_ids();
  for (const auto& [trigram, bitmap] : index.trigrams()) {
    std::set<uint64_t>& into = out[trigram];
    std::pair<std::set<uint64_t>*, const std::vector<uint64_t>*> arg{&into, &ids};
    roaring_iterate(
        bitmap.get(),
        [](uint32_t ordinal, void* p) {
          auto* a = static_cast<std::pair<std::set<uint64_t>*, const std::vector<uint64_t>*>*>(p);
          if (ordinal < a->second->size()) a->first->insert((*a->second)[ordinal]);
          return true;
        },
        &arg);
    if (into.empty()) out.erase(trigram);
  }
  return out;
}

std::string search_bytes(search::index::SearchIndex index, std::span<const uint64_t> order) {
  index.fold(order);
  StringSink out;
  index.write_binary(out);
  return out.bytes();
}

}  // namespace

std::optional<std::string> CoreDB::check_index_invariants() const {
  if (auto broken = check_edges(edges)) return broken;

  for (const auto& [field, store] : vector_stores)
    if (auto broken = check_vector_store(field, store)) return broken;
  for (const auto& [field, graph] : hnsw_indexes) {
    auto store = vector_stores.find(field);
    if (auto broken = check_graph(field, graph, store == vector_stores.end() ? nullptr : &store->second))
      return broken;
  }

  // Text indexes the writes marked for a rebuild are whatever they are
  // until it runs.
  for (const auto& [field, index] : bm25_indexes) {
    if (dirty_bm25.contains(field)) continue;
    const auto docs = core::all_text_docs(*this, field);
    if (auto broken = compare_bm25(field, index, bm25::index::Bm25Index::build(field, docs))) return broken;
  }
  for (const auto& [field, index] : gin_indexes) {
    if (dirty_gin.contains(field)) continue;
    const auto docs = core::all_text_docs(*this, field);
    if (gin_content(index) != gin_content(text_index::gin::GINIndex::build(field, docs)))
      return absl::StrCat("GIN index of '", field, "' lists other documents under its trigrams than a build");
  }
  if (gist_active) {
    text_index::gist::PathDocs docs;
    for (const auto& [id, node] : nodes)
      if (auto payload = payloads.get(node.payload_offset, node.payload_len))
        text_index::gist::extract_string_fields(*payload, id, docs);
    const text_index::gist::GistRegistry built = text_index::gist::build_gist_indexes(docs);
    for (const auto& [path, index] : gist_indexes) {
      auto want = built.find(path);
      if (want == built.end())
        return absl::StrCat("GiST index of path '", path, "' exists though no record holds a string there");
      if (index.size() != want->second.size())
        return absl::StrCat("GiST index of path '", path, "' holds ", index.size(), " texts, a build ",
            want->second.size());
      for (const auto& [id, text] : docs.at(path)) {
        const std::string* have = index.text(id);
        const std::string* built_text = want->second.text(id);
        const auto* sig = index.signature(id);
        if (!have || !built_text || *have != *built_text || !sig || *sig != *want->second.signature(id))
          return absl::StrCat("GiST index of path '", path, "' does not hold the text of ", id_text(id),
              " as its record has it");
      }
    }
    for (const auto& [path, index] : built)
      if (!gist_indexes.contains(path)) return absl::StrCat("GiST index of path '", path, "' is missing");
  }

  settle_search_indexes();
  for (const auto& [collection, index] : search_indexes) {
    auto schema = schemas.find(collection);
    if (schema == schemas.end() || schema->second.indexes.search.empty())
      return absl::StrCat("collection '", collection, "' has a search index but declares none");
    const std::vector<std::string>& fields = schema->second.indexes.search.back();
    if (index.fields != fields)
      return absl::StrCat("search index of '", collection, "' covers other fields than its declaration");
    const std::vector<uint64_t>* list = collection_members(seahash(collection));
    const std::span<const uint64_t> members = list ? std::span<const uint64_t>(*list) : std::span<const uint64_t>();
    std::vector<search::index::SearchDocument> docs;
    for (uint64_t id : members) {
      std::optional<json::Value> payload = get_payload(id);
      if (!payload) continue;
      search::index::SearchDocument doc{id, {}};
      for (const auto& f : fields) {
        const json::Value* v = payload->get(f);
        doc.texts.push_back(v && v->is_string() ? v->as_string() : std::string());
      }
      docs.push_back(std::move(doc));
    }
    if (search_bytes(index, members) != search_bytes(search::index::SearchIndex::build(fields, docs), members))
      return absl::StrCat("search index of '", collection, "' differs from a build from its members");
  }

  if (spatial_grid) {
    for (const auto& [id, node] : nodes) {
      std::optional<json::Value> payload = payloads.get(node.payload_offset, node.payload_len);
      const std::optional<geo::SpatialMeta> want = payload ? spatial_summary(*payload) : std::nullopt;
      const geo::SpatialMeta* have = spatial_grid->find(id);
      if (want.has_value() != (have != nullptr) || (want && !(*want == *have)))
        return absl::StrCat("spatial grid ", have ? "holds another summary of" : "lacks the summary of", " node '",
            node.slug, "'");
    }
    for (const auto& [id, meta] : spatial_grid->items())
      if (!nodes.contains(id)) return absl::StrCat("spatial grid holds ", id_text(id), ", which is no node");
    if (auto broken = spatial_grid->check_cells()) return absl::StrCat("spatial grid: ", *broken);
  }

  for (const auto& [bid, index] : btree_indexes) {
    if (!index.probe) continue;
    if (auto broken = index.probe->differs_from(index))
      return absl::StrCat("hash probe of '", bid.field, "' in collection ", id_text(bid.collection), " ", *broken);
  }
  return std::nullopt;
}

}  // namespace morvane
