// Test and benchmark data: points scattered around random centres, as
// embeddings tend to be. Deterministic for a given seed.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace morvane::testing {

inline std::vector<std::vector<float>> clustered(size_t count, size_t dim, size_t clusters, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres)
    for (auto& x : c) x = g(rng);
  std::vector<std::vector<float>> out(count, std::vector<float>(dim));
  std::uniform_int_distribution<size_t> pick(0, clusters - 1);
  for (auto& v : out) {
    const auto& c = centres[pick(rng)];
    for (size_t i = 0; i < dim; ++i) v[i] = c[i] + 0.35f * g(rng);
  }
  return out;
}

}  // namespace morvane::testing
