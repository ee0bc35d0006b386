// COUNT(*) alone over a pattern: the paths are counted, never listed.

#include "query/graph/match_roads.h"

#include "query/graph/filters.h"

namespace morvane::query::match_detail {

std::vector<GraphRow> count_paths(const core::ReadView& db, const MatchAggStmt& stmt, std::span<const uint64_t> start) {
  uint64_t total = 0;
  collect_final_dest_counts(db, start, stmt.hops, nullptr, &total);
  json::ObjectBuilder obj;
  const json::Value count = path_count_value(total);
  for (const auto& [item, name] : stmt.returns) obj.set(name, count);
  return {GraphRow{json::Value(std::move(obj).finish()), 0}};
}

}  // namespace morvane::query::match_detail
