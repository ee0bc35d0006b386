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
//
// A table kept from a larger use is used only as far as the set needs:
// emptied, the set starts again on the first slots, so that a small set
// stays in a few cache lines wherever the table grew before.
class NodeIdSet {
 public:
  // Room for n ids in all without growing.
  void reserve(size_t n) {
    if (n * 2 > cap_) grow(std::bit_ceil(std::max<size_t>(kMinSlots, n * 2)));
  }
  // Whether the id was not in the set yet.
  bool insert(uint64_t id) {
    if (id == 0) return !std::exchange(zero_, true);
    if ((size_ + 1) * 2 > cap_) grow(std::max<size_t>(kMinSlots, cap_ * 2));
    const size_t mask = cap_ - 1;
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
    use(std::min(cap_, kMinSlots));
  }
  // Empties the set, keeping its table for the next use unless it has more
  // than `keep` slots.
  void reset(size_t keep) {
    if (slots_.size() > keep) {
      std::vector<uint64_t>().swap(slots_);
      std::vector<size_t>().swap(used_);
      use(0);
      size_ = 0;
      zero_ = false;
      return;
    }
    clear();
  }

 private:
  static constexpr size_t kMinSlots = 16;

  size_t slot(uint64_t id) const { return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_); }
  // Uses the first n slots (a power of two, or 0).
  void use(size_t n) {
    cap_ = n;
    shift_ = n == 0 ? 64 : static_cast<unsigned>(64 - std::countr_zero(n));
  }
  // Spreads the ids over the first n slots, in the table when it has them.
  void grow(size_t n) {
    std::vector<uint64_t> table;
    std::vector<size_t> listed;
    if (n > slots_.size()) {
      table.assign(n, 0);
      listed.resize(n / 2);
    }
    // The ids, in the order they came, take the place of their slots in
    // used_ while they move.
    for (size_t k = 0; k < size_; ++k) used_[k] = slots_[used_[k]];
    if (table.empty()) {
      std::fill_n(slots_.begin(), cap_, 0);
    } else {
      std::copy_n(used_.begin(), size_, listed.begin());
      slots_.swap(table);
      used_.swap(listed);
    }
    use(n);
    const size_t mask = n - 1;
    for (size_t k = 0; k < size_; ++k) {
      const uint64_t id = used_[k];
      size_t i = slot(id);
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = id;
      used_[k] = i;
    }
  }

  std::vector<uint64_t> slots_;
  // used_[k] for k < size_: the slots holding ids.
  std::vector<size_t> used_;
  // The slots in use, from the first: a power of two (0 before any).
  size_t cap_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;
  bool zero_ = false;
};

}  // namespace morvane::query
