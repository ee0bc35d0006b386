// IndexKind: what the engine asks of one kind of secondary index (btree,
// hash, gin, gist, bm25, search, spatial, hnsw). One object per kind, listed
// in index_kinds() (core/index_kinds.cc); the engine goes through that list
// wherever every kind must act alike (a CREATE or DROP INDEX, a node write,
// a removal, a failed COMMIT, the invariant check), so that a kind forgotten
// on one path cannot happen. Each kind's object lives in the file of its upkeep.
//
// The per-index state stays in EngineParts (core/engine_parts.h); a kind
// reaches it through core::parts and the few engine internals below.
// Adding a kind: its object in its own file, its line in index_kinds(), its
// IndexMethod in schema/, and its road in query/.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/index_parts.h"
#include "schema/schema.h"
#include "text_index/gist.h"

namespace morvane {

class CoreDB;
struct CommitUndo;
struct NodeData;

namespace core {

// A GIN index's part of a node write: the field and the text the node held
// there before the write (none: it held none).
struct GinChange {
  std::string field;
  std::optional<std::string> before;
};

// One node written by a put (or a log replay), a row of a batch load or an
// UPDATE that edits stored texts in place, as the kinds follow it.
struct NodePut {
  enum class Road : uint8_t { kPut, kBatch, kInPlace };
  Road road = Road::kPut;
  uint64_t id = 0;
  // The collection the node is written into (the one it was in is its old
  // entry's).
  std::string_view collection;
  // The new payload's tree as the road has it (kNull when it parsed none;
  // null when the payload is no JSON).
  const json::Value* value = nullptr;
  // Whether the node's geometry summary may have changed (the entry's
  // spatial_meta holds the new one).
  bool geometry = true;
  // Whether the text indexes follow this node by itself; when not, the
  // statement builds them once at its end.
  bool text_by_row = true;
  // kInPlace: the fields the UPDATE assigns; no other field's text index moves.
  std::span<const std::pair<std::string, const json::Value*>> assigned;
};

// What a node write's prepare step hands on to its file step.
struct PutWork {
  std::vector<GinChange> gin;
};

// An ALTER TABLE that renames the table, renames a column or drops one, as
// the kinds follow it around the rewrite of the table's member records.
struct TableAlter {
  enum class What : uint8_t { kRenameTable, kRenameColumn, kDropColumn };
  What what = What::kRenameTable;
  std::string_view table;  // the table's name before the change
  uint64_t cid = 0;        // its collection id
  std::string_view from;   // the column (kRenameTable: the table)
  std::string_view to;     // the new name ("" for kDropColumn)
  uint64_t rewritten = 0;  // after_alter: how many records the change rewrote
};

// An index object taken out of the engine for a failed COMMIT, or a kind's
// small state copied at BEGIN; the kind that made it puts it back.
struct KeptIndex {
  virtual ~KeptIndex() = default;
};

class IndexKind {
 public:
  virtual ~IndexKind() = default;

  // The name CREATE INDEX … USING gives it.
  virtual std::string_view name() const = 0;
  virtual schema::IndexMethod method() const = 0;
  // The roads (query/plan/roads.h) that read this kind of index, by name.
  virtual std::vector<std::string_view> roads() const = 0;

  // ---- Declaration ---------------------------------------------------------
  // CREATE INDEX / REINDEX, once `fields` are declared in `collection`:
  // builds what the kind keeps for them (during a replay only what must
  // follow the log entry by entry; the open builds the rest).
  virtual void build(CoreDB& db, std::string_view collection, const std::vector<std::string>& fields,
                     const std::optional<schema::HnswParams>& hnsw) const = 0;
  // DROP INDEX, once `field` is no longer declared in `collection`.
  virtual void drop(CoreDB& db, std::string_view collection, std::string_view field) const = 0;

  // ---- Table changes -------------------------------------------------------
  // ALTER TABLE: before_alter, with the records as they were, keeps what a
  // failed COMMIT must put back and drops what the change makes stale;
  // after_alter, once the records and the table's schema are as the change
  // leaves them, moves or builds again what must follow. `declared`: the
  // table declared the kind on the column before the change (kRenameTable:
  // always false).
  virtual void before_alter(CoreDB&, const TableAlter&, bool /*declared*/) const {}
  virtual void after_alter(CoreDB&, const TableAlter&, bool /*declared*/) const {}
  // DROP TABLE, once the table's members are removed: what the kind keeps
  // for the table goes.
  virtual void drop_table(CoreDB&, std::string_view /*table*/, uint64_t /*cid*/) const {}

  // ---- Following the nodes -------------------------------------------------
  // A node write, in three steps around the write: prepare_put reads what
  // the kind needs of the old version and changes nothing (a put calls it
  // before its log write); unfile_put runs with the node's old entry still
  // in place (`prev`, only for a node that existed); file_put once the entry
  // holds the new version. The B-tree and hash kinds take no part: their
  // keys are filed with the node's place in its collection's member list
  // (CoreDB::refile_node, and the moved keys of an UPDATE in place).
  // put_steps() names the steps a kind takes (kPrepare | kUnfile | kFile):
  // a node write, the engine's hottest path, calls only those.
  enum PutStep : unsigned { kPrepare = 1, kUnfile = 2, kFile = 4 };
  virtual unsigned put_steps() const { return 0; }
  // Whether some write, into any collection, has anything for the kind to
  // do now. The engine keeps the list of kinds for which it holds
  // (put_kinds(db)) and a node write calls only those, so whatever it reads
  // must change only where refresh_put_kinds runs.
  virtual bool follows_puts(const CoreDB&) const { return true; }
  // Whether a write that keeps nodes in `collection` has anything for the
  // kind to do now (it holds for the whole statement): a statement that
  // edits many nodes of one table asks once and calls only those kinds.
  // Only asked of kinds for which follows_puts holds.
  virtual bool follows_puts_into(const CoreDB&, std::string_view /*collection*/) const { return true; }
  virtual void prepare_put(const CoreDB&, const NodePut&, const NodeData* /*prev*/, PutWork&) const {}
  virtual void unfile_put(CoreDB&, const NodePut&, const NodeData& /*prev*/) const {}
  virtual void file_put(CoreDB&, const NodePut&, const NodeData& /*node*/, PutWork&) const {}
  // A removal: `node`, no longer in the node map, leaves the kind's indexes.
  virtual void follow_remove(CoreDB& db, uint64_t id, const NodeData& node) const = 0;
  // A failed COMMIT takes a node change back: the node leaves the kind's
  // indexes as `now` and joins them as `node` (its entry restored). Indexes
  // that keep their own record of the COMMIT (after_rollback) skip these.
  virtual void unfile_restored(CoreDB& db, uint64_t id, const NodeData& now) const = 0;
  virtual void refile_restored(CoreDB& db, uint64_t id, const NodeData& node) const = 0;

  // ---- A failed COMMIT -----------------------------------------------------
  // At BEGIN's COMMIT: what the kind keeps of its small state (none by
  // default); handed back to after_rollback.
  virtual std::unique_ptr<KeptIndex> begin_commit(CoreDB&) const { return nullptr; }
  // The COMMIT ended, done or taken back.
  virtual void end_commit(CoreDB&) const {}
  // The index object of (cid, field) (kinds with one object ignore them) is
  // about to be replaced, dropped or moved whole: takes it out (`take`) or
  // copies it. Null: the kind has none there.
  virtual std::unique_ptr<KeptIndex> take_out(CoreDB& db, uint64_t cid, std::string_view field, bool take) const = 0;
  // Puts back what take_out gave for (cid, field), or drops the object there
  // when it gave none.
  virtual void put_back(CoreDB& db, uint64_t cid, std::string_view field, KeptIndex* kept) const = 0;
  // After every node change and index object is taken back, and the
  // schemas are as at BEGIN.
  virtual void after_rollback(CoreDB&, CommitUndo&, KeptIndex*) const {}

  // ---- Saving and loading --------------------------------------------------
  // Where the kind's state lives between opens.
  enum class Kept { kSnapshot, kOwnFile, kRebuiltAtOpen };
  virtual Kept kept_between_opens() const = 0;
  // A kind kept in a file of its own names the file, in the database
  // directory; the others name none (empty). The open and the compaction
  // visit such kinds in the order of index_kinds().
  virtual std::string_view file_name() const { return {}; }
  // Writes the kind's indexes to its file in `dir` by way of "<file>.tmp"
  // (synced, renamed, the directory synced); false, with nothing written,
  // when there is no index to write. Throws IoError.
  virtual bool save_file(CoreDB&, const std::string& /*dir*/) const { return false; }
  // Takes over the indexes its file holds, read from `path` or from the
  // file's bytes; false, with nothing changed, when the file is missing or
  // damaged or its indexes do not fit the declarations.
  virtual bool load_file(CoreDB&, const std::string& /*path*/) const { return false; }
  virtual bool load_bytes(CoreDB&, std::string_view /*bytes*/) const { return false; }
  // At an open, after its file was taken over (`loaded`) or not: builds the
  // declared indexes the file did not give. True when the file no longer
  // describes the indexes and is to be written again.
  virtual bool complete_load(CoreDB&, bool /*loaded*/) const { return false; }

  // ---- Invariant -----------------------------------------------------------
  // Describes how the kind's indexes differ from a build from the nodes;
  // none when they agree.
  virtual std::optional<std::string> check(const CoreDB& db) const = 0;

  // Keeps the object of (cid, field) for a running COMMIT, the first time
  // only (take_out above).
  void keep(CoreDB& db, uint64_t cid, std::string_view field, bool take) const;

 protected:
  // The engine internals a kind may reach beyond its parts.
  static text_index::gist::GistRegistry& gist_registry(CoreDB& db);
  static const text_index::gist::GistRegistry& gist_registry(const CoreDB& db);
  static void settle_btree(const CoreDB& db, const BtreeId& bid);
  static void drop_pending_keys(CoreDB& db, const BtreeId& bid);
  static void forget_btree_keys(CoreDB& db, uint64_t id, uint64_t cid, const NodeData& node);
  static void join_btree_key(CoreDB& db, const BtreeId& bid, BtreeIndex& index, const FieldKey& key, uint64_t id);
  static bool replaying(const CoreDB& db);
};

// An index object kept whole for a failed COMMIT.
template <typename Index>
struct KeptObject : KeptIndex {
  explicit KeptObject(Index v) : value(std::move(v)) {}
  Index value;
};

// For kinds with one index per field name in a map: takes the field's index
// out (none when it has none), and puts it back or drops the field's index.
template <typename Registry>
std::unique_ptr<KeptIndex> take_field_index(Registry& registry, std::string_view field) {
  auto it = registry.find(std::string(field));
  if (it == registry.end()) return nullptr;
  return std::make_unique<KeptObject<typename Registry::mapped_type>>(std::move(it->second));
}
template <typename Registry>
void put_field_index_back(Registry& registry, std::string_view field, KeptIndex* kept) {
  using Index = typename Registry::mapped_type;
  if (kept) {
    registry.insert_or_assign(std::string(field), std::move(static_cast<KeptObject<Index>*>(kept)->value));
  } else {
    registry.erase(std::string(field));
  }
}

// Every kind, in the order the engine visits them.
std::span<const IndexKind* const> index_kinds();

// Every kind that takes a step.
const PutKinds& put_kinds();
// The kinds with anything to do for some write now (IndexKind::follows_puts),
// as the engine keeps them: a node write calls only these.
const PutKinds& put_kinds(const CoreDB& db);
// Works out that list again. Called wherever it may change: a CREATE or DROP
// INDEX, a table's creation, change or drop, a kind's index registry built,
// loaded or dropped, an open, a compaction and a failed COMMIT's restore.
void refresh_put_kinds(CoreDB& db);
// Describes how the kept list differs from one worked out now; none when
// they agree.
std::optional<std::string> check_put_kinds(const CoreDB& db);
// Those of put_kinds(db) with anything to do for writes that keep nodes in
// `collection` (IndexKind::follows_puts_into).
PutKinds put_kinds_into(const CoreDB& db, std::string_view collection);
void prepare_put(const PutKinds& kinds, const CoreDB& db, const NodePut& put, const NodeData* prev, PutWork& work);
void unfile_put(const PutKinds& kinds, CoreDB& db, const NodePut& put, const NodeData& prev);
void file_put(const PutKinds& kinds, CoreDB& db, const NodePut& put, const NodeData& node, PutWork& work);

// The kind declared by `method`.
const IndexKind& index_kind(schema::IndexMethod method);

// An id as the invariant reports write it ("0x" and 16 hex digits).
std::string hex_id(uint64_t id);

// Each kind's object (in its own file).
const IndexKind& btree_index_kind();
const IndexKind& hash_index_kind();
const IndexKind& gin_index_kind();
const IndexKind& gist_index_kind();
const IndexKind& bm25_index_kind();
const IndexKind& search_index_kind();
const IndexKind& spatial_index_kind();
const IndexKind& hnsw_index_kind();

}  // namespace core
}  // namespace morvane
