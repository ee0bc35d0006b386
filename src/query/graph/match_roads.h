// What the driver of graph-pattern selects (match.cc) and the files of its
// roads share: the inner executor's plan of a statement over flat paths,
// whose parts live one road to a file, and the small steps every road takes.
// Not for use outside query/graph.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/free_aside.h"
#include "core/read_view.h"
#include "query/graph/filters.h"
#include "query/graph/match.h"
#include "query/graph/match_choice.h"
#include "query/graph/path_rows.h"
#include "query/graph/paths.h"

namespace morvane::query::match_detail {

inline void cut(std::vector<GraphRow>& rows, std::optional<size_t> limit) {
  if (limit) cut_in_pieces(rows, *limit);
}

// The start nodes that pass the conditions the chooser took out for them.
std::vector<uint64_t> narrow_start(const core::ReadView& db, std::vector<uint64_t> start, const StartConditions& on_start);

// The rows of COUNT(*) alone: the paths counted per destination, never
// listed (count_paths.cc).
std::vector<GraphRow> count_paths(const core::ReadView& db, const MatchAggStmt& stmt, std::span<const uint64_t> start);
// The same under conditions on the pattern's nodes, each tested where the
// count reaches its node (walk_where.cc). Refuses a count past 64 bits.
std::vector<GraphRow> count_paths_where(const core::ReadView& db, const MatchAggStmt& stmt,
                                        std::span<const uint64_t> start);

// A statement's plan over flat paths and the distinct walk: the facts and
// tactics the chooser gave, and the roads' parts, each in its road's file.
struct Plan {
  const core::ReadView& db;
  const MatchAggStmt& stmt;
  const DestVarIndex& dest_var_index;
  std::optional<std::string> needed_start_var;
  bool edge_meta = false;
  bool var_path = false;
  bool has_aggregate = false;
  bool* distinct_done = nullptr;
  TextRows* texts = nullptr;
  // Given, distinct rows of the key alone are counted here (those with a
  // value other than null) instead of being made.
  uint64_t* key_count = nullptr;
  // The tactics the chooser decided.
  bool project = false;
  bool last_node = false;
  bool keys = false;

  bool is_dest_var(const std::string& v) const { return dest_var_index.contains(v); }
  bool all_where_on_dests() const {
    return std::all_of(stmt.dest_where.begin(), stmt.dest_where.end(),
                       [&](const DestWhere& w) { return is_dest_var(w.var); });
  }
  bool any_row_ref() const {
    return std::any_of(stmt.dest_where.begin(), stmt.dest_where.end(),
                       [](const DestWhere& w) { return std::holds_alternative<WhereValue::RowRef>(w.val.v); });
  }

  std::vector<GraphRow> accumulate_rows(const RawPaths& paths) const;
  VarFields member_reads() const;
  std::vector<GraphRow> path_rows(const RawPaths& paths, NodeValues* preloaded) const;
  // The distinct last nodes of the walks from `start`, in the order their
  // first walk comes, with their entries: views of room the thread keeps,
  // valid until its next walk.
  struct WalkEnds {
    std::span<const uint64_t> ids;
    std::span<const NodeData* const> nodes;
  };
  WalkEnds walk_ends(std::span<const uint64_t> start) const;
  std::vector<GraphRow> distinct_destinations(std::span<const uint64_t> start) const;
  std::vector<GraphRow> count_distinct_destinations(std::span<const uint64_t> start, const MatchAggStmt& reach) const;
  std::vector<GraphRow> key_rows(std::span<const uint64_t> ids, std::span<const NodeData* const> nodes,
                                 const std::string& name, bool dedupe) const;
  std::vector<GraphRow> last_node_fields(std::span<const uint64_t> ids, std::span<const NodeData* const> nodes) const;
  std::vector<GraphRow> project_fields(const RawPaths& paths, NodeValues* preloaded) const;
};

// Flat paths from the start nodes, filtered, then made into rows by the
// accumulators or as path rows (path_rows_road.cc).
std::vector<GraphRow> walk_rows(const Plan& plan, std::span<const uint64_t> start, const MatchChoice& choice);

}  // namespace morvane::query::match_detail
