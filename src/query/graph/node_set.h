// NodeIdSet: the nodes a walk has met.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace morvane::query {

// A set of node ids for walks that insert once per edge they follow, where a
// general hash set's insert costs more than the walk's own step: open
// addressing over a power-of-two table of the ids themselves, at most half
// full, the slot taken from the top bits of the id times an odd constant.
// Slot value 0 means empty, so id 0 is kept aside.
class NodeIdSet {
 public:
  // Room for n ids in all without growing.
  void reserve(size_t n) {
    if (n * 2 > slots_.size()) rehash(std::bit_ceil(std::max<size_t>(16, n * 2)));
  }
  // Whether the id was not in the set yet.
  bool insert(uint64_t id) {
    if (id == 0) return !std::exchange(zero_, true);
    if ((size_ + 1) * 2 > slots_.size()) rehash(std::max<size_t>(16, slots_.size() * 2));
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot(id);; i = (i + 1) & mask) {
      if (slots_[i] == id) return false;
      if (slots_[i] == 0) {
        slots_[i] = id;
        ++size_;
        return true;
      }
    }
  }
  size_t size() const { return size_ + (zero_ ? 1 : 0); }
  void clear() {
    std::fill(slots_.begin(), slots_.end(), uint64_t{0});
    size_ = 0;
    zero_ = false;
  }

 private:
  size_t slot(uint64_t id) const { return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_); }
  void rehash(size_t n) {
    std::vector<uint64_t> old(n, 0);
    old.swap(slots_);
    shift_ = static_cast<unsigned>(64 - std::countr_zero(n));
    const size_t mask = n - 1;
    for (uint64_t id : old) {
      if (id == 0) continue;
      size_t i = slot(id);
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = id;
    }
  }

  std::vector<uint64_t> slots_;
  unsigned shift_ = 64;
  size_t size_ = 0;
  bool zero_ = false;
};

}  // namespace morvane::query
