// Shortest-path selects: one breadth-first search between two keyed nodes,
// node predicates over the path found, and at most one row.
#pragma once

#include <optional>
#include <vector>

#include "query/hit.h"
#include "query/plan/graph_records.h"

namespace morvane {
class CoreDB;
}

namespace morvane::query {

// The start and end variables bound to their payloads and the path
// variable to the path object; none when an end names no node (after one
// line on stderr) or no path exists.
std::optional<StageRow> build_shortest_path_row(const CoreDB& db, const ShortestSelectStmt& stmt);
// A quantified condition over the nodes of the path bound to `pred.var`.
bool eval_path_predicate(const CoreDB& db, const StageRow& row, const PathPredicate& pred);
// Never fails.
std::vector<Hit> execute_shortest_select(const CoreDB& db, ShortestSelectStmt stmt);

}  // namespace morvane::query
