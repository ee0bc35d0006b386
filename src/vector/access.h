// The two read interfaces through which vector indexes see a field's vectors,
// whether they live in a vector store (memory or file) or in a plain map.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace morvane::vector::access {

// Names one state of a source's vectors. Values come from one counter for
// the whole process, so two reads that see the same value saw the same
// vectors in the same source; a source takes a new value at every change.
// A copy holds the same vectors and keeps the value; a moved-from source
// takes a new one, since it no longer holds them.
class ContentStamp {
 public:
  ContentStamp() : v_(next()) {}
  ContentStamp(const ContentStamp&) = default;
  ContentStamp& operator=(const ContentStamp&) = default;
  ContentStamp(ContentStamp&& o) noexcept : v_(o.v_) { o.renew(); }
  ContentStamp& operator=(ContentStamp&& o) noexcept {
    v_ = o.v_;
    o.renew();
    return *this;
  }
  void renew() { v_ = next(); }
  uint64_t value() const { return v_; }

 private:
  static uint64_t next() {
    static std::atomic<uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t v_;
};

// Random access to the vector of one node.
class VectorAccess {
 public:
  virtual ~VectorAccess() = default;
  // A ContentStamp value of the source's present vectors, or 0 when the
  // source does not keep one (then readers must assume any change between
  // two calls). Readers may keep what they read while the value holds.
  virtual uint64_t content_stamp() const { return 0; }
  // The node's vector, or none. The span points into the store's own memory
  // or into `scratch` (which the store may fill); it stays valid until the
  // store changes or `scratch` is reused.
  virtual std::optional<std::span<const float>> get(uint64_t id, std::vector<float>& scratch) const = 0;
};

}  // namespace morvane::vector::access

namespace morvane::vector::hnsw {

// A walk over every (node id, vector) pair of a field.
class IterableVectors {
 public:
  virtual ~IterableVectors() = default;
  virtual void iter_vectors(const std::function<void(uint64_t, std::span<const float>)>& fn) const = 0;
};

}  // namespace morvane::vector::hnsw
