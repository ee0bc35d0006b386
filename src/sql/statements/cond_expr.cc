/*
 * Turns parsed conditions into plan steps and chooses the step a collection scan starts from.
 * compile_cond dispatches on the condition's variant through Lower, which moves the texts and
 * lists into the step; NOT and OR come back to compile_cond for their inner conditions.
 * put_vector_near_last reorders the parsed list, and push_collection_source reads values out of
 * it, so both need the conditions before they are moved into compile_cond.
 */
#include "sql/statements/cond_expr.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/seahash.h"
#include "common/variant_index.h"
#include "sql/lexer/sql_error.h"

namespace morvane::sql {

// Looks at the outermost alternative alone: a Not or Or gives false even when it holds a spatial
// condition, so a condition has to be asked before it is wrapped.
bool CondExpr::index_served() const {
  return holds_any_of<StDWithin, StContainsPoint, StWithin, StContains, StIntersects, StDistance, StLength, StArea,
                      Bm25Func, Bm25, VectorNear, Search>(v);
}

namespace {

// Overloads take a mutable reference so they can move members out, which leaves the visited
// condition hollow. There is no catch-all: a new alternative in CondExpr::Variant does not compile
// until it gets an overload here.
struct Lower {
  query::Step operator()(CondExpr::Compare& c) const {
    using S = query::Step;
    switch (c.op) {
      case CondOp::Eq:
        return S::WhereEq{std::move(c.field), std::move(c.value)};
      case CondOp::Neq:
        return S::WhereNeq{std::move(c.field), std::move(c.value)};
      case CondOp::Gt:
        return S::WhereGt{std::move(c.field), std::move(c.value)};
      case CondOp::Lt:
        return S::WhereLt{std::move(c.field), std::move(c.value)};
      case CondOp::Gte:
        return S::WhereGte{std::move(c.field), std::move(c.value)};
      case CondOp::Lte:
        return S::WhereLte{std::move(c.field), std::move(c.value)};
    }
    // Reached only by a CondOp value outside the six enumerators, which is then treated as
    // equality.
    return S::WhereEq{std::move(c.field), std::move(c.value)};
  }
  query::Step operator()(CondExpr::Between& c) const {
    return query::Step::WhereBetween{std::move(c.field), std::move(c.low), std::move(c.high)};
  }
  query::Step operator()(CondExpr::In& c) const {
    return query::Step::WhereIn{std::move(c.field), std::move(c.values)};
  }
  query::Step operator()(CondExpr::Like& c) const {
    return query::Step::Like{std::move(c.field), std::move(c.pattern), c.case_insensitive};
  }
  query::Step operator()(CondExpr::StDWithin& c) const {
    return query::Step::StDWithin{c.lat, c.lon, c.km, std::move(c.field)};
  }
  query::Step operator()(CondExpr::StContainsPoint& c) const {
    return query::Step::StContainsPoint{c.lat, c.lon, std::move(c.field)};
  }
  query::Step operator()(CondExpr::StWithin& c) const {
    return query::Step::StWithin{std::move(c.polygon), std::move(c.field)};
  }
  query::Step operator()(CondExpr::StContains& c) const {
    return query::Step::StContains{std::move(c.polygon), std::move(c.field)};
  }
  query::Step operator()(CondExpr::StIntersects& c) const {
    return query::Step::StIntersects{std::move(c.polygon), std::move(c.field)};
  }
  query::Step operator()(CondExpr::StDistance& c) const {
    // The field comes first here but last in StDWithin; lat and lon are both doubles, so swapping
    // them would still compile.
    return query::Step::StDistance{std::move(c.field), c.lat, c.lon, c.max_km};
  }
  query::Step operator()(CondExpr::StLength& c) const { return query::Step::StLength{std::move(c.field), c.min_km}; }
  query::Step operator()(CondExpr::StArea& c) const { return query::Step::StArea{std::move(c.field), c.min_km2}; }
  query::Step operator()(CondExpr::Bm25Func&) const { return query::Step::WhereOr{}; }
  query::Step operator()(CondExpr::Bm25& c) const {
    return query::Step::Bm25Filter{std::move(c.field), std::move(c.query), c.threshold};
  }
  query::Step operator()(CondExpr::VectorNear& c) const {
    return query::Step::VectorNear{std::move(c.field), std::move(c.query), c.k};
  }
  query::Step operator()(CondExpr::IsNull& c) const { return query::Step::WhereIsNull{std::move(c.field), c.negated}; }
  query::Step operator()(CondExpr::ArrayContains& c) const {
    return query::Step::ArrayContains{std::move(c.field), std::move(c.values)};
  }
  query::Step operator()(CondExpr::Not& c) const {
    return query::Step::WhereNot{query::Box<query::Step>(compile_cond(std::move(*c.inner)))};
  }
  // (a = 1 AND b = 2) OR c = 3 becomes two groups, [a = 1, b = 2] and [c = 3], with the order kept
  // in both.
  query::Step operator()(CondExpr::Or& c) const {
    query::Step::WhereOr out;
    out.groups.reserve(c.groups.size());
    for (std::vector<CondExpr>& group : c.groups) {
      std::vector<query::Step> steps;
      steps.reserve(group.size());
      for (CondExpr& cond : group) steps.push_back(compile_cond(std::move(cond)));
      out.groups.push_back(std::move(steps));
    }
    return out;
  }
  query::Step operator()(CondExpr::Search& c) const { return query::Step::SearchFilter{std::move(c.query)}; }
};

}  // namespace

// The variant is visited as an lvalue because Lower's overloads bind to non-const references.
query::Step compile_cond(CondExpr cond) { return std::visit(Lower{}, cond.v); }

void put_vector_near_last(std::vector<CondExpr>& conds) {
  // [VECTOR_NEAR, a = 1, b > 2] becomes [a = 1, b > 2, VECTOR_NEAR] with `near` at index 2, a
  // distance of 1 from the end; a second VECTOR_NEAR makes it 2 and throws, with the list already
  // reordered.
  const auto near = std::stable_partition(conds.begin(), conds.end(),
                                          [](const CondExpr& c) { return !c.get_if<CondExpr::VectorNear>(); });
  if (conds.end() - near > 1) {
    throw SqlError::invalid_value(
        "VECTOR_NEAR(...) can be used only once in a WHERE clause; to rank by several vectors, ORDER BY a sum of "
        "VECTOR_COSINE(...) scores with a LIMIT");
  }
}

bool is_key_equality(const CondExpr& c) {
  const auto* cmp = c.get_if<CondExpr::Compare>();
  // The string test lets push_collection_source call as_string on the value; `_key = 5` stays an
  // ordinary filter.
  return cmp && cmp->field == "_key" && cmp->op == CondOp::Eq && cmp->value.is_string();
}

// Must build the slug as complete_row does for INSERT, or lookups miss the stored node: "users"
// and "42" hash as "users/42".
uint64_t key_slug_id(std::string_view collection, std::string_view key) {
  std::string slug;
  slug.reserve(collection.size() + 1 + key.size());
  slug.append(collection).append("/").append(key);
  return seahash(slug);
}

void push_collection_source(std::vector<query::Step>& steps, std::string_view collection,
                            const std::vector<CondExpr>& conds) {
  for (const CondExpr& c : conds) {
    // The first key equality wins. With _key = 'a' AND _key = 'b', 'a' is looked up and the second
    // condition is left to filter it.
    if (!is_key_equality(c)) continue;
    // update_source recognises a one-collection UPDATE by this step at index 0 and the _collection
    // filter at index 1, so the two must stay adjacent and lead the plan.
    steps.emplace_back(query::Step::One{key_slug_id(collection, c.get_if<CondExpr::Compare>()->value.as_string())});
    // The slug names a node, not a member with that key: its payload may
    // place it in another collection, which the scan would not answer.
    steps.emplace_back(query::Step::WhereEq{"_collection", json::Value(std::string(collection))});
    return;
  }
  steps.emplace_back(query::Step::Collection{seahash(collection)});
}

}  // namespace morvane::sql
