// SELECT over several comma-separated FROM sources: each source gives its
// rows, the rows combine as a nested loop (first source outermost; a name
// two sources bind keeps the later source's value), WHERE keeps the
// combined rows whose predicates hold, RETURN projects them, and the rows
// are sorted by one key and cut. With aggregates the combined rows are
// folded instead: per GROUP BY group, or into one row over the whole join.
//
// The product is never built: combined rows are formed one at a time. Two
// tactics, each a road that can be switched off (roads.h), make the walk
// shorter: each predicate filters the rows of the last source that can bind
// its variable before combining (join-source-filters; off, every predicate
// is tested on the combined rows), and a LIMIT stops the walk without ORDER
// BY or bounds the rows kept with it (join-top-rows; off, every row is kept,
// then sorted and cut). The answer is the nested loop's, row for row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/read_view.h"
#include "query/hit.h"
#include "query/plan/graph_records.h"

namespace morvane::query {

// Whether the select folds its combined rows: GROUP BY, or an aggregate
// item (one row over the whole join then).
bool is_multi_from_aggregate(const MultiFromStmt& stmt);

// The plan of a select over several sources, for the run and for EXPLAIN
// alike: the tactics it takes, decided from the statement and the handle's
// switch before it walks (each applies only where it can shorten the walk).
// Choosing notes no road as taken: the run notes the plan's roads.
struct JoinPlan {
  bool source_filters = false;  // WHERE tested on each source's rows before they combine
  bool top_rows = false;        // LIMIT stops the walk, or with ORDER BY bounds the rows kept
  // The `road_bit`s the plan takes.
  uint64_t roads() const;
};
JoinPlan plan_join(const core::ReadView& db, const MultiFromStmt& stmt);

// EXPLAIN's words: "join", then the plan's tactics, joined by ", ".
std::string join_plan_text(const JoinPlan& plan);

// Never fails: missing collections, nodes and payloads give fewer rows.
std::vector<Hit> execute_multi_from(const core::ReadView& db, MultiFromStmt stmt);

}  // namespace morvane::query
