// Graph-pattern selects (SELECT ... FROM MATCH) and UNIONs of them.
//
// The driver (execute_match_agg) owns the steps over finished rows:
// DISTINCT, ORDER BY a field or output name, ORDER BY a score, LIMIT. The
// road is chosen before the run (plan_match, match_choice.h), and EXPLAIN
// names the same choice; the road's runner resolves the start set, filters
// paths and evaluates the RETURN items.
//
// Function filters (ST_DWITHIN, BM25 thresholds) test the node of the
// variable they name (the pattern's last node when they name only a field)
// on paths, before any grouping or aggregation; those on the start variable,
// like its WHERE conditions, narrow the start nodes before any walk. Every
// row carries, privately, the node it stands for (a group's first path's),
// which a score ORDER BY reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/read_view.h"
#include "query/hit.h"
#include "query/set.h"
#include "query/plan/graph_records.h"

namespace morvane::query {

class RowBudget;
struct MatchChoice;
struct MatchRun;

// A row object and the node it stands for (0 when none).
struct GraphRow {
  json::Value obj;
  uint64_t node = 0;
};

// The statement's parameters put into a parse that may hold another run's:
// the late parameters' slots and the start's key.
void bind_late_params(MatchAggStmt& stmt, const std::vector<json::Value>& params);
// The late parameters' slots alone, for a caller that binds the start itself.
void bind_late_values(MatchAggStmt& stmt, const std::vector<json::Value>& params);
// The start bind_late_params gives `stmt` under `params`.
MatchStart bound_start(const MatchAggStmt& stmt, const std::vector<json::Value>& params);

// A MATCH select run from its (kept) parse: binds the parameters, chooses
// the road and runs it.
Set select_match(const core::ReadView& db, const MatchAggStmt& parsed, const std::vector<json::Value>& params);
Set select_match_union(const core::ReadView& db, const std::vector<MatchAggStmt>& parsed, const std::optional<OrderKey>& order_by,
                       std::optional<size_t> limit, const std::vector<json::Value>& params);
// EXPLAIN's row of a MATCH select and of a UNION of them: the counts, and
// under "road" the road the run would take (the arms' in order, by "; ").
Hit explain_match(const core::ReadView& db, const MatchAggStmt& parsed, const std::vector<json::Value>& params);
Hit explain_match_union(const core::ReadView& db, const std::vector<MatchAggStmt>& parsed,
                        const std::vector<json::Value>& params);

// The statement is the caller's own bound copy, taken apart as its road is
// chosen. With `texts`, for a caller that only passes rows on as text, the
// rows may come written there instead (the Hits returned are then none).
std::vector<Hit> execute_match_agg(const core::ReadView& db, MatchAggStmt&& stmt, TextRows* texts = nullptr);
// The same for a statement whose road is chosen (prepare_match): notes the
// roads the choice takes and runs it.
std::vector<Hit> run_match(const core::ReadView& db, MatchRun&& run, TextRows* texts = nullptr);
// The rows of a single hop from one node, `start`, when the chooser gave
// the statement that road (plan_match): written straight as their
// texts, the same rows execute_match_agg gives.
TextRows one_hop_fields(const core::ReadView& db, const MatchAggStmt& stmt, const MatchStart& start);
// The rows of a statement the chooser gave the distinct keys road
// (plan_match) from the walks from `start`: with `row_text` written into
// `texts` where they may be, else returned, the same rows execute_match_agg
// gives.
std::vector<Hit> distinct_keys(const core::ReadView& db, const MatchAggStmt& stmt, const MatchStart& start,
                               bool row_text, TextRows& texts);
// Compact JSON texts of the key values joined by NUL.
std::string group_key(std::span<const json::Value> values);
// The arms' rows in order, repeated rows dropped, then sorted by the output
// name `order_by` names and cut to `limit` when given.
std::vector<Hit> execute_match_agg_union(const core::ReadView& db, std::vector<MatchAggStmt> stmts,
                                         const std::optional<OrderKey>& order_by = std::nullopt,
                                         std::optional<size_t> limit = std::nullopt);
// The rows of the road `choice` names (before the driver's steps).
// `distinct_done`, when given, is set when the rows came out already free of
// repeats under SELECT DISTINCT. With `texts`, rows the caller would only
// pass on may come written there instead (the GraphRows returned are then
// none), as the caller reads nothing else of them.
std::vector<GraphRow> execute_match_agg_inner(const core::ReadView& db, const MatchAggStmt& stmt, const MatchChoice& choice,
                                              bool* distinct_done = nullptr, TextRows* texts = nullptr);

// Whether some item, predicate or key reads a stored attribute of an edge
// variable.
bool stmt_needs_edge_meta(const MatchAggStmt& stmt);

// The row pipeline of patterns without hops and of statements with WITH
// stages: seed rows from the first pattern, its WHERE, every stage's
// projection and match, RETURN, LIMIT. With `simple_walk`, the stages that
// walk simply (stage_walks_simply) do.
std::vector<GraphRow> execute_match_agg_with_stages(const core::ReadView& db, const MatchAggStmt& stmt, bool simple_walk);
// The rows of a stage's outputs: one per row when every output is plain,
// else one per group of equal plain values, in order of first appearance.
std::vector<StageRow> project_with_stage(std::vector<StageRow> rows,
                                         const std::vector<std::pair<WithOutExpr, std::string>>& outputs);
json::Value eval_with_out_over_group(const WithOutExpr& output, std::span<const StageRow> rows);
// A stage's pattern matched from every projected row: each result copies its
// row and adds the stage's bindings. A stage naming neither a start
// variable nor a hop passes the rows on.
std::vector<StageRow> match_with_stage(const core::ReadView& db, const WithStage& stage, std::vector<StageRow> rows,
                                       RowBudget& budget, bool simple_walk);
// Whether a stage's hops are all plain single forward hops binding nothing
// but their destinations, no variable written twice: walked edge by edge,
// no paths listed.
bool stage_walks_simply(const WithStage& stage);
json::Value eval_return_over_with_rows(const MatchAggReturn& item, std::span<const StageRow> rows);
// None when a value the expression reads is missing or not a number.
std::optional<double> eval_math_on_with_row(const MathExpr& expr, const StageRow& row);

// ---- strategies served elsewhere ----------------------------------------------------

// One-pass aggregate over a single hop's edges: whether the items fit (every
// one COUNT(*), NOW() or an aggregate of the edge's own attributes), and the
// row.
bool edge_aggregate_fits(const MatchAggStmt& stmt);
std::vector<GraphRow> stream_edge_agg(const core::ReadView& db, const MatchAggStmt& stmt, std::span<const uint64_t> start);
// GROUP BY counting by start variable (every key and item on it), by
// destination (every key and item on the last node, no edge variable, WHERE
// on the last node only) or by node tuple: the rows of the road `choice`
// names.
bool group_by_start_fits(const MatchAggStmt& stmt);
bool group_by_destination_fits(const MatchAggStmt& stmt, const StrMap<size_t>& dest_var_index);
std::vector<GraphRow> group_count_rows(const core::ReadView& db, const MatchAggStmt& stmt, std::span<const uint64_t> start,
                                       const MatchChoice& choice);
// Whether the B-tree indexes hold every field the group road reads of its
// nodes (by the start, or by the later nodes): of the start's collection,
// or of the last hop's destination collection. Decided from the statement
// and the catalog, before the walk.
bool group_fields_indexed(const core::ReadView& db, const MatchAggStmt& stmt, const StrMap<size_t>& dest_var_index,
                          bool by_start);
// Fills `values` with an object of the fields for every id from the B-tree
// indexes of collection `cid`; false, writing nothing, when some field has
// no index (or cid is 0, or no field is asked for). Nodes the indexes cannot
// answer exactly (other collections, null or unindexable values) are read
// from their payloads.
bool try_resolve_from_btree_index(const core::ReadView& db, uint64_t cid, std::span<const uint64_t> ids,
                                  std::span<const std::string> fields, absl::flat_hash_map<uint64_t, json::Value>& values);
// The score of each node for ORDER BY a score expression, in node order (0
// names no node).
std::vector<double> score_graph_rows(const core::ReadView& db, const ScoreExpr& expr, std::span<const uint64_t> nodes);

}  // namespace morvane::query
