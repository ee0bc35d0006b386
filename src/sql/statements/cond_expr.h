// Parsed conditions of WHERE and HAVING clauses, and their lowering to plan
// steps. A list of conditions means AND: each lowers to one step, and the
// steps filter one after another in list order.
//
// The grammar bounds nesting (NOT and parentheses) at 256 levels, so the
// recursive walks here stay shallow.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "query/plan/box.h"
#include "query/plan/step.h"
#include "sql/statements/cond_op.h"

namespace morvane::sql {

struct CondExpr {
  struct Compare {
    std::string field;
    CondOp op = CondOp::Eq;
    json::Value value;
    bool operator==(const Compare&) const = default;
  };
  struct Between {
    std::string field;
    json::Value low, high;  // each a number or a string
    bool operator==(const Between&) const = default;
  };
  struct In {
    std::string field;
    std::vector<json::Value> values;
    bool operator==(const In&) const = default;
  };
  struct Like {
    std::string field, pattern;
    bool case_insensitive = false;
    bool operator==(const Like&) const = default;
  };
  // StDWithin, StContainsPoint, StWithin, StContains, StIntersects test the
  // geometry in `field`, the top-level member the statement names; without
  // one (a plan written before fields were kept), the node's geometry as
  // the spatial grid summarises it (geo::find_geometry).
  struct StDWithin {
    double lat = 0.0, lon = 0.0, km = 0.0;
    std::optional<std::string> field;
    bool operator==(const StDWithin&) const = default;
  };
  struct StContainsPoint {
    double lat = 0.0, lon = 0.0;
    std::optional<std::string> field;
    bool operator==(const StContainsPoint&) const = default;
  };
  // StWithin, StContains, StIntersects: polygon vertices as [lat, lon].
  template <int Tag>
  struct Polygon {
    std::vector<std::array<double, 2>> polygon;
    std::optional<std::string> field;
    bool operator==(const Polygon&) const = default;
  };
  using StWithin = Polygon<6>;
  using StContains = Polygon<7>;
  using StIntersects = Polygon<8>;
  struct StDistance {
    std::string field;
    double lat = 0.0, lon = 0.0, max_km = 0.0;
    bool operator==(const StDistance&) const = default;
  };
  struct StLength {
    std::string field;
    double min_km = 0.0;
    bool operator==(const StLength&) const = default;
  };
  struct StArea {
    std::string field;
    double min_km2 = 0.0;
    bool operator==(const StArea&) const = default;
  };
  // BM25(field, 'query') before its threshold is read; never lowered.
  struct Bm25Func {
    std::string field, query;
    bool operator==(const Bm25Func&) const = default;
  };
  struct Bm25 {
    std::string field, query;
    double threshold = 0.0;
    bool operator==(const Bm25&) const = default;
  };
  struct VectorNear {
    std::string field;
    std::vector<float> query;
    uint64_t k = 0;
    bool operator==(const VectorNear&) const = default;
  };
  struct IsNull {
    std::string field;
    bool negated = false;  // IS NOT NULL
    bool operator==(const IsNull&) const = default;
  };
  struct ArrayContains {
    std::string field;
    std::vector<json::Value> values;
    bool operator==(const ArrayContains&) const = default;
  };
  struct Not {
    query::Box<CondExpr> inner;
    bool operator==(const Not&) const = default;
  };
  // Holds when every condition of some group holds.
  struct Or {
    std::vector<std::vector<CondExpr>> groups;
    bool operator==(const Or&) const = default;
  };
  struct Search {
    std::string query;
    bool operator==(const Search&) const = default;
  };

  using Variant = std::variant<Compare, Between, In, Like, StDWithin, StContainsPoint, StWithin, StContains,
                               StIntersects, StDistance, StLength, StArea, Bm25Func, Bm25, VectorNear, IsNull,
                               ArrayContains, Not, Or, Search>;
  Variant v;

  CondExpr() : v(Compare{}) {}
  // A Box of this type is ruled out first: testing the variant against it would
  // come back here through Box's converting constructor, a cycle clang refuses.
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, CondExpr> &&
             !std::is_same_v<std::remove_cvref_t<T>, query::Box<CondExpr>> && std::is_constructible_v<Variant, T &&>)
  CondExpr(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT: implicit on purpose

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  bool operator==(const CondExpr& o) const { return v == o.v; }

  // The conditions answered from an index over all nodes (spatial,
  // VECTOR_NEAR, SEARCH, BM25). The filter that evaluates a condition per
  // node cannot answer them, so they may not stand inside OR or NOT.
  bool index_served() const;
};

// Lowers one condition to its step. The grammar never hands over a Bm25Func;
// one given anyway lowers to a filter that no node passes (an empty OR).
query::Step compile_cond(CondExpr cond);

// Moves a VECTOR_NEAR condition of an AND list behind every other one, so
// that it keeps the k nearest of the rows that pass them all, wherever it
// was written. Refuses a second VECTOR_NEAR (InvalidValue): each would
// have to keep the nearest of the rows the other keeps.
void put_vector_near_last(std::vector<CondExpr>& conds);

// `_key = '…'` with a string: the condition a key lookup answers.
bool is_key_equality(const CondExpr& c);

// The id of the slug "<collection>/<key>", which a key lookup reads.
uint64_t key_slug_id(std::string_view collection, std::string_view key);

// The source of a scan of `collection` under the ANDed `conds`. With a
// `_key = '…'` string equality among them, the node of that slug is looked
// up and the collection's filter follows; the conditions, all of them kept
// after the source, then filter it as they would on a scan (and the
// executor scans the members after all when some of them live under slugs
// outside the collection). Otherwise the Collection step.
void push_collection_source(std::vector<query::Step>& steps, std::string_view collection,
                            const std::vector<CondExpr>& conds);

// field op value as a Compare; an ordering comparison (>, <, >=, <=) with a
// value that is not a number is refused with InvalidValue naming the field,
// since no bound could stand for it.
CondExpr make_compare(std::string field, CondOp op, json::Value value);

}  // namespace morvane::sql
