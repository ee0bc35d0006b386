// An owned, heap-held operand with value semantics, and the tree walks that
// expression types built from such operands share.
//
// Expression trees (score expressions, graph-side arithmetic) can be as deep
// as the text that produced them is long: "1+1+1+..." parses into a
// left-deep chain. Copying, comparing and destroying such a tree therefore
// never recurse; they keep their pending nodes on an explicit stack.
//
// A node type T used with these walks provides
//   std::array<Box<T>*, 2> operands();   // its boxed operands, nullptr when fewer
//   static T shallow_copy(const T&);     // leaf copied whole; an inner node
//                                        //   with fresh default operands
//   static bool same_node(const T&, const T&);  // same variant and equal
//                                                //   leaf payload
#pragma once

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace morvane::query {

template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit on purpose
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

  // Gives up the operand (the box is empty afterwards); the tree walks use it
  // to take a tree apart without recursion.
  std::unique_ptr<T> take() { return std::move(p_); }

  bool operator==(const Box& o) const {
    if (!p_ || !o.p_) return p_ == o.p_;
    return *p_ == *o.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

namespace tree {

// Detaches every operand below `root` and frees them one by one, so that the
// destructor of each freed node finds no operands left.
template <typename T>
void destroy_operands(T& root) {
  std::vector<std::unique_ptr<T>> pending;
  auto detach = [&](T& n) {
    for (Box<T>* b : n.operands()) {
      if (b != nullptr && b->get() != nullptr) pending.push_back(b->take());
    }
  };
  detach(root);
  while (!pending.empty()) {
    std::unique_ptr<T> n = std::move(pending.back());
    pending.pop_back();
    detach(*n);
  }
}

template <typename T>
bool has_operands(const T& n) {
  for (Box<T>* b : const_cast<T&>(n).operands()) {
    if (b != nullptr && b->get() != nullptr) return true;
  }
  return false;
}

template <typename T>
T clone(const T& root) {
  T out = T::shallow_copy(root);
  std::vector<std::pair<const T*, T*>> pending{{&root, &out}};
  while (!pending.empty()) {
    auto [src, dst] = pending.back();
    pending.pop_back();
    auto s = const_cast<T*>(src)->operands();
    auto d = dst->operands();
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == nullptr || s[i]->get() == nullptr) continue;
      **d[i] = T::shallow_copy(**s[i]);
      pending.emplace_back(s[i]->get(), d[i]->get());
    }
  }
  return out;
}

template <typename T>
bool equal(const T& a, const T& b) {
  std::vector<std::pair<const T*, const T*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (!T::same_node(*x, *y)) return false;
    auto xs = const_cast<T*>(x)->operands();
    auto ys = const_cast<T*>(y)->operands();
    for (size_t i = 0; i < xs.size(); ++i) {
      const T* l = xs[i] ? xs[i]->get() : nullptr;
      const T* r = ys[i] ? ys[i]->get() : nullptr;
      if (l == nullptr || r == nullptr) {
        if (l != r) return false;
        continue;
      }
      pending.emplace_back(l, r);
    }
  }
  return true;
}

}  // namespace tree
}  // namespace morvane::query
