// The cross product of several lists, in nested-loop order: the first list
// varies slowest and each list keeps its own order.
#pragma once

#include <cstddef>
#include <vector>

#include "common/interrupt.h"

namespace morvane::query {

// Calls visit(at) for every combination, `at` holding one index per list,
// last list fastest, until visit returns false. Nothing is visited when a
// list is empty; one empty combination when there is no list.
template <typename List, typename Visit>
void for_each_combination(const std::vector<List>& lists, Visit visit) {
  for (const List& l : lists)
    if (l.empty()) return;
  std::vector<size_t> at(lists.size(), 0);
  InterruptPoll poll;
  for (;;) {
    poll.step();
    if (!visit(static_cast<const std::vector<size_t>&>(at))) return;
    size_t k = lists.size();
    while (k-- > 0) {
      if (++at[k] < lists[k].size()) break;
      at[k] = 0;
    }
    if (k == static_cast<size_t>(-1)) return;
  }
}

}  // namespace morvane::query
