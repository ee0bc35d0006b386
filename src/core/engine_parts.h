// EngineParts: the state of one open database, by part, each part declared
// once. CoreDB holds it as a private base and keeps the invariants below
// over it (CoreDB::check_invariants checks them); snapshot/ (which saves,
// loads and swaps the parts whole), core's own helpers and the C++ tests
// reach it by name through CoreDB::parts(PartsKey), never by position.
//
// Invariants CoreDB's write paths keep over the parts:
// - nodes holds every node under node_id(slug), so a slug is found by its
//   id and is stored once, in its NodeData; two slugs never share an id (a
//   colliding write is refused).
// - A node whose collection c is non-empty is listed once in
//   lists.members[SeaHash(c)], in order of insertion (a rewrite within the
//   collection keeps the place); coll_names gets an entry with the first
//   member of a collection.
// - btree_indexes[(cid, field)] maps each FieldKey to the ids of the members of
//   that collection whose payload has that key at that field (a member
//   without the field under Missing), in member order; each list holds an
//   id once and no list is empty.
// - Both kinds of list may also hold ids noted to leave them, and a key
//   list ids that joined out of member order (core/id_lists.h), until they
//   are read through collection_members or field_index, or settled by
//   core::settle_id_lists (core/field_index_upkeep.h).
// - A node's collection is the "_collection" string of its stored record
//   (empty without one), and a slug_key of kSame means the record's "_key"
//   is the key part of its slug.
// - lists.foreign_slugs[cid] counts the members of collection cid whose slug
//   does not begin "{collection}/", and has no entry for none; the cached
//   answers of own_key_members agree with the records.
// - The transaction state and the log keep their own invariants
//   (core/transaction_state.h, core/engine_log.h); defer_index is false
//   outside batching statements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "bm25/index.h"
#include "common/file.h"
#include "common/str_map.h"
#include "core/engine_log.h"
#include "core/id_lists.h"
#include "core/index_parts.h"
#include "core/node_data.h"
#include "core/statement_cache.h"
#include "geo/spatial_grid.h"
#include "schema/schema.h"
#include "search/disk.h"
#include "storage/edgestore.h"
#include "storage/payload_store.h"
#include "storage/vecstore.h"
#include "text_index/gin.h"
#include "text_index/gist.h"
#include "vector/hnsw.h"

namespace morvane {

struct CommitUndo;
namespace snapshot {
struct WalCovered;
}

// The hash that turns slugs into node ids unless a test replaces it (SeaHash).
uint64_t seahash_node_id(std::string_view slug);

struct EngineParts {
  EngineParts();
  ~EngineParts();
  EngineParts(const EngineParts&) = delete;
  EngineParts& operator=(const EngineParts&) = delete;

  // ---- The directory and its lock (none in memory and remote) ------------
  // "db.lock", locked for the engine's life; declared first so that it is
  // released last, after the log and the stores are closed.
  std::optional<File> lock_file;
  int lock_fd = -1;
  std::optional<std::string> dir;

  // ---- The node table ------------------------------------------------------
  // Nodes with their record places, the member lists and field indexes over
  // them, and the records themselves.
  NodeMap nodes;
  // The member lists and what is kept over them (core/id_lists.h).
  IdLists lists;
  absl::flat_hash_map<uint64_t, std::string> coll_names;
  storage::PayloadStore payloads;
  // Bytes of payload records that no node refers to any more (overwritten or
  // removed) since the store was last rewritten.
  uint64_t dead_payload_bytes = 0;
  // The hash that turns slugs into node ids; tests replace it to provoke
  // collisions. Edge ends use it too, so edges meet their nodes.
  uint64_t (*node_hash)(std::string_view) = &seahash_node_id;

  // ---- The edge graph ------------------------------------------------------
  storage::edgestore::EdgeStore edges;

  // ---- The catalog ---------------------------------------------------------
  StrMap<schema::TableSchema> schemas;

  // ---- The index set and the vector stores ---------------------------------
  StrMap<storage::vecstore::VectorStore> vector_stores;
  absl::flat_hash_map<BtreeId, BtreeIndex> btree_indexes;
  // Whether the loaded snapshot carried B-tree entries.
  bool snapshot_had_btree = false;
  // B-tree indexes the snapshot held in an older key form, rebuilt by
  // snapshot::build_stale_declared_indexes.
  std::vector<BtreeId> stale_btree;
  StrMap<vector::hnsw::HnswGraph> hnsw_indexes;
  // (m, ef_construction) each graph was last built with.
  StrMap<std::pair<size_t, size_t>> hnsw_params;
  // One text index per field name, shared by every table that declares the
  // field. GIN indexes persist in "gin.bin"; BM25 and the spatial grid live
  // in memory only.
  text_index::gin::GinRegistry gin_indexes;
  absl::btree_map<std::string, bm25::index::Bm25Index> bm25_indexes;
  // One search index per collection whose table declares one; saved in
  // "search.bin".
  search::disk::SearchRegistry search_indexes;
  // The GiST indexes, one per string-leaf path of any payload (memory only).
  text_index::gist::GistRegistry gist_indexes;
  // The one grid over the nodes' spatial summaries; absent until
  // rebuild_spatial_grid (directory open, spatial index declaration).
  std::optional<geo::SpatialGrid> spatial_grid;
  // Set once the GiST registry has been built in this process; from then
  // on writes keep it current (an empty registry may still gain paths).
  bool gist_active = false;
  // The index kinds a node write calls now (core::put_kinds(db)).
  core::PutKinds put_kinds;
  StrSet dirty_bm25;
  StrSet dirty_gin;
  StrSet dirty_search;
  // Nodes written or removed since the search indexes last followed them
  // (note_search_write).
  absl::flat_hash_set<uint64_t> search_writes;
  // Which members the nodes' summaries come from (core/index_parts.h).
  mutable std::optional<GeometryMembers> geometry_members_cache = GeometryMembers();

  // ---- The log ---------------------------------------------------------------
  // The writer of "wal.log" (none in memory and remote modes), its settings
  // and the batch's log group (core/engine_log.h).
  EngineLog wal{dir};
  // The batch state a BatchScope sets and clears besides the log's group:
  // text-index upkeep deferred to the batch's end. A statement that writes
  // several entries outside a transaction brackets them as one log group
  // (TxnBegin … TxnEnd), so a crash keeps all or none.
  bool defer_index = false;
  // Present while a COMMIT runs: what its changes overwrote
  // (core/commit_undo.h).
  std::unique_ptr<CommitUndo> commit_undo;

  // ---- Parsed read statements (core/statement_cache.h) --------------------
  StatementCacheSlot statement_cache;

  // ---- Compaction ----------------------------------------------------------
  uint8_t autocompact_mode = 0;
  uint64_t autocompact_wal_bytes = 67108864;
  // Automatic compaction is not tried again while the log is at most this
  // long (set after a failed attempt).
  uint64_t autocompact_retry_above = 0;
  // The error of the last failed automatic compaction, as told on stderr;
  // empty once one succeeds.
  std::string autocompact_failure;
  uint32_t writes_since_check = 0;
  bool compacting = false;
  // A compaction of this handle that failed after its commit point: the log
  // prefix its snapshot holds, until the switch is finished. (A shared
  // pointer, so the engine frees it without knowing the snapshot's records.)
  std::shared_ptr<snapshot::WalCovered> unfinished_compaction;
};

}  // namespace morvane
