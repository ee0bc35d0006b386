// The two read interfaces through which vector indexes see a field's vectors,
// whether they live in a vector store (memory or file) or in a plain map.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace morvane::vector::access {

// Random access to the vector of one node.
class VectorAccess {
 public:
  virtual ~VectorAccess() = default;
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
