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
// Slot value 0 means empty, so id 0 is kept aside. The slots in use are
// listed, so that emptying the set costs what it holds, not its table.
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
        used_[size_++] = i;
        return true;
      }
    }
  }
  size_t size() const { return size_ + (zero_ ? 1 : 0); }
  void clear() {
    for (size_t k = 0; k < size_; ++k) slots_[used_[k]] = 0;
    size_ = 0;
    zero_ = false;
  }
  // Empties the set, keeping its table for the next use unless it has more
  // than `keep` slots.
  void reset(size_t keep) {
    if (slots_.size() > keep) {
      std::vector<uint64_t>().swap(slots_);
      std::vector<size_t>().swap(used_);
      shift_ = 64;
      size_ = 0;
      zero_ = false;
      return;
    }
    clear();
  }

 private:
  size_t slot(uint64_t id) const { return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_); }
  void rehash(size_t n) {
    std::vector<uint64_t> old(n, 0);
    old.swap(slots_);
    std::vector<size_t> old_used(n / 2);
    old_used.swap(used_);
    shift_ = static_cast<unsigned>(64 - std::countr_zero(n));
    const size_t mask = n - 1;
    for (size_t k = 0; k < size_; ++k) {
      const uint64_t id = old[old_used[k]];
      size_t i = slot(id);
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = id;
      used_[k] = i;
    }
  }

  std::vector<uint64_t> slots_;
  // used_[k] for k < size_: the slots holding ids.
  std::vector<size_t> used_;
  unsigned shift_ = 64;
  size_t size_ = 0;
  bool zero_ = false;
};

}  // namespace morvane::query
