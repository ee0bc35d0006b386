// EXPLAIN: how a plain SELECT's plan would run, one row per step, nothing
// run: the plan plan_select makes for it, as a run would take it.
#pragma once

#include <span>
#include <vector>

#include "common/json.h"
#include "core/read_view.h"
#include "query/hit.h"
#include "query/plan/step.h"

namespace morvane::query {

// The plan rows: {"detail", "index", "seq", "step"}. "index" names the index
// the step's road goes through: "btree" or "hash" (a field filter, a one-key
// sort, a DISTINCT), "gin" or "gist" (LIKE, ILIKE), "spatial" (the grid),
// "bm25", "search", "hnsw"; it is absent when the step reads payloads.
// Nested steps are counted by their parent's row, not described.
std::vector<Hit> explain_steps(const core::ReadView& db, std::span<const Step> steps);

}  // namespace morvane::query
