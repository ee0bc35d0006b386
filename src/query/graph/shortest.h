// Shortest-path selects: one breadth-first search between two keyed nodes,
// node predicates over the path found, and at most one row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/read_view.h"
#include "query/hit.h"
#include "query/plan/graph_records.h"

namespace morvane::query {

// One edge of a shortest path. Internal to the query layer; never handed to
// Python as such.
struct EdgeHit {
  std::optional<std::string> from_slug;  // none when the id names no node
  std::optional<std::string> to_slug;
  std::optional<std::string> edge_type;  // none when the type id has no name
  std::optional<json::Value> meta;
  uint64_t type_hash = 0;
};

// A path found by the breadth-first search: the nodes that exist, start
// first; one edge per consecutive pair of ids; the number of edges.
struct BfsPath {
  std::vector<Hit> nodes;
  std::vector<EdgeHit> edges;
  uint64_t length = 0;
};

// Fewest outgoing edges of `edge_type` (0: any type), at most `max_edges`
// of them, from `start` to `end`. The search grows from both ends a level
// at a time, each time from the end with the smaller frontier; among equal
// lengths the path through the first node where the two searches meet
// wins (frontiers in the order nodes were reached, edges in adjacency
// order), and between two nodes the first matching edge of the source's
// outgoing list is reported. None when start names no node or no such path
// exists.
std::optional<BfsPath> bfs_shortest_path(const core::ReadView& db, uint64_t start, uint64_t end, uint64_t edge_type = 0,
                                         uint32_t max_edges = UINT32_MAX);

// The start and end variables bound to their payloads and the path
// variable to the path object; none when an end names no node (after one
// line on stderr) or no path exists.
std::optional<StageRow> build_shortest_path_row(const core::ReadView& db, const ShortestSelectStmt& stmt);
// A quantified condition over the nodes of the path bound to `pred.var`.
bool eval_path_predicate(const core::ReadView& db, const StageRow& row, const PathPredicate& pred);
// Never fails.
std::vector<Hit> execute_shortest_select(const core::ReadView& db, ShortestSelectStmt stmt);

}  // namespace morvane::query
