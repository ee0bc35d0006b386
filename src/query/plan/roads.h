#pragma once
// The roads a statement may take besides its general road: each answers some
// steps of a statement by a shortcut (an index, a counting walk, a text
// written ahead) and must give the same bytes as the general road. Every road
// has a name, so that tests can switch it off on one handle and compare the
// answers with the general road's, and a bit in a handle's set of roads
// switched off (`CoreDB::roads_off`) and roads taken (`CoreDB::roads_taken`).
//
// A switched-off road is simply not taken: the statement goes on to the next
// road that fits, in the order the executors try them, and with every road
// off it runs the general road.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/read_view.h"

namespace morvane::query {

enum class Road : uint8_t {
  // Plain selects: how the source makes its list.
  kKeyLookup,          // `_key = '…'`: the slug's node, not the member list
  kOrderedIndexWalk,   // ORDER BY an indexed field read in the index's order
  kBtreeSeed,          // the first indexed condition gives the candidates
  kHashProbe,          // `=` on a hash-indexed field: one probe of its table
  kBm25Seed,           // a BM25 condition gives the candidates
  kHnswCandidates,     // the HNSW graph gives the k nearest, filters included
  // Plain selects: how one step runs.
  kFieldIndex,         // a field condition answered by its B-tree index
  kTrigramIndex,       // LIKE answered by a GIN or GiST index
  kSpatialGrid,        // a spatial condition answered by the grid
  kSortFromIndex,      // ORDER BY one indexed field from the index
  kBm25TopPage,        // ORDER BY BM25(…) DESC LIMIT n from the BM25 index
  // Plain selects: how rows are made.
  kDistinctFromIndex,  // DISTINCT f: one member per key of f's index
  kIndexGroupBy,       // GROUP BY answered by the B-tree indexes alone
  kIndexAggregate,     // aggregates folded from the B-tree indexes
  kCountMembers,       // COUNT(*) of a collection from its member list
  kStoredRowText,      // rows handed over as the stored text
  kKeyFromSlug,        // a node's `_key` taken from its slug, not read from its record
  kSpatialSeed,        // a spatial condition's candidates come before the collection's
  kBm25PageWalk,       // a BM25 seed fills a page from the first members, not every match
  // UPDATE.
  kUpdateInPlace,      // the stored texts spliced, not each document parsed and stored again
  // Selects over several sources.
  kJoinSourceFilters,  // WHERE tested on each source's rows before they combine
  kJoinTopRows,        // LIMIT stops the walk, or with ORDER BY keeps the best rows as they come
  // MATCH selects.
  kOneHopFields,       // one hop from one node, fields of the far end, as text
  kCountPaths,         // COUNT(*) only: paths counted per destination
  kEdgeAggregate,      // aggregates over one hop's edges in one pass
  kGroupByStart,       // GROUP BY the start variable, counted per start
  kGroupByDestination, // GROUP BY the last node, counted per node
  kGroupByTuple,       // GROUP BY node tuples, counted per tuple
  kDistinctWalk,       // DISTINCT over the last node: sets of nodes per level
  kCountDistinctWalk,  // COUNT(DISTINCT last.f) over the distinct walk
  kDistinctKeys,       // DISTINCT or COUNT(DISTINCT) of last._key over a walk range, from the parse in place
  kLastNodeFields,     // the distinct walk's rows read from the last node only
  kKeyRows,            // the distinct walk's `last._key` rows from the slugs
  kSlugKeyText,        // those key rows written as text from the slugs
  kAccumulate,         // aggregates folded from flat paths, no path rows
  kProjectFields,      // fields of path nodes projected without binding rows
  kReverseAnchor,      // a `dest._key = '…'` hop walked back from that node
  kWalkLimit,          // path enumeration stops at LIMIT
  kIndexFieldValues,   // group-by field values read from B-tree indexes
  kWithSimpleWalk,     // a WITH stage of plain forward hops walked simply
  kDirectReads,        // a few rows of one member read where each row is made
  kIndexWhere,         // a destination's WHERE answered by its B-tree index
  kGraphRowText,       // MATCH rows handed over as the text they are written as
  kWalkWhere,          // MATCH conditions tested where the walk reaches each node
};

inline constexpr std::array<std::string_view, 44> kRoadNames = {
    "key-lookup",         "ordered-index-walk", "btree-seed",          "hash-probe",          "bm25-seed",
    "hnsw-candidates",    "field-index",        "trigram-index",       "spatial-grid",
    "sort-from-index",    "bm25-top-page",      "distinct-from-index",
    "index-group-by",     "index-aggregate",    "count-members",       "stored-row-text",
    "key-from-slug",      "spatial-seed",       "bm25-page-walk",      "update-in-place",
    "join-source-filters", "join-top-rows",
    "one-hop-fields",     "count-paths",        "edge-aggregate",      "group-by-start",
    "group-by-destination", "group-by-tuple",   "distinct-walk",       "count-distinct-walk",
    "distinct-keys",
    "last-node-fields",   "key-rows",           "slug-key-text",       "accumulate",
    "project-fields",     "reverse-anchor",     "walk-limit",          "index-field-values",
    "with-simple-walk",   "direct-reads",       "index-where",         "graph-row-text",
    "walk-where",
};
static_assert(kRoadNames.size() == static_cast<size_t>(Road::kWalkWhere) + 1,
              "every road has a name");
static_assert(kRoadNames.size() <= 64, "a road set is one 64-bit word");

std::optional<Road> road_named(std::string_view name);
constexpr std::string_view road_name(Road r) { return kRoadNames[static_cast<size_t>(r)]; }

constexpr uint64_t road_bit(Road r) { return uint64_t{1} << static_cast<unsigned>(r); }

// A handle's setting and record, read and written through the engine's read
// view (core/read_view.h). `road_allowed` notes the road as taken when it is
// on: callers ask it where the road is about to answer, so the record names
// the roads a statement took (a road that then declines on its data may be
// noted too).
inline bool road_allowed(const core::ReadView& db, Road r) {
  const uint64_t bit = road_bit(r);
  if (db.roads_off() & bit) return false;
  if (!(db.roads_taken().load(std::memory_order_relaxed) & bit))
    db.roads_taken().fetch_or(bit, std::memory_order_relaxed);
  return true;
}

// Notes that road `r` gave an answer that may differ from the general road's
// by design (an approximate search), so that a test counts it apart.
inline void note_inexact(const core::ReadView& db, Road r) {
  db.roads_inexact().fetch_or(road_bit(r), std::memory_order_relaxed);
}

// Whether a road is on for a handle, without noting it: for choosers that
// note what they chose once the statement runs (EXPLAIN runs nothing).
inline bool road_on(const core::ReadView& db, Road r) {
  return !(db.roads_off() & road_bit(r));
}

// Notes the roads a statement takes (a set of `road_bit`s).
inline void note_roads(const core::ReadView& db, uint64_t bits) {
  if (bits && (db.roads_taken().load(std::memory_order_relaxed) & bits) != bits)
    db.roads_taken().fetch_or(bits, std::memory_order_relaxed);
}

}  // namespace morvane::query
