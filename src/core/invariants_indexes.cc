// The invariants of the structures beside the node table: the edge lists,
// the vector stores, and each kind of index (its kind's check,
// core/index_kind.h). Each structure is kept by its own write path, step by
// step; the check compares it with what the stored records say it must
// hold, most often with what a whole build from them gives, since that is
// what the next open would make.
#include <algorithm>
#include <string>
#include <tuple>

#include "absl/strings/str_cat.h"

#include "common/byte_io.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "core/invariants_indexes.h"
#include "core/parts_access.h"

namespace morvane {

namespace {

using core::hex_id;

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
          return absl::StrCat("the ", dir, " list of ", hex_id(id), " holds an edge of type ", hex_id(e.edge_type),
              ", which has no name");
        if (seahash(name->second) != e.edge_type)
          return absl::StrCat("edge type '", name->second, "' is kept under id ", hex_id(e.edge_type),
              ", not under its name's hash");
        if (e.meta_idx != storage::edgestore::kNoMeta && e.meta_idx >= edges.meta.size())
          return absl::StrCat("the ", dir, " list of ", hex_id(id), " names metadata ", e.meta_idx, " of ",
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
    return absl::StrCat("edge ", hex_id(from), " -[", name == edges.type_names.end() ? hex_id(type) : name->second,
        "]-> ", hex_id(to), " has ", n > 0 ? "more outgoing than incoming" : "more incoming than outgoing",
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
      broken = absl::StrCat("vector store of '", field, "' holds two vectors of ", hex_id(id));
      return;
    }
    lengths.insert(v.size());
    std::optional<std::span<const float>> got = store.get(id);
    if (!store.contains(id) || !got || !std::equal(got->begin(), got->end(), v.begin(), v.end()))
      broken = absl::StrCat("vector store of '", field, "' lists ", hex_id(id), " but does not give its vector");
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

}  // namespace

std::optional<std::string> core::check_index_invariants(const CoreDB& db) {
  const EngineParts& p = core::parts(db);
  if (auto broken = check_edges(p.edges)) return broken;

  for (const auto& [field, store] : p.vector_stores)
    if (auto broken = check_vector_store(field, store)) return broken;
  for (const core::IndexKind* kind : core::index_kinds())
    if (auto broken = kind->check(db)) return broken;
  return core::check_put_kinds(db);
}

}  // namespace morvane
