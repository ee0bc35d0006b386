// Upkeep of the engine's id lists (collection members, B-tree key lists).
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace morvane {

// Removes `id` from a list that holds it at most once. The search runs from
// the end, where the nodes written last (and most often rewritten) sit.
inline void remove_id(std::vector<uint64_t>& ids, uint64_t id) {
  auto it = std::find(ids.rbegin(), ids.rend(), id);
  if (it != ids.rend()) ids.erase(std::next(it).base());
}

}  // namespace morvane
