// The road of a MATCH select, decided before it runs.
//
// A MATCH select can be answered by its general road (every path listed,
// rows made from the paths) or by a shortcut that gives the same rows from
// less work. `plan_match` is the one entry for a lone select: it tries the
// roads that read the parse in place (one hop to fields written as text,
// the distinct keys), then binds a copy and `choose_match` looks at it, the
// start and what the catalog holds, in a fixed order of roads, and returns
// the first road that fits and is not switched off on the handle, with the
// tactics that road takes. The run carries that record out and does not
// test the shape again; EXPLAIN names the same record. Choosing notes no
// road as taken: the run notes the record's roads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/read_view.h"
#include "query/graph/filters.h"
#include "query/plan/graph_records.h"
#include "query/plan/roads.h"

namespace morvane::query {

// Deepest variable-length hop the distinct walk takes: its levels are sets
// of nodes, so its cost grows with the depth, not with the walks.
inline constexpr uint32_t kMaxDistinctDepth = 64;

namespace match_road {
// General road of patterns without hops and of WITH stages: one row per
// binding, stage after stage.
struct WithPipeline {};
// COUNT(*) only: paths counted per destination, never listed.
struct CountPaths {};
// COUNT(*) only under conditions on the pattern's nodes: paths counted per
// destination, each node's conditions tested where the count reaches it.
struct WalkWhere {};
// Aggregates over one hop's edges, folded in one pass.
struct EdgeAggregate {};
// GROUP BY counted per start, per last node or per node tuple.
struct GroupByStart {};
struct GroupByDestination {};
struct GroupByTuple {};
// DISTINCT over the last node: sets of nodes per level.
struct DistinctWalk {};
// COUNT(DISTINCT last.f): the distinct walk of `reach`, which returns the
// counted members as plain fields.
struct CountDistinctWalk {
  MatchAggStmt reach;
};
// Aggregates folded from flat paths, no path rows.
struct Accumulate {};
// The general road: every path listed, then rows bound from the paths.
struct PathRows {};
}  // namespace match_road

using MatchRoad =
    std::variant<match_road::PathRows, match_road::WithPipeline, match_road::CountPaths, match_road::EdgeAggregate,
                 match_road::GroupByStart, match_road::GroupByDestination, match_road::GroupByTuple,
                 match_road::DistinctWalk, match_road::CountDistinctWalk, match_road::Accumulate,
                 match_road::WalkWhere>;

// The conditions on the start variable alone: they narrow the start nodes
// before any walk.
struct StartConditions {
  std::vector<DestWhere> where;
  std::vector<MatchFuncFilter> filters;
};
// Takes those conditions out of `where` and `filters`. A start variable
// that a hop binds again is the same node, so its conditions go there too;
// filters that name no variable test the start of a pattern without hops.
StartConditions take_start_conditions(const MatchAggStmt& stmt, std::vector<DestWhere>& where,
                                      std::vector<MatchFuncFilter>& filters);

struct MatchChoice {
  MatchRoad road;
  // Tactics decided with the road.
  bool reverse_anchor = false;    // the hop walked back from its keyed destination
  bool walk_limit = false;        // path listing stops at LIMIT
  bool walk_where = false;        // path listing tests each node's conditions where it reaches the node
  bool project_fields = false;    // rows projected from fields, no bound rows
  bool last_node_fields = false;  // distinct walk's rows from the last node alone
  bool key_rows = false;          // ... and, for `last._key` alone, from the slugs
  bool with_simple_walk = false;  // WITH stages of plain forward hops walked edge by edge
  bool index_field_values = false;  // a group road's node fields read from the B-tree indexes
  // Facts several roads read.
  bool edge_meta = false;
  bool var_path = false;
  bool has_aggregate = false;
  std::vector<int32_t> joins;
  std::optional<std::string> needed_start_var;
  // Built for the roads that read the pattern's variables by name.
  DestVarIndex dest_var_index;
  StartConditions start;
  // `road_bit`s of the road and tactics chosen, for the run to note (the
  // runners note the roads they decide on the data themselves).
  uint64_t roads = 0;
};

// A statement as the rows are made from it: COUNT of a pattern variable is
// COUNT(*), and an edge variable that nothing reads is no variable at all
// (so that an unused name never changes the road).
void normalise_match(MatchAggStmt& stmt);

// The road of `stmt` (normalised, the driver's ORDER BY, DISTINCT and LIMIT
// already taken out where the driver answers them), with every road on the
// handle's switch left aside. The conditions on the start alone move from
// the statement into the choice.
MatchChoice choose_match(const core::ReadView& db, MatchAggStmt& stmt);

// Whether the one-hop text road answers `stmt` from `start` (decided before
// the statement is copied, as that road reads the parse in place).
bool choose_one_hop_fields(const core::ReadView& db, const MatchAggStmt& stmt, const MatchStart& start);

// Whether the distinct keys road answers `stmt` from its parse in place:
// `SELECT DISTINCT last._key` or `COUNT(DISTINCT last._key)` alone over a
// pattern with a walk range, nothing filtered, grouped or sorted, no
// variable written twice. The distinct walk finds the last nodes and only
// their keys are written or counted.
bool choose_distinct_keys(const core::ReadView& db, const MatchAggStmt& stmt);

// The steps the driver answers over finished rows, taken out of the
// statement before its road is chosen.
struct DriverSteps {
  std::optional<size_t> limit;
  std::optional<OrderKey> order_by;
  std::optional<std::pair<ScoreExpr, bool>> order_score;
  bool distinct = false;
  // The ORDER BY key: an output name, or var.field read through an item
  // (appended when no item returns it).
  std::optional<std::string> key_name;
  bool appended_order_key = false;
};

// A bound statement on the general entry: the driver's steps taken out (none
// when the driver has nothing to do over the rows), normalised, its road
// chosen.
struct MatchRun {
  explicit MatchRun(const MatchAggStmt& s) : stmt(s) {}
  explicit MatchRun(MatchAggStmt&& s) : stmt(std::move(s)) {}
  MatchAggStmt stmt;
  std::optional<DriverSteps> driver;
  MatchChoice choice;
};
// Refuses a BM25 condition without its index, as the run would.
MatchRun prepare_match(const core::ReadView& db, MatchAggStmt&& bound);

// The plan of a lone MATCH select, for the run and for EXPLAIN alike.
struct MatchPlan {
  enum class Entry : uint8_t {
    kOneHopFields,  // the parse in place, from `start`
    kDistinctKeys,  // the parse in place, from `start`
    kGeneral,       // `run`
  };
  Entry entry = Entry::kGeneral;
  // The distinct keys' rows written as the text they are written as
  // (graph-row-text); the lone select always takes texts.
  bool row_text = false;
  // The start under this run's parameters (the general entry's is in
  // `run->stmt`).
  MatchStart start;
  std::optional<MatchRun> run;
  // The `road_bit`s the plan takes.
  uint64_t roads() const;
};
MatchPlan plan_match(const core::ReadView& db, const MatchAggStmt& parsed, const std::vector<json::Value>& params);

// EXPLAIN's words: the road's name, then its tactics, joined by ", ".
std::string match_road_text(const MatchChoice& choice);
std::string match_plan_text(const MatchPlan& plan);

}  // namespace morvane::query
