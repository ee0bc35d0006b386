// The step interpreter's handlers of the filter and ordering steps, each
// replacing the candidate list. Internal to the SELECT executor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "query/plan/step.h"

namespace morvane {
class CoreDB;
}

namespace morvane::query {

// What a step handler may read of the running plan besides its own step.
struct StepContext {
  const CoreDB& db;
  std::optional<uint64_t> scope;  // the last Collection that ran
  bool source_ran = false;        // whether a source step has run
  std::span<const Step> rest;     // the steps after this one
};

// Whether a field filter's test holds for the value looked up (null pointer:
// no payload or no such field).
bool test_field_value(const Step& step, const json::Value* value);

// The filters read the candidates from `in` and leave the survivors, in
// order, in `out` (which may be where `in` points).
// WhereEq, WhereNeq, WhereGt, WhereLt, WhereGte, WhereLte, WhereBetween,
// WhereIn, ArrayContains.
void filter_field(const StepContext& cx, const Step& step, std::span<const uint64_t> in,
                  std::vector<uint64_t>& out);
// LIKE and ILIKE.
// The index LIKE and ILIKE on `field` go through: "gin", "gist", or none
// (the candidates' payloads are scanned).
std::optional<std::string_view> like_index(const CoreDB& db, const std::string& field);
void filter_like(const StepContext& cx, const Step::Like& step, std::span<const uint64_t> in,
                 std::vector<uint64_t>& out);
// ORDER BY payload fields.
void sort_fields(const StepContext& cx, const Step::Sort& step, std::vector<uint64_t>& list);
// ORDER BY a score expression, scored with the candidates' own score maps.
void sort_by_expr(const StepContext& cx, const Step::SortByExpr& step, std::vector<uint64_t>& list);
// ORDER BY a vector field's distance to a query vector.
void sort_by_vector(const CoreDB& db, const Step::SortByVector& step, std::vector<uint64_t>& list);

}  // namespace morvane::query
