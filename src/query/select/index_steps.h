// The plan steps that select nodes through an index of their own: the
// spatial predicates (grid), VECTOR_NEAR (vector store, HNSW graph), SEARCH
// (search index) and BM25 thresholds (BM25 index).
#pragma once

#include <cstdint>
#include <vector>

#include "query/plan/step.h"

namespace morvane {
class CoreDB;
}

namespace morvane::query {

// True when `step` is one of these steps.
bool is_index_step(const Step& step);

// Applies the step to `list`. With `seed` (no source has filled the list
// yet) an empty list is filled from the step's index, the grid or every
// node; otherwise an empty list is an answer and stays empty. Never fails:
// a missing index, store, vector, geometry or payload drops nodes.
void run_index_step(const CoreDB& db, const Step& step, std::vector<uint64_t>& list, bool seed);

}  // namespace morvane::query
