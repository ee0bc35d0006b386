// CoreDB: the engine object. One value holds the whole state of one open
// database (in memory, in a directory, or read-only in an object store); every
// operation of the system is a method of it or takes it by reference.
//
// The write paths keep the invariants listed at the head of
// core/engine_parts.h over the state; check_invariants() checks that list,
// and tests run it after their changes.
//
// Calls into the engine are serialised: the binding holds the interpreter's
// lock through each. Within a call, a compaction, a snapshot rewrite or a
// topology load may split its own work over threads (common/parallel.h).
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <tuple>
#include <type_traits>

#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "common/json.h"
#include "common/populated_allocator.h"
#include "core/bulk_rows.h"
#include "core/direct_writes.h"
#include "core/engine_hooks.h"
#include "core/engine_parts.h"
#include "core/field_key.h"
#include "core/index_kind.h"
#include "core/parts_key.h"
#include "core/transaction_state.h"
#include "core/value_probe.h"
#include "core/vector_values.h"
#include "geo/spatial_meta.h"
#include "storage/wal/log_file.h"

namespace morvane {

namespace schema {
struct AlterTableOp;
}
namespace core {
class ReadView;
struct PayloadFacts;
struct Stamped;
}

// The state is a private base: the operations below keep its invariants
// (core/engine_parts.h) over it.
class CoreDB : private EngineParts {
 public:
  explicit CoreDB(const EngineHooks& hooks);
  ~CoreDB();
  CoreDB(const CoreDB&) = delete;
  CoreDB& operator=(const CoreDB&) = delete;

  // An empty in-memory database (CoreDB::new).
  static std::unique_ptr<CoreDB> create(const EngineHooks& hooks);
  // Opens (creating when needed) a database directory: lock, stores, the
  // compacted state, log replay, log writer, indexes. Throws IoError, whose
  // text names the directory and the step that failed.
  static std::unique_ptr<CoreDB> open(const std::string& path, const EngineHooks& hooks);
  // Prepares the engine of a process that inherited it through fork() to be
  // destroyed: its descriptors close without anything being written.
  void abandon();
  // A database read from an object store is made by the engine
  // (engine::remote::open_remote), which installs its stores through
  // core/adopt_stores.h.

  // Switches off the roads (query/plan/roads.h) in `bits` on this handle
  // (none with 0), so that tests can compare a road's answers with the
  // general road's. Reads see the switches through core::ReadView.
  void set_roads_off(uint64_t bits) { roads_off = bits; }
  // The log length over which a directory database compacts on its own.
  void set_autocompact_wal_bytes(uint64_t bytes) { autocompact_wal_bytes = bytes; }
  // Hands over the roads taken, and those that answered inexactly, since
  // the last call.
  uint64_t take_roads_taken() const { return roads_taken.exchange(0, std::memory_order_relaxed); }
  uint64_t take_roads_inexact() const { return roads_inexact.exchange(0, std::memory_order_relaxed); }

  uint64_t node_id(std::string_view slug) const { return node_hash(slug); }

  // ---- The parts, for snapshot/ -----------------------------------------
  // The engine's state by part (core/engine_parts.h), handed out only for a
  // PartsKey. A compaction, an open or a snapshot load works on the parts
  // whole (it rewrites the records and moves every node's location, swaps
  // the log, replaces the indexes), which no per-node operation describes.
  EngineParts& parts(PartsKey) { return *this; }
  const EngineParts& parts(PartsKey) const { return *this; }

  // ---- Invariants (invariants.cc) ------------------------------------------
  // Describes the first invariant of the list in core/engine_parts.h that
  // the state breaks; none when they all hold. Settles the id lists first,
  // then reads every node's record, so it is meant for tests, run between
  // calls (never inside a batch or an open transaction). kEntriesOnly reads
  // no record: it checks the node entries, member lists and foreign-slug
  // counts of a state whose records are not loaded (a snapshot or topology
  // file read on its own).
  enum class InvariantScope { kWhole, kEntriesOnly };
  std::optional<std::string> check_invariants(InvariantScope scope = InvariantScope::kWhole) const;
  // For tests of check_invariants only: breaks the order of one list, as a
  // fault of the engine would. "member-order" swaps the first two members
  // of the collection of lowest id holding two; "adjacency-order" reverses
  // the outgoing list of the node of lowest id with two edges to two
  // different ends. Returns whether there was such a list.
  bool plant_order_fault(std::string_view kind);
  // For tests of check_invariants only: breaks one structure beside the
  // node table (invariants_faults.cc lists the kinds). Returns whether the
  // state had what the fault needs.
  bool plant_fault(std::string_view kind);

  // ---- Node writes -------------------------------------------------------
  // Throws FatalError(kRemoteReadOnly) for a remote database. Every write
  // entry point (put, remove, the edge writes, execute) calls it first, so a
  // write there changes nothing, not even what the open handle holds.
  void refuse_remote_write() const;
  // Parses, logs the stamped text, applies and keeps text indexes current.
  // Throws JsonError for a text that does not parse or is refused. The
  // document replaces the node's vectors of its collection's vector fields
  // (those it does not hold are dropped) unless `keep_vectors`: an UPDATE
  // rewrites the document and sets the vectors it assigns on its own.
  //
  // While a transaction is open, put, remove, link, link_meta and unlink
  // join it instead: what the text alone decides (it parses, it is an
  // object, its names fit), and what the queue leaves as it is (the vectors
  // of a declared collection, see TransactionState::QueuedChanges), is
  // checked at once, and the call waits in txn_direct for COMMIT.
  void put(std::string_view slug, std::string_view json, bool keep_vectors = false);
  // Applies one node without logging; returns its id. `json` is the text to
  // store (system fields are spliced in), `value` its parse.
  uint64_t put_raw_inner(std::string_view slug, std::string_view json, json::Value value,
                         StampMode mode = StampMode::kStamp);
  // All rows or none; one log append and one sync. Returns the row count.
  size_t put_value_bulk(std::vector<BulkRow> rows);
  // put_value_bulk of rows already written as text: the system fields are
  // set in the text, which stays in the writer's form, and no row is parsed
  // unless a geometry or a B-tree index needs its values.
  size_t put_text_bulk(std::vector<BulkText> rows);

  // ---- Removal and vectors ----------------------------------------------
  void remove(std::string_view slug);
  void remove_raw(std::string_view slug);
  // Logs, stores and indexes one vector; throws Error, before anything is
  // logged, for a vector check_vector refuses.
  void put_vector(std::string_view slug, std::string_view field, std::span<const float> data);
  storage::vecstore::VectorStore& ensure_vector_store(std::string_view field);
  // Whether some field has a vector store; whether `field` has one; whether
  // the node holds a vector under `field`.
  bool has_vector_stores() const { return !vector_stores.empty(); }
  bool has_vector_store(std::string_view field) const { return vector_stores.contains(field); }
  bool holds_vector(std::string_view field, uint64_t id) const {
    auto store = vector_stores.find(field);
    return store != vector_stores.end() && store->second.contains(id);
  }
  // The length the field's stored vectors share; none without vectors.
  std::optional<size_t> vector_dimension(std::string_view field) const;
  // Throws Error when a vector cannot be stored under the field: its length
  // differs from `expected` (by default the field's dimension) or exceeds
  // what the field's vector file can hold.
  void check_vector(std::string_view field, std::span<const float> data,
                    std::optional<size_t> expected = std::nullopt) const;
  // The fields whose values a node of the collection keeps in the vector
  // stores: those its table declares VECTOR or indexes with HNSW, in
  // declaration order.
  std::vector<std::string> vector_fields_of(std::string_view collection) const;
  // The fields under which the node holds a vector, whatever its collection
  // (SQL stores a list in any collection as a vector), in a fixed order.
  std::vector<std::string> vector_fields_held(uint64_t id) const;

  // ---- Edge writes -------------------------------------------------------
  void link(std::string_view from, std::string_view to, std::string_view edge_type);
  // Throws JsonError when meta_json does not parse.
  void link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                 std::string_view meta_json);
  void link_meta_raw(std::string_view from, std::string_view to, std::string_view edge_type,
                     std::string_view meta_json);
  void unlink(std::string_view from, std::string_view to, std::string_view edge_type);
  // Stores the metadata of one edge of the type (attribute columns and the
  // rest) and returns its meta index, for an entry made by the caller.
  uint32_t store_edge_meta(uint64_t edge_type, json::Value meta);

  // ---- Read accessors (borrowed results live until the next change) ------
  bool contains(std::string_view slug) const;
  const NodeData* node_data(uint64_t id) const {
    auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : &it->second;
  }
  // Asks the memory for where node_data(id) will look, ahead of the lookup.
  void prefetch_node(uint64_t id) const { nodes.prefetch(id); }
  std::optional<std::string> get(std::string_view slug) const;
  // get's text, viewed where the store keeps it when it can be, else held
  // in `hold`; the view lives until the next change. `ascii` is set when the
  // text is known to be ASCII (false says nothing).
  std::optional<std::string_view> get_text(std::string_view slug, std::string& hold, bool& ascii) const;
  std::optional<json::Value> get_payload(uint64_t id) const;
  // The stored record of a node entry: its text (a binary record turned
  // into text), or its parse; none when it cannot be read.
  std::optional<std::string> stored_text(const NodeData& node) const {
    return payloads.get_raw(node.payload_offset, node.payload_len);
  }
  std::optional<json::Value> stored_value(const NodeData& node) const {
    return payloads.get(node.payload_offset, node.payload_len);
  }
  absl::flat_hash_map<uint64_t, std::string> read_raw_payloads_batched(
      std::span<const uint64_t> ids) const;
  const std::string* collection_name(uint64_t cid) const;
  const std::vector<uint64_t>* collection_members(uint64_t cid) const;
  // The members of the collection that hold a `_key` of their own (not their
  // slug's key, or none): a lookup by "{collection}/{key}" cannot find a
  // member holding the key under another slug. Known per collection from
  // its first member's write, or, for members loaded from files (which keep
  // no note of it), from the first time it is asked, which reads their
  // records; then kept by writes.
  const absl::flat_hash_set<uint64_t>& own_key_members(uint64_t cid) const;
  std::vector<std::string> collection_names() const;
  std::vector<std::string> edge_types_from_collection(std::string_view collection) const;
  size_t edge_count() const;
  size_t node_count() const { return nodes.size(); }
  std::optional<json::Value> edge_meta(const storage::edgestore::AdjEntry& e) const;

  // ---- Catalog -------------------------------------------------------------
  // The declared table of the collection; null when it has none.
  const schema::TableSchema* table_schema(std::string_view collection) const {
    auto it = schemas.find(collection);
    return it == schemas.end() ? nullptr : &it->second;
  }
  std::vector<std::tuple<std::string, std::string, std::string>> edge_schema() const;
  // Declares the table, logged: a table declared again takes the new
  // columns and keeps its declared indexes, which would otherwise stop being
  // kept and be gone after the next open.
  void create_table(schema::TableSchema schema);

  // ---- Field indexes ---------------------------------------------------------
  // The one-probe table of `index`, the index kept for (cid, field), when the
  // field has a hash index in that collection.
  const core::ValueProbe* value_probe(uint64_t cid, std::string_view field, const BtreeIndex& index) const;
  // The B-tree field index kept for exactly (collection id, field), if built.
  const BtreeIndex* field_index(uint64_t cid, std::string_view field) const;

  // ---- The open transaction (core/transaction_state.h) ---------------------
  TransactionState& transaction() { return txn_; }
  const TransactionState& transaction() const { return txn_; }
  // COMMIT's undo and the transaction's other steps are functions over the
  // engine (core/transaction_steps.h, core/commit_undo.h).

  // ---- Schema appliers (core/schema_appliers.cc) ---------------------------
  // None of them logs: the caller has logged the statement, or is the replay.
  // Declares `fields` under `method` (creating a schema for a collection
  // without one) and builds the index; while replaying only field indexes
  // are built, the open builds the rest once.
  // `hnsw`: the parameters of CREATE INDEX … USING hnsw … WITH (…); without
  // them a field keeps the parameters it was declared with.
  void apply_index(std::string_view collection, schema::IndexMethod method, const std::vector<std::string>& fields,
                   const std::optional<schema::HnswParams>& hnsw = std::nullopt);
  // Takes `field` out of the method's declaration and drops or rebuilds the
  // structures; false (nothing changed) when it was not declared.
  bool drop_index_raw(std::string_view collection, schema::IndexMethod method, std::string_view field);
  // Removes the collection's nodes (with their edges), schema and
  // per-collection indexes; returns the number of nodes removed.
  uint64_t drop_table_raw(std::string_view collection);
  // Applies one schema change of a declared table that sql::check_alter_table
  // has let through, rewriting the stored payloads the change renames or
  // removes: a new record is appended per changed node, the old ones stay
  // until the next compaction. Returns the count rewritten (for a renamed
  // table, moved).
  uint64_t apply_alter_table(std::string_view collection, schema::AlterTableOp op);
  // Compacts a directory database; in memory, drops the payload records no
  // node refers to any more (snapshot::reclaim_memory, snapshot/compaction.h).
  void compact();
  // After a logged write: in memory, reclaims dead records once they
  // outweigh the live ones; in a directory, compacts every 64th write when
  // the log is over its threshold (a failure waits for another threshold).
  // Reported to the engine's CompactionPolicy, if it was handed one.
  void autocompact_after_write() {
    if (hooks_.compaction) hooks_.compaction->after_write(*this);
  }
  // Throws IoError for a collection or edge type name longer than the
  // topology files can hold (core_db.cc).
  static void check_name_fits(const char* what, std::string_view name);

  // ---- The log (core/engine_log.h) ----------------------------------------
  // Every logged write hands its entry to the log before applying it.
  EngineLog& log() { return wal; }
  const EngineLog& log() const { return wal; }
  // What the caller that made the engine handed it (the log replay hands
  // statement entries to hooks().replay).
  const EngineHooks& hooks() const { return hooks_; }

  // ---- Index upkeep ------------------------------------------------------
  // The secondary indexes are kept by functions over the engine, one header
  // per kind (core/text_index_upkeep.h, search_upkeep.h, hnsw_upkeep.h,
  // spatial_upkeep.h, field_index_upkeep.h), which each kind's object
  // (core::IndexKind) calls. What the floors above call stays here.
  // After vectors of `ids` were put into the field's store (in that order):
  // a declared field's graph takes them in, or is built when it has none;
  // an id the store no longer holds leaves the graph. The log replay calls
  // it entry by entry as the writes did, so that a replayed graph is the
  // one the writes made.
  void hnsw_after_vector_puts(std::string_view field, std::span<const uint64_t> ids);
  // Brings the search indexes up to date with the writes noted since the
  // last read (core::note_search_write, core::touch_search_index).
  // Every road that reads a search index (queries, EXPLAIN, statements
  // that find rows, saving "search.bin") calls it first. Const like those
  // reads: it changes no data, only brings derived state up to date.
  void settle_search_indexes() const;
  // Rebuilds the dirty BM25, then GIN, then search indexes and empties the
  // sets; defer_index stays as it is.
  void rebuild_dirty_indexes();

 private:
  // ---- Core's own steps of the write paths ---------------------------------
  // Takes `id` out of collection cid's member list; true when no member is
  // left in it.
  bool leave_members(uint64_t cid, uint64_t id);
  // The metadata split of link_meta for ends known by their node ids.
  void link_meta_ids(uint64_t from, uint64_t to, std::string_view edge_type, json::Value meta);
  // node_data(id) for a single lookup, with nothing else to overlap it.
  const NodeData* find_node(uint64_t id) const;
  // Rebuilds the dirty BM25 and GIN indexes (search indexes wait for their
  // next read), then clears defer_index.
  void flush_deferred_indexes();
  // Rewrites the record of each member for which `change` edits the parsed
  // object (returns true); unreadable records are left alone. The node
  // entries, the spatial summaries and the GiST entries follow the new
  // records, and `new_collection`, when given, becomes each rewritten
  // node's collection. Returns the count rewritten.
  uint64_t rewrite_member_records(std::span<const uint64_t> members, const std::function<bool(json::Value&)>& change,
                                  const std::string* new_collection);

  // The open transaction (core/transaction_state.h).
  TransactionState txn_;

  // The batch state a BatchScope sets and clears besides the log's group
  // (EngineParts::defer_index).
  friend class BatchScope;

  // Reads the parts below for the query layer.
  friend class core::ReadView;
  // What a kind of index may reach beyond the parts (core/index_kind.h).
  friend class core::IndexKind;

  // Roads switched off on this handle; and the roads reads have taken since
  // a test last cleared the record. Replay and a fresh handle take every
  // road. `roads_inexact` records the roads that gave an answer the general
  // road need not give (an HNSW search that did not visit every vector),
  // which tests may not compare.
  uint64_t roads_off = 0;
  mutable std::atomic<uint64_t> roads_taken{0};
  mutable std::atomic<uint64_t> roads_inexact{0};
  const EngineHooks hooks_;

  // link_meta_raw on a parsed metadata value.
  void link_meta_value(std::string_view from, std::string_view to, std::string_view edge_type,
                       json::Value meta);
  // Reads the text in one pass without building its tree (throwing what
  // json::parse throws); false when the write needs the tree after all.
  bool facts_without_tree(std::string_view json, core::PayloadFacts& facts) const;
  std::string stamp_system_fields(std::string_view slug, std::string_view json, const core::PayloadFacts& facts,
                                  const NodeData* prev, int64_t now, StampMode mode, core::Stamped& added) const;
  void check_writable(std::string_view slug, uint64_t id, bool object, bool batch) const;
  // Stores the node and files it in every index; `work` is what the kinds'
  // prepare_put gathered before the log write (none: a replay or a load,
  // which gather nothing).
  uint64_t apply_node(std::string_view slug, uint64_t id, std::string_view text, const core::PayloadFacts& facts,
                      const core::Stamped& added, core::PutWork* work = nullptr);
  // Removes id from the member list and the B-tree keys of its stored collection.
  void leave_collection(uint64_t id, const NodeData& prev);
  // Removes id from the keys of collection cid's B-tree indexes under the
  // values of its stored record `prev`; from every key when that record
  // cannot be read.
  void forget_btree_keys(uint64_t id, uint64_t cid, const NodeData& prev);
  void unfile_everywhere(const BtreeId& bid, BtreeIndex& index, uint64_t id);
  // Appends id to the member list (once) and the B-tree keys of a collection
  // (cid: the hash of its name); `field_of` gives the stored value of a
  // top-level field (none = missing).
  template <typename FieldOf>
  void join_collection(uint64_t id, std::string_view slug, const std::string& collection, uint64_t cid,
                       FieldOf&& field_of);
  // Files a written node (prev: its entry before the write, if any) in the
  // member list and B-tree keys of `collection` (empty: none; cid: the hash
  // of its name).
  template <typename FieldOf>
  void refile_node(uint64_t id, std::string_view slug, const NodeData* prev, const std::string& collection,
                   uint64_t cid, FieldOf&& field_of);
  bool has_btree_for(uint64_t cid) const;

  // The collection's answer of own_key_members, read from its members'
  // records on the first ask since the load.
  const IdLists::OwnKeys& own_keys(uint64_t cid) const;
};

}  // namespace morvane
