// Helpers for the engine's absl hash tables.
#pragma once

#include <cstddef>

namespace morvane {

// Gives back the room of a table that holds far fewer elements than it has
// slots. rehash(0) rebuilds a table even when it is already as small as its
// contents allow, which after a compaction of a million nodes cost a third of
// a second for nothing: only a table that would shrink is rebuilt. The
// capacity it would shrink to is the table's own rule: room for the elements
// at a load of 7/8, rounded up to a power of two less one.
template <typename Map>
void shrink_table(Map& m) {
  const size_t size = m.size();
  size_t fit = 0;
  if (size > 0) {
    const size_t need = size + (size - 1) / 7;
    fit = 1;
    while (fit < need) fit = fit * 2 + 1;
  }
  if (m.bucket_count() > fit) m.rehash(0);
}

}  // namespace morvane
