// Exact nearest-first scans of a field's stored vectors over a candidate
// list: VECTOR_NEAR without a graph, and ORDER BY field <=> q.
//
// Both give what measuring every candidate and sorting them stably would:
// ties keep the list's order. When the candidates are a fair share of the
// store, the store is walked in its own order (a vector file streams
// through its mapping) and only a vector near enough to enter the best k so
// far is looked up in the list; a short list is instead read vector by
// vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "query/plan/score_expr.h"

namespace morvane::storage::vecstore {
class VectorStore;
}

namespace morvane::query {

// The places in a candidate list that holds each id once and knows where
// without being read (a collection's member list): places[i] becomes the
// place of ids[i], or SIZE_MAX when the list does not hold it.
using ListPlaces = std::function<void(std::span<const uint64_t> ids, std::vector<size_t>& places)>;

// The k candidates nearest to q by cosine distance, nearest first; those
// without a vector drop out and an id listed twice counts once (at its
// first place). With `list_places`, a long list is not read to place the few
// vectors a scan keeps.
std::vector<uint64_t> nearest_candidates(const storage::vecstore::VectorStore& store, std::span<const float> q,
                                         std::span<const uint64_t> list, size_t k, const ListPlaces* list_places = nullptr);

// The list ordered by the metric's distance to q (the dot product largest
// first), ties in list order; candidates without a vector count FLT_MAX and
// a NaN distance comes after every other. With a limit only the first
// `limit` are kept.
void order_by_distance(const storage::vecstore::VectorStore& store, std::span<const float> q, VecMetric metric,
                       std::optional<size_t> limit, std::vector<uint64_t>& list);

}  // namespace morvane::query
