// WHERE predicates and function filters of graph patterns, on paths, on
// rows and on count maps, and the counting of paths per final destination.
//
// The value test of a predicate var.field op literal is the graph rule
// (query/plan/value_rules.h) on the member `field` of the value bound to
// var: a missing member fails every operator, != included. A B-tree field
// index answers a predicate only where it gives exactly the value test's
// answer (see filter_raw_by_dest_where); everything else is tested by value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/read_view.h"
#include "query/graph/paths.h"
#include "query/plan/graph_records.h"
#include "query/read/stored_fields.h"
#include "storage/payload_store.h"

namespace morvane::query {

// Pattern variable -> the value bound to it.
using PathRow = StageRow;
// Hop destination variable -> hop position (a later hop naming it wins).
using DestVarIndex = StrMap<size_t>;
// (field, query) -> node id -> BM25 score.
using Bm25Scores = std::map<std::pair<std::string, std::string>, absl::flat_hash_map<uint64_t, double>>;

DestVarIndex make_dest_var_index(std::span<const HopSpec> hops);

// The value test of one literal predicate on a bound value.
bool value_passes(const DestWhere& w, const json::Value* bound);

// With `loaded`, the field values read for the value tests (of the WHERE
// fields and of `extra_fields`) are handed back for reuse.
RawPaths filter_raw_by_dest_where(const core::ReadView& db, RawPaths paths, std::span<const DestWhere> where,
                                  const DestVarIndex& dest_var_index,
                                  std::span<const std::string> extra_fields = {}, NodeValues* loaded = nullptr);
// The ids, in their order, whose node passes every literal predicate of
// `where` (all about the one variable these nodes are bound to).
std::vector<uint64_t> filter_nodes_by_where(const core::ReadView& db, std::vector<uint64_t> ids,
                                            std::span<const DestWhere> where);
// The same over conditions held elsewhere, which must outlive the call;
// with `loaded`, the fields read of the nodes tested (the conditions' and
// `extra_fields`) are handed back there.
std::vector<uint64_t> filter_nodes_by_where(const core::ReadView& db, std::vector<uint64_t> ids,
                                            std::span<const DestWhere* const> where,
                                            std::span<const std::string> extra_fields = {},
                                            NodeValues* loaded = nullptr);
// One BM25 score map per distinct (field, query) of the filters.
Bm25Scores build_bm25_filter_scores(const core::ReadView& db, std::span<const MatchFuncFilter> filters);
// Throws QueryRefused for a BM25 filter on a field without a bm25 index, which
// could only keep nothing.
void check_func_filter_indexes(const core::ReadView& db, std::span<const MatchFuncFilter> filters);
// Whether node `id` passes every function filter.
bool node_passes_func_filters(const core::ReadView& db, uint64_t id, std::span<const MatchFuncFilter> filters,
                              const Bm25Scores& scores);
// The variable a function filter names, if any.
std::optional<std::string_view> func_filter_var(const MatchFuncFilter& f);
// Keeps the paths whose nodes pass every filter, each filter testing the node
// of the variable it names (a hop destination, else the start node), or the
// path's last node when it names none.
RawPaths filter_raw_by_func_filters(RawPaths paths, std::span<const MatchFuncFilter> filters,
                                    const Bm25Scores& scores, const core::ReadView& db, const DestVarIndex& dest_var_index);

// A count of paths as a row gives it. Counts saturate at the largest u64,
// which stands for "that many or more": such a count is refused with an
// QueryRefused rather than given capped.
json::Value path_count_value(uint64_t count);

// Paths per final destination, counted level by level without listing them;
// counts saturate at the largest u64. The count ignores repeated variables:
// a pattern that names one twice is counted from its paths instead. With
// `first_seen`, the destinations also in the order of their first paths in
// the order the paths are listed (collect_raw_paths_opts). With `total`, only
// the sum of the counts (saturated), set there; the map returned is empty.
absl::flat_hash_map<uint64_t, uint64_t> collect_final_dest_counts(const core::ReadView& db,
                                                                  std::span<const uint64_t> start_ids,
                                                                  std::span<const HopSpec> hops,
                                                                  std::vector<uint64_t>* first_seen = nullptr,
                                                                  uint64_t* total = nullptr);

// Paths counted per tuple of hop destinations. A tuple is keyed by the
// first path that has it (its index in `paths`, where the tuple is read back)
// and by the tuple's hash, kept beside it: growing the table moves keys
// without reading a tuple again, so no stretch of a large grouping goes
// long between two interrupt polls.
struct TupleKey {
  size_t first;
  size_t hash;
};
struct TupleKeyHash {
  size_t operator()(const TupleKey& k) const { return k.hash; }
};
struct TupleKeyEq {
  const RawPaths* paths = nullptr;
  bool operator()(const TupleKey& a, const TupleKey& b) const {
    return a.hash == b.hash && std::ranges::equal(paths->hop_dests(a.first), paths->hop_dests(b.first));
  }
};
using TupleCounts = absl::flat_hash_map<TupleKey, uint64_t, TupleKeyHash, TupleKeyEq>;
// An empty map for the tuples of `paths`, which must outlive it.
inline TupleCounts tuple_counts_of(const RawPaths& paths) { return TupleCounts(0, TupleKeyHash{}, TupleKeyEq{&paths}); }
// The map's key for path `i`.
TupleKey tuple_key(const RawPaths& paths, size_t i);

// Count-map filters of the grouping strategies.
void retain_dest_counts_by_where(absl::flat_hash_map<uint64_t, uint64_t>& dest_counts,
                                 std::span<const DestWhere> where, const DestVarIndex& dest_var_index,
                                 const NodeValues& node_values);
void retain_tuple_counts_by_where(TupleCounts& tuple_counts, const RawPaths& paths, std::span<const DestWhere> where,
                                  const DestVarIndex& dest_var_index, const NodeValues& node_values);
absl::flat_hash_set<uint64_t> tuple_key_node_ids(const TupleCounts& tuple_counts, const RawPaths& paths,
                                                 const NodeValues* node_values = nullptr);

// Great-circle distance in km between two points given in degrees.
double haversine_km(double lat1, double lon1, double lat2, double lon2);

}  // namespace morvane::query
