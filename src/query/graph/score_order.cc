// Scores of graph rows for ORDER BY a score expression.
#include "common/errors.h"
#include "query/graph/match.h"

namespace morvane::query {

std::vector<double> score_graph_rows(const CoreDB&, const ScoreExpr&, std::span<const uint64_t>) {
  throw IoError("ORDER BY a score expression is not available yet in graph selects");
}

}  // namespace morvane::query
