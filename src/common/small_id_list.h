// SmallIdList: a list of 64-bit ids that holds a single id in place.
//
// Most keys of an index over a field of distinct values (a score, a time, a
// name) list one node: as a vector each such key costs a heap block of its
// own, and a walk over the keys waits on memory once per key to reach it.
// This list keeps one id inside itself and moves to a heap block at the
// second; it is 16 bytes against the vector's 24, and offers the part of the
// vector's interface the indexes use (contiguous ids, pointers as
// iterators).
//
// Pointers into the list, like its iterators, stay valid only while the list
// neither grows nor moves: a list of one id moves its id along with itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace morvane {

class SmallIdList {
 public:
  using value_type = uint64_t;
  using size_type = size_t;
  using iterator = uint64_t*;
  using const_iterator = const uint64_t*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using reference = uint64_t&;
  using const_reference = const uint64_t&;

  SmallIdList() noexcept : one_(0) {}
  SmallIdList(std::initializer_list<uint64_t> ids) : SmallIdList() { assign(ids.begin(), ids.end()); }
  SmallIdList(const std::vector<uint64_t>& ids) : SmallIdList() { assign(ids.data(), ids.data() + ids.size()); }
  template <typename It>
  SmallIdList(It first, It last) : SmallIdList() {
    for (; first != last; ++first) push_back(*first);
  }
  SmallIdList(const SmallIdList& o) : SmallIdList() { assign(o.begin(), o.end()); }
  SmallIdList(SmallIdList&& o) noexcept : one_(o.one_), size_(o.size_), cap_(o.cap_) { o.reset(); }
  SmallIdList& operator=(const SmallIdList& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  SmallIdList& operator=(SmallIdList&& o) noexcept {
    if (this != &o) {
      release();
      one_ = o.one_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.reset();
    }
    return *this;
  }
  ~SmallIdList() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_ ? cap_ : 1; }
  uint64_t* data() { return cap_ ? heap_ : &one_; }
  const uint64_t* data() const { return cap_ ? heap_ : &one_; }
  // Whether the ids lie in a heap block (two or more were ever held).
  bool on_heap() const { return cap_ != 0; }

  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  uint64_t& operator[](size_t i) { return data()[i]; }
  uint64_t operator[](size_t i) const { return data()[i]; }
  uint64_t& front() { return data()[0]; }
  uint64_t front() const { return data()[0]; }
  uint64_t& back() { return data()[size_ - 1]; }
  uint64_t back() const { return data()[size_ - 1]; }

  void reserve(size_t n) {
    if (n > capacity()) grow_to(n);
  }
  void push_back(uint64_t id) {
    if (size_ == capacity()) grow_to(size_ < 2 ? 4 : 2 * size_);
    data()[size_++] = id;
  }
  void emplace_back(uint64_t id) { push_back(id); }
  void pop_back() { --size_; }
  void clear() { size_ = 0; }
  void resize(size_t n, uint64_t fill = 0) {
    reserve(n);
    if (n > size_) std::fill(data() + size_, data() + n, fill);
    size_ = static_cast<uint32_t>(n);
  }

  // Inserts [first, last) before `pos`; the range must not lie in this list.
  template <typename It>
  iterator insert(const_iterator pos, It first, It last) {
    const size_t at = pos - begin();
    const size_t n = static_cast<size_t>(std::distance(first, last));
    if (n == 0) return begin() + at;
    reserve_for(size_ + n);
    uint64_t* d = data();
    std::memmove(d + at + n, d + at, (size_ - at) * sizeof(uint64_t));
    std::copy(first, last, d + at);
    size_ += static_cast<uint32_t>(n);
    return d + at;
  }
  iterator insert(const_iterator pos, uint64_t id) { return insert(pos, &id, &id + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    uint64_t* d = data();
    const size_t at = first - d, n = last - first;
    std::memmove(d + at, d + at + n, (size_ - at - n) * sizeof(uint64_t));
    size_ -= static_cast<uint32_t>(n);
    return d + at;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }

  template <typename It>
  void assign(It first, It last) {
    clear();
    insert(end(), first, last);
  }
  void swap(SmallIdList& o) noexcept {
    std::swap(one_, o.one_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }
  // Gives a heap block back when the ids fit in place or in a smaller one.
  void shrink_to_fit() {
    if (!cap_ || cap_ == size_) return;
    SmallIdList copy(*this);
    swap(copy);
  }

  std::vector<uint64_t> to_vector() const { return std::vector<uint64_t>(begin(), end()); }
  friend bool operator==(const SmallIdList& a, const SmallIdList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SmallIdList& a, const std::vector<uint64_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static constexpr size_t kMaxSize = std::numeric_limits<uint32_t>::max();
  void reserve_for(size_t n) {
    if (n > capacity()) grow_to(std::max(n, size_ < 2 ? size_t{4} : 2 * size_t{size_}));
  }
  void grow_to(size_t n) {
    if (n > kMaxSize) {
      if (size_ >= kMaxSize) throw std::length_error("an id list holds at most 2^32 - 1 ids");
      n = kMaxSize;
    }
    auto* block = static_cast<uint64_t*>(::operator new(n * sizeof(uint64_t)));
    std::memcpy(block, data(), size_ * sizeof(uint64_t));
    release();
    heap_ = block;
    cap_ = static_cast<uint32_t>(n);
  }
  void release() noexcept {
    if (cap_) ::operator delete(heap_);
  }
  void reset() noexcept {
    one_ = 0;
    size_ = 0;
    cap_ = 0;
  }
  union {
    uint64_t one_;    // the id, while cap_ is 0
    uint64_t* heap_;  // cap_ ids, while cap_ is not 0
  };
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
};

}  // namespace morvane
