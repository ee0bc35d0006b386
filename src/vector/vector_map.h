// A plain map from node id to an owned vector, readable by the vector indexes
// like a vector store. Used when a graph is built over a subset of nodes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "vector/access.h"

namespace morvane::vector {

class VectorMap final : public access::VectorAccess, public hnsw::IterableVectors {
 public:
  void put(uint64_t id, std::vector<float> v) {
    map_[id] = std::move(v);
    journal_.changed(id);
  }
  bool erase(uint64_t id) {
    journal_.changed(id);
    return map_.erase(id) > 0;
  }
  size_t size() const { return map_.size(); }
  void reserve(size_t n) { map_.reserve(n); }

  std::optional<std::span<const float>> get(uint64_t id, std::vector<float>& /*scratch*/) const override {
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return std::span<const float>(it->second);
  }

  uint64_t content_stamp() const override { return journal_.stamp(); }
  bool changed_since(uint64_t since, std::vector<uint64_t>& ids) const override {
    return journal_.changed_since(since, ids);
  }

  void iter_vectors(const std::function<void(uint64_t, std::span<const float>)>& fn) const override {
    for (const auto& [id, v] : map_) fn(id, v);
  }

 private:
  absl::flat_hash_map<uint64_t, std::vector<float>> map_;
  access::ChangeJournal journal_;
};

}  // namespace morvane::vector
