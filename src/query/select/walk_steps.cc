/*
 * Applies one walk, leaf, root or set step by replacing the caller's candidate list in place.
 * run_walk_step picks the branch from the alternative held in the step's variant. Edge steps build
 * a fresh list and move it over the old one, while leaf, root and set steps erase from the list or
 * append to it. Set steps first run their own sub-plan through execute on the same read view.
 * Loops over the candidates step an interrupt poll once per id.
 */
#include "query/select/walk_steps.h"

#include <absl/container/flat_hash_set.h>

#include <utility>

#include "common/interrupt.h"
#include "core/read_view.h"
#include "query/select/execute.h"
#include "storage/edgestore.h"

namespace morvane::query {
namespace {

bool exists(const core::ReadView& db, uint64_t id) { return db.node_data(id) != nullptr; }

template <typename Keep>
void filter(std::vector<uint64_t>& list, Keep keep) {
  // Survivors keep their relative order, which later steps see as the list's order.
  InterruptPoll poll;
  std::erase_if(list, [&](uint64_t id) {
    poll.step();
    return !keep(id);
  });
}

// Peers come out once each, in the order first reached. A starting id is not excluded: from {1, 2}
// with edges 1 to 2 and 2 to 3, the answer is {2, 3}.
void walk_edges(const core::ReadView& db, std::vector<uint64_t>& list, uint64_t type, bool forward) {
  absl::flat_hash_set<uint64_t> seen;
  std::vector<uint64_t> out;
  InterruptPoll poll;
  for (uint64_t id : list) {
    poll.step();
    const auto* adj = forward ? db.fwd_edges(id) : db.rev_edges(id);
    if (!adj) continue;
    // The type test comes first, so an edge of another type does not mark its peer as seen.
    for (const auto& e : *adj)
      if (e.edge_type == type && seen.insert(e.peer).second && exists(db, e.peer)) out.push_back(e.peer);
  }
  list = std::move(out);
}

void hops(const core::ReadView& db, std::vector<uint64_t>& list, uint32_t depth) {
  absl::flat_hash_set<uint64_t> visited;
  std::vector<uint64_t> order;
  for (uint64_t id : list)
    if (visited.insert(id).second) order.push_back(id);
  // Duplicates may stay here, since visited admits each peer only once.
  std::vector<uint64_t> frontier = list;
  InterruptPoll poll;
  for (uint32_t d = 0; d < depth && !frontier.empty(); ++d) {
    std::vector<uint64_t> next;
    for (uint64_t id : frontier) {
      poll.step();
      if (const auto* adj = db.fwd_edges(id))
        for (const auto& e : *adj)
          if (visited.insert(e.peer).second) {
            next.push_back(e.peer);
            order.push_back(e.peer);
          }
    }
    frontier = std::move(next);
  }
  // Existence is tested after the walk, so ids without node data are still walked through and only
  // dropped from the answer.
  filter(order, [&](uint64_t id) { return exists(db, id); });
  list = std::move(order);
}

void hops_typed(const core::ReadView& db, std::vector<uint64_t>& list, const Step::HopsTyped& h) {
  // Starting ids are left out of visited, unlike in hops, so a cycle can bring one into the
  // result.
  absl::flat_hash_set<uint64_t> visited;
  std::vector<uint64_t> frontier = list, result;
  InterruptPoll poll;
  for (uint32_t d = 1; d <= h.max_depth && !frontier.empty(); ++d) {
    std::vector<uint64_t> next;
    for (uint64_t id : frontier) {
      poll.step();
      if (const auto* adj = db.fwd_edges(id))
        for (const auto& e : *adj)
          if (e.edge_type == h.type_hash && visited.insert(e.peer).second) next.push_back(e.peer);
    }
    if (next.empty()) break;
    // A peer counts at its shortest depth only. On a chain 1, 2, 3, 4 from {1} with depths 2 to 3,
    // the result is {3, 4}.
    if (d >= h.min_depth) result.insert(result.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  filter(result, [&](uint64_t id) { return exists(db, id); });
  list = std::move(result);
}

}  // namespace

void run_walk_step(const core::ReadView& db, const Step& step, std::vector<uint64_t>& list) {
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Step::Forward>) {
          walk_edges(db, list, s.type_hash, true);
        } else if constexpr (std::is_same_v<T, Step::Backward>) {
          walk_edges(db, list, s.type_hash, false);
        } else if constexpr (std::is_same_v<T, Step::Hops>) {
          hops(db, list, s.max_depth);
        } else if constexpr (std::is_same_v<T, Step::HopsTyped>) {
          hops_typed(db, list, s);
        } else if constexpr (std::is_same_v<T, Step::Leaves>) {
          filter(list, [&](uint64_t id) {
            const auto* adj = db.fwd_edges(id);
            return !adj || adj->empty();
          });
        } else if constexpr (std::is_same_v<T, Step::Roots>) {
          filter(list, [&](uint64_t id) {
            const auto* adj = db.rev_edges(id);
            return !adj || adj->empty();
          });
        } else if constexpr (std::is_same_v<T, Step::Intersect> || std::is_same_v<T, Step::Union> ||
                             std::is_same_v<T, Step::Subtract>) {
          const std::vector<uint64_t> sub = execute(db, s.steps);
          if constexpr (std::is_same_v<T, Step::Union>) {
            // Old members stay in front and new ids follow in sub-plan order: {1, 2} with {2, 3}
            // gives {1, 2, 3}.
            const absl::flat_hash_set<uint64_t> before(list.begin(), list.end());
            for (uint64_t id : sub)
              if (!before.contains(id)) list.push_back(id);
          } else {
            const absl::flat_hash_set<uint64_t> set(sub.begin(), sub.end());
            constexpr bool keep_members = std::is_same_v<T, Step::Intersect>;
            // One comparison serves both kinds: for {1, 2, 3} and a sub-plan giving {2}, Intersect
            // keeps {2} and Subtract keeps {1, 3}.
            filter(list, [&](uint64_t id) { return set.contains(id) == keep_members; });
          }
        }
      },
      step.v);
}

}  // namespace morvane::query
