// Sorting the short runs a bucket pass leaves.
#pragma once

namespace morvane {

// Sorts [first, last) by `less`, equal items kept in their order. Meant for
// a few dozen items: it allocates nothing, unlike a stable sort.
template <typename T, typename Less>
void insertion_sort(T* first, T* last, Less&& less) {
  if (last - first < 2) return;
  for (T* i = first + 1; i < last; ++i) {
    const T v = *i;
    T* j = i;
    for (; j > first && less(v, *(j - 1)); --j) *j = *(j - 1);
    *j = v;
  }
}

}  // namespace morvane
