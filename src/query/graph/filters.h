// WHERE predicates and function filters of graph patterns, on paths, on
// rows and on count maps, and the counting of paths per final destination.
//
// The value test of a predicate var.field op literal: the value bound to var
// must be an object holding `field`, and CmpOp::apply must hold on that
// member. A missing member fails every operator, != included. A B-tree field
// index answers a predicate only where it gives exactly the value test's
// answer (see filter_raw_by_dest_where); everything else is tested by value.
#pragma once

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
#include "storage/payload_store.h"

namespace morvane::query {

// Pattern variable -> the value bound to it.
using PathRow = StageRow;
// Hop destination variable -> hop position (a later hop naming it wins).
using DestVarIndex = StrMap<size_t>;
// Node id -> its payload, or an object of the fields read from it.
using NodeValues = absl::flat_hash_map<uint64_t, json::Value>;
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
// Loads, in payload storage order, the named top-level fields (or the whole
// payload where a partial read cannot find them) of each node.
NodeValues load_node_fields(const core::ReadView& db, std::vector<uint64_t> ids, std::span<const std::string> fields);
// The same for one node: an object of the fields, or the whole payload; none
// when its record cannot be read. "_key" alone is answered from the slug
// when the record is known to hold the slug's key there.
std::optional<json::Value> node_fields(const core::ReadView& db, uint64_t id, const NodeData& nd,
                                       std::span<const std::string> fields);
// Appends the JSON text of member `field` of a node as node_fields reads it
// (null when the node has no such member), without building an object;
// "_key" from the slug, as node_fields answers it, when the record is known
// to hold the slug's key.
void write_node_field(const core::ReadView& db, uint64_t id, const NodeData& nd, const std::string& field, std::string& out);
// Asks the memory for the head of a node's record ahead of node_fields, so
// that a loop over scattered nodes waits for one record at a time less.
inline void prefetch_record(const core::ReadView& db, const NodeData& nd) {
  if (auto raw = db.payloads().borrow(nd.payload_offset, std::min<uint64_t>(nd.payload_len, 128)); raw && !raw->empty()) {
    __builtin_prefetch(raw->data());
    __builtin_prefetch(raw->data() + std::min<size_t>(raw->size() - 1, 64));
  }
}

// prefetch_record for a read of one member, which looks at the record's
// first byte and then from its end (write_node_field), unless the member is
// answered from the slug.
inline void prefetch_record_ends(const core::ReadView& db, const NodeData& nd, const std::string& field) {
  if (slug_key_of(nd) == SlugKey::kSame && field == "_key") return;
  if (auto raw = db.payloads().borrow(nd.payload_offset, nd.payload_len); raw && !raw->empty()) {
    __builtin_prefetch(raw->data());
    __builtin_prefetch(raw->data() + raw->size() - 1);
    if (raw->size() > 64) __builtin_prefetch(raw->data() + raw->size() - 64);
  }
}

// One BM25 score map per distinct (field, query) of the filters.
Bm25Scores build_bm25_filter_scores(const core::ReadView& db, std::span<const MatchFuncFilter> filters);
// Throws IoError for a BM25 filter on a field without a bm25 index, which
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

// Paths per final destination, counted level by level without listing them;
// counts saturate at the largest u64. The count ignores repeated variables:
// a pattern that names one twice is counted from its paths instead. With
// `first_seen`, the destinations also in the order of their first paths in
// the order the paths are listed (collect_raw_paths_opts).
absl::flat_hash_map<uint64_t, uint64_t> collect_final_dest_counts(const core::ReadView& db,
                                                                  std::span<const uint64_t> start_ids,
                                                                  std::span<const HopSpec> hops,
                                                                  std::vector<uint64_t>* first_seen = nullptr);

// Count-map filters of the grouping strategies.
using TupleCounts = absl::flat_hash_map<std::vector<uint64_t>, std::pair<uint64_t, size_t>>;
void retain_dest_counts_by_where(absl::flat_hash_map<uint64_t, uint64_t>& dest_counts,
                                 std::span<const DestWhere> where, const DestVarIndex& dest_var_index,
                                 const NodeValues& node_values);
void retain_tuple_counts_by_where(TupleCounts& tuple_counts, std::span<const DestWhere> where,
                                  const DestVarIndex& dest_var_index, const NodeValues& node_values);
absl::flat_hash_set<uint64_t> tuple_key_node_ids(const TupleCounts& tuple_counts,
                                                 const NodeValues* node_values = nullptr);

// Great-circle distance in km between two points given in degrees.
double haversine_km(double lat1, double lon1, double lat2, double lon2);

}  // namespace morvane::query
