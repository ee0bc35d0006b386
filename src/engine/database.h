// The engine as a caller above it drives it: a database opened and closed,
// its nodes and edges written and read by key, and statements run. The
// callers that hold a database without reading its state (the binding, the
// tests of the statement and query floors) include this header, which names
// CoreDB by declaration only, rather than core/core_db.h, so a change of the
// engine's state does not recompile them.
//
// The statement entry points are defined here (engine/statements.cc); the
// node and edge calls are CoreDB's operations of the same names, each one
// direct call away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.h"

namespace morvane {
class CoreDB;
struct EngineHooks;
}
namespace morvane::query {
struct Hit;
struct Set;
}  // namespace morvane::query

namespace morvane::engine {

// Owns an engine; closing it closes the database.
struct CloseDatabase {
  void operator()(CoreDB* db) const noexcept;
};
using Database = std::unique_ptr<CoreDB, CloseDatabase>;

// What every engine is made with: the log's statement applier and the
// automatic compaction. Whatever makes or opens a CoreDB hands it these.
const EngineHooks& hooks();
// An empty database in memory (CoreDB::create).
Database create_database();
// A database directory, created when needed (CoreDB::open).
Database open_database(const std::string& path);

// Mutating statements. The text is parsed first, so a statement that does
// not parse throws sql::SqlError and changes nothing; the count of affected
// rows, or the executor's sql::SqlError.
uint64_t execute(CoreDB& db, std::string_view sql);
uint64_t execute_params(CoreDB& db, std::string_view sql, const std::vector<json::Value>& params);
// Read statements. The text is parsed first: a statement that does not
// parse throws sql::SqlError. The set runs when collected.
query::Set query(const CoreDB& db, std::string_view sql);
query::Set query_params(const CoreDB& db, std::string_view sql, const std::vector<json::Value>& params);
// One row per plan step of a plain SELECT, nothing run; `params` bind $1,
// $2, … as for query. A statement that query refuses (parse, missing text
// index, vector dimension) is refused here alike.
std::vector<query::Hit> explain(const CoreDB& db, std::string_view sql, const std::vector<json::Value>& params = {});
// The plan rows, then the run's row count and time.
std::vector<query::Hit> explain_analyze(const CoreDB& db, std::string_view sql,
                                        const std::vector<json::Value>& params = {});

// Nodes and edges by key (CoreDB::put, get, remove, link, link_meta,
// unlink, put_vector).
void put(CoreDB& db, std::string_view slug, std::string_view json);
std::optional<std::string> get(const CoreDB& db, std::string_view slug);
void remove(CoreDB& db, std::string_view slug);
void link(CoreDB& db, std::string_view from, std::string_view to, std::string_view edge_type);
void link_meta(CoreDB& db, std::string_view from, std::string_view to, std::string_view edge_type,
               std::string_view meta_json);
void unlink(CoreDB& db, std::string_view from, std::string_view to, std::string_view edge_type);
void put_vector(CoreDB& db, std::string_view slug, std::string_view field, std::span<const float> data);
// get's text, viewed where the store keeps it when it can be, else held in
// `hold`; `ascii` is set when the text is known to be ASCII.
std::optional<std::string_view> get_text(const CoreDB& db, std::string_view slug, std::string& hold, bool& ascii);
bool contains(const CoreDB& db, std::string_view slug);

// The catalog and the counts (DB.collections, DB.edge_schema, …).
std::vector<std::string> collection_names(const CoreDB& db);
std::vector<std::string> edge_types_from_collection(const CoreDB& db, std::string_view collection);
std::vector<std::tuple<std::string, std::string, std::string>> edge_schema(const CoreDB& db);
size_t node_count(const CoreDB& db);
size_t edge_count(const CoreDB& db);

// Maintenance: compaction (CoreDB::compact), the invariant check
// (CoreDB::check_invariants), the log length over which a directory
// database compacts on its own.
void compact(CoreDB& db);
std::optional<std::string> check_invariants(const CoreDB& db);
// For tests of that check: breaks one list's order (CoreDB::plant_order_fault).
bool plant_order_fault(CoreDB& db, std::string_view kind);
// The same for the structures beside the node table (CoreDB::plant_fault).
bool plant_fault(CoreDB& db, std::string_view kind);
void set_autocompact_wal_bytes(CoreDB& db, uint64_t bytes);
// The open transaction: whether there is one, and the changes it holds.
bool in_transaction(const CoreDB& db);
size_t queued_changes(const CoreDB& db);
// Prepares the engine of a process that inherited it through fork() to be
// closed: its descriptors close without anything being written.
void abandon(CoreDB& db);

// The roads (query/plan/roads.h): switched off in `bits` on this handle, so
// that a test can compare a road's answers with the general road's; and the
// roads taken, and those that answered inexactly, since the last call.
void set_roads_off(CoreDB& db, uint64_t bits);
uint64_t take_roads_taken(const CoreDB& db);
uint64_t take_roads_inexact(const CoreDB& db);

}  // namespace morvane::engine
