// What a running COMMIT has changed, kept so that a COMMIT that fails can
// take every change back and leave the engine exactly as it was at BEGIN.
//
// The stores that change in place keep their own record from
// begin_commit_undo on: the edge store (adjacency lists, type names,
// attribute columns), each vector store (each node's vector before its first
// change) and each HNSW graph (each node's lists before their first change).
// The rest is kept here:
// - nodes: each change of a node's entry, with the entry as it was (none for
//   a node that did not exist), in the order the changes were made. Payload
//   records are only ever appended, and nothing reclaims them while a COMMIT
//   runs, so the records an old entry names stay readable.
// - index objects that a change replaces, drops or moves whole (a build, a
//   DROP INDEX, a table rename): the object as it was, the first time only,
//   placed among the node changes at the point it happened.
// - member lists: each collection's list as it was at the first change
//   (its length, and its ids before the first change other than an append).
// - a copy, taken at BEGIN, of the schemas, and what each index kind keeps
//   of its small state then (core/index_kind.h).
//
// Taking back walks the node changes and index objects in reverse order:
// each node goes from its current entry back to the one before the change,
// with every index that exists at that point following it (a node's keys,
// trigrams, words, GiST entries and grid cell), so that an index object put
// back describes exactly the nodes as they were when it was replaced. Member
// lists, vectors, graphs, edges and the small maps are then put back whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "core/core_db.h"
#include "core/index_kind.h"
#include "core/parts_access.h"

namespace morvane {

struct CommitUndo {
  // The node's entry before one change: befores[before], or none (kNone).
  // Kept apart, so that a load of new nodes costs 16 bytes a row.
  struct NodeWas {
    uint64_t id;
    size_t before;
  };
  static constexpr size_t kNone = SIZE_MAX;
  // An index object as it was before the COMMIT first replaced, dropped
  // or moved it; its kind puts it back.
  struct IndexWas {
    size_t nodes;  // node changes made before the object was replaced
    const core::IndexKind* kind;
    uint64_t collection;
    std::string field;
    std::unique_ptr<core::KeptIndex> before;  // none: the object did not exist
  };
  struct KeptKey {
    const core::IndexKind* kind;
    uint64_t collection;
    std::string field;
    bool operator==(const KeptKey&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const KeptKey& k) {
      return H::combine(std::move(h), k.kind, k.collection, k.field);
    }
  };
  struct MembersWas {
    IdLists::ListWas list;
    std::optional<std::string> name;
  };

  std::vector<NodeWas> nodes;
  std::vector<NodeData> befores;
  std::vector<IndexWas> indexes;
  absl::flat_hash_map<uint64_t, MembersWas> members;
  // The collection kept last: a load appends to one list row after row.
  std::optional<uint64_t> members_last;
  // Index objects already kept: only the first replacement counts.
  absl::flat_hash_set<KeptKey> kept;
  // What each kind (core::index_kinds(), in order) kept at BEGIN.
  std::vector<std::unique_ptr<core::KeptIndex>> kinds_at_begin;
  // Collections whose search index may no longer describe them.
  StrSet collections;
  // Vector stores the COMMIT created.
  std::vector<std::string> stores_made;

  StrMap<schema::TableSchema> schemas;
  uint64_t payload_end = 0;
  uint64_t dead_payload_bytes = 0;
  // Where the log ended at BEGIN's COMMIT, before its group.
  std::optional<uint64_t> log_start;

  // The node's entry (nodes[id]) is about to change.
  void keep_node(const NodeMap& now, uint64_t id);
  // The collection's member list is about to change (see note_members).
  void keep_members(const EngineParts& now, uint64_t cid, bool reorders, bool if_kept);
};

}  // namespace morvane

namespace morvane::core {

// Hooks of the write paths, each called before the change it names; they do
// nothing unless a COMMIT runs. note_node and note_members are called on
// every write, so they stay inline.
inline void note_node(CoreDB& db, uint64_t id) {
  EngineParts& p = parts(db);
  if (p.commit_undo) p.commit_undo->keep_node(p.nodes, id);
}
// The collection's member list is about to change: by appending only, or
// otherwise (`reorders`: an id taken out, the list emptied, moved or
// settled). Only a list the COMMIT has changed needs keeping when it is
// settled, so a read may call it with `if_kept`.
inline void note_members(const CoreDB& db, uint64_t cid, bool reorders, bool if_kept = false) {
  const EngineParts& p = parts(db);
  if (p.commit_undo) p.commit_undo->keep_members(p, cid, reorders, if_kept);
}
// An index object is about to be replaced, dropped or moved whole. `take`:
// the caller replaces or drops it, so it may be moved away; otherwise it is
// copied.
inline void note_btree(CoreDB& db, const BtreeId& bid, bool take) {
  if (parts(db).commit_undo) btree_index_kind().keep(db, bid.collection, bid.field, take);
}
inline void note_gin(CoreDB& db, std::string_view field) {
  if (parts(db).commit_undo) gin_index_kind().keep(db, 0, field, true);
}
inline void note_bm25(CoreDB& db, std::string_view field) {
  if (parts(db).commit_undo) bm25_index_kind().keep(db, 0, field, true);
}
inline void note_gist(CoreDB& db) {
  if (parts(db).commit_undo) gist_index_kind().keep(db, 0, {}, true);
}
inline void note_grid(CoreDB& db) {
  if (parts(db).commit_undo) spatial_index_kind().keep(db, 0, {}, true);
}
// A graph is taken with the changes it has kept since BEGIN, which the
// rollback takes back once the graph is in its place again.
inline void note_graph(CoreDB& db, std::string_view field) {
  if (parts(db).commit_undo) hnsw_index_kind().keep(db, 0, field, true);
}
// A vector store was created.
inline void note_store_made(CoreDB& db, std::string_view field) {
  if (EngineParts& p = parts(db); p.commit_undo) p.commit_undo->stores_made.emplace_back(field);
}

}  // namespace morvane::core
