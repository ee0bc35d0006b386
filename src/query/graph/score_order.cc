// Scores of graph rows for ORDER BY a score expression.
#include "common/interrupt.h"
#include "core/read_view.h"
#include "query/graph/match.h"
#include "query/read/score.h"

namespace morvane::query {

// Gathers the expression's keys and builds the score maps once, then evaluates the expression for
// each node in turn, so the score at position i belongs to nodes[i].
std::vector<double> score_graph_rows(const core::ReadView& db, const ScoreExpr& expr, std::span<const uint64_t> nodes) {
  Bm25Keys bm25_keys;
  VectorKeys vector_keys;
  gather_bm25_keys(expr, bm25_keys);
  gather_vector_keys(expr, vector_keys);
  const ScoreMaps maps = build_score_maps(db, bm25_keys, vector_keys);
  const bool reads_doc = score_reads_document(expr);
  std::vector<double> out;
  out.reserve(nodes.size());
  InterruptPoll poll;
  for (uint64_t id : nodes) {
    poll.step();
    // Id 0 is never looked up; like a node without a payload, it is scored against a null
    // document.
    const json::Value doc = (reads_doc && id != 0 ? db.get_payload(id) : std::nullopt).value_or(json::Value());
    out.push_back(eval_score(expr, id, doc, db, maps));
  }
  return out;
}

}  // namespace morvane::query
