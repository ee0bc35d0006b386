// COUNT(*) alone over a pattern with conditions on its nodes: the paths are
// counted per node reached, never listed, and each node's conditions are
// tested where the count reaches it, so a node that fails stops every path
// through it at once.
//
// The counts are exact: a count that would pass the largest 64-bit integer
// is refused, never capped.

#include "query/graph/match_roads.h"

#include <absl/container/flat_hash_map.h>

#include "common/errors.h"
#include "common/interrupt.h"
#include "query/graph/hop_gate.h"
#include "storage/edgestore.h"

namespace morvane::query {

std::string path_count_message() {
  return "COUNT(*) of the pattern's paths reaches " + std::to_string(UINT64_MAX) +
         ", more than a count holds exactly; narrow the pattern or lower its depth";
}

namespace match_detail {

namespace {

using storage::edgestore::AdjEntry;
using Counts = absl::flat_hash_map<uint64_t, uint64_t>;

void add_exact(uint64_t& slot, uint64_t c) {
  if (slot >= UINT64_MAX - c) throw QueryRefused(path_count_message());
  slot += c;
}

// The paths of one hop from the counted nodes of `from`, per node they end
// on: a variable-length hop goes on through any node and ends only where
// its depth and label allow.
Counts hop_counts(const core::ReadView& db, const HopSpec& hop, Counts from, InterruptPoll& poll) {
  const std::optional<SharedName> label = hop_label(hop);
  Counts ends;
  Counts frontier = std::move(from);
  for (uint32_t d = 1; d <= hop.max_depth && !frontier.empty(); ++d) {
    Counts next;
    for (const auto& [node, count] : frontier) {
      poll.step();
      const auto* adj = hop.backward ? db.rev_edges(node) : db.fwd_edges(node);
      if (!adj) continue;
      for (const AdjEntry& e : *adj)
        if (hop.type_hash == 0 || e.edge_type == hop.type_hash) add_exact(next[e.peer], count);
    }
    // An edge whose other end has no node is never followed.
    absl::erase_if(next, [&](const auto& entry) {
      poll.step();
      return db.node_data(entry.first) == nullptr;
    });
    if (d >= hop.min_depth)
      for (const auto& [node, count] : next) {
        poll.step();
        if (label_admits(label, *db.node_data(node))) add_exact(ends[node], count);
      }
    frontier = std::move(next);
  }
  return ends;
}

}  // namespace

std::vector<GraphRow> count_paths_where(const core::ReadView& db, const MatchAggStmt& stmt,
                                        std::span<const uint64_t> start) {
  HopGate gate(db, stmt.hops, stmt.dest_where);
  InterruptPoll poll;
  Counts counts;
  for (uint64_t id : start) {
    poll.step();
    if (db.node_data(id)) add_exact(counts[id], 1);
  }
  std::vector<uint64_t> reached;
  for (size_t h = 0; h < stmt.hops.size() && !counts.empty(); ++h) {
    // A pattern may have up to the hop limit of hops: the caller may stop
    // the count between any two.
    check_interrupt();
    counts = hop_counts(db, stmt.hops[h], std::move(counts), poll);
    if (!gate.tests(h)) continue;
    reached.clear();
    for (const auto& [node, count] : counts) reached.push_back(node);
    gate.decide(h, reached);
    absl::erase_if(counts, [&](const auto& entry) { return !gate.admits(h, entry.first); });
  }
  uint64_t total = 0;
  for (const auto& [node, count] : counts) add_exact(total, count);
  json::ObjectBuilder obj;
  for (const auto& [item, name] : stmt.returns) obj.set(name, json::Value(total));
  return {GraphRow{json::Value(std::move(obj).finish()), 0}};
}

}  // namespace match_detail
}  // namespace morvane::query
