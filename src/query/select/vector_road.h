// The HNSW road of a plain SELECT: a k-nearest-neighbour request that a
// field's graph answers instead of an exact scan of the candidates.
//
// A plan qualifies when its source (a collection, or every node) is
// followed only by filters and then by the request: VECTOR_NEAR(field, q,
// k), or ORDER BY field <=> q with a LIMIT (and OFFSET), since the graph
// measures cosine distance. The field must have a graph that holds the
// source's vectors: the collection's table declares the index, or, for
// every node, the graph holds all of the field's vectors. The answer is the
// one the exact scan gives, up to the graph's approximation: the k nearest
// candidates that are members of the source and pass the filters. The graph
// is searched with a breadth of max(ef_search, k); the candidates it gives
// are tested against the source and the filters, and the breadth widens
// until k pass. When the graph runs out of candidates, or a breadth near a
// scan of the field is needed, the exact road answers instead, so nodes the
// graph cannot reach (or, for ORDER BY, nodes without a vector, which come
// last) are never lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "core/read_view.h"
#include "query/plan/step.h"

namespace morvane::query {

struct VectorRoad {
  size_t source = 0;  // position of the Collection or All step
  size_t knn = 0;     // position of the VectorNear or SortByVector step
  std::optional<uint64_t> collection;  // none: every node
  std::string_view field;
  std::span<const float> query;
  size_t k = 0;          // nearest candidates wanted
  size_t ef_search = 0;  // the first search breadth, at least k
};

// The road of the request that the source step at `source` starts, when the
// graph serves it. A filter that a B-tree index narrows to a few candidates
// leaves the request to the exact scan of those.
std::optional<VectorRoad> vector_index_road(const core::ReadView& db, std::span<const Step> steps, size_t source);

// Filters the candidates the graph gave as the plan's filters between the
// source and the request would (in their order); the executor supplies it.
using RoadFilter = absl::FunctionRef<void(std::vector<uint64_t>& ids)>;

// The k nearest ids that pass, nearest first; none when the exact road must
// answer.
std::optional<std::vector<uint64_t>> run_vector_road(const core::ReadView& db, std::span<const Step> steps,
                                                     const VectorRoad& road, RoadFilter filter);

}  // namespace morvane::query
