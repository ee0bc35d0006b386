// Running a plain SELECT plan: the step interpreter, value order and
// comparison, predicate tests on payloads, and the builder of result rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/json.h"
#include "core/read_view.h"
#include "query/hit.h"
#include "query/plan/step.h"
#include "query/plan/field_expr.h"
#include "query/set.h"

namespace morvane {
class CoreDB;
}

namespace morvane::query {

// The node ids a plan selects, in the order rows are built from them.
// Never fails: missing nodes, payloads or edges make nodes drop out.
std::vector<uint64_t> execute(const core::ReadView& db, std::span<const Step> steps);
// The same, on the road chosen for the plan (choose_plain).
struct PlainChoice;
std::vector<uint64_t> execute(const core::ReadView& db, std::span<const Step> steps, const PlainChoice& choice);

// How many ids the steps in `rest` need from the step before them: the
// count of the first LIMIT plus the OFFSETs met on the way over GROUP BY,
// HAVING, OFFSET and select-list steps; none when any other step (DISTINCT
// included) or the end of the plan comes first.
std::optional<size_t> push_down_limit(std::span<const Step> rest);

// Why a plan cannot run as written, or none: an aggregate outside the
// select list and HAVING, or a HAVING name that a group's row has no value
// for. The SQL layer refuses such a statement as it parses it (EXPLAIN
// included); check_runnable refuses it with QueryRefused ("invalid value: " and
// the reason) before any step runs.
std::optional<std::string> plan_refusal(std::span<const Step> steps);
void check_runnable(std::span<const Step> steps);
// Throws QueryRefused when a query vector of the plan (VECTOR_NEAR, an ORDER BY
// distance, a vector score) is not as long as the stored vectors of its
// field; a field without vectors, or with vectors of several lengths,
// takes any.
void check_vector_dimensions(const core::ReadView& db, std::span<const Step> steps);
// Throws QueryRefused when the plan ranks or filters by text through an index
// that does not exist: BM25 of a field without a bm25 index, SEARCH or
// SEARCH_SCORE over a collection without a search index. Without one the
// condition could only keep nothing and the score only be 0.
void check_text_indexes(const core::ReadView& db, std::span<const Step> steps);
// The two checks above: what the catalog decides of a runnable plan.
void check_against_catalog(const core::ReadView& db, std::span<const Step> steps);
// Every check above: what a run of the plan refuses before its first row,
// and EXPLAIN refuses alike.
void check_plan(const core::ReadView& db, std::span<const Step> steps);

// The field a condition step tests (a field filter, LIKE, IS NULL); an
// empty one for any other step.
const CondField& cond_field(const Step& step);
// A predicate step against the stored payload of node `id`.
bool eval_cond(const core::ReadView& db, uint64_t id, const Step& step);
// A predicate step against a row already in memory.
bool eval_step_on_payload(const Step& step, const json::Value& row);

}  // namespace morvane::query
