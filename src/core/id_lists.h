// Upkeep of the engine's id lists (collection members, B-tree key lists).
//
// Both keep their ids in member order (the order nodes joined the
// collection), which is the order scans and index seeds answer in, so an id
// leaving a list cannot be swapped out:
// the list must be rewritten behind it. Removing ids one by one from a long
// list would cost a pass over the list for each (a DELETE of a tenth of a
// collection, or rewriting every node, would be quadratic). Long lists
// therefore only note their leaving ids and drop them all in one pass when
// the list is next read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace morvane {

// Lists no longer than this are rewritten at once: a search from the end
// and a short shift cost less than noting the id.
inline constexpr size_t kEagerListRemoval = 32;

// Removes `id` from a list that holds it at most once. The search runs from
// the end, where the nodes written last (and most often rewritten) sit.
template <typename List>
void remove_id(List& ids, uint64_t id) {
  auto it = std::find(ids.rbegin(), ids.rend(), id);
  if (it != ids.rend()) ids.erase(std::next(it).base());
}

// The ids noted to leave one list. A node that leaves and joins again
// before the pass is listed twice meanwhile: its old place and, after it,
// its new one; so the pass drops the earliest occurrences, as many as were
// noted, and the node keeps its new place.
// A B-tree key list also notes here that an id joined it out of member
// order (a rewrite moved a node to the key while it kept its place among
// the members), so that the list is sorted back when it is next read.
class PendingRemovals {
 public:
  void mark_unordered() { unordered_ = true; }
  bool unordered() const { return unordered_; }
  void add(uint64_t id) {
    ++counts_[id];
    ++total_;
  }
  // The number of ids noted (each is one occurrence in the list).
  size_t size() const { return total_; }

  // Drops the noted ids from `ids` in one pass and forgets them.
  template <typename List>
  void apply(List& ids) {
    auto out = ids.begin();
    for (auto in = ids.begin(); in != ids.end(); ++in) {
      if (auto c = counts_.find(*in); c != counts_.end()) {
        if (--c->second == 0) counts_.erase(c);
        continue;
      }
      *out++ = *in;
    }
    ids.erase(out, ids.end());
    counts_.clear();
    total_ = 0;
  }

 private:
  absl::flat_hash_map<uint64_t, uint32_t> counts_;
  size_t total_ = 0;
  bool unordered_ = false;
};

}  // namespace morvane
