// Plan steps: the typed operations a plain SELECT, and the row selection of
// UPDATE and DELETE, compile into, and their JSON form.
//
// A plan is an ordered list of steps run over an ordered set of node ids.
// The JSON text is a stored format: a logical UPDATE in the write-ahead log
// carries its plan as text, and the replay must read back exactly the plan
// that was written. Hence
//   - the variants sit in a fixed order and `kNames` is their one name table;
//   - ids and counts are u64 kept exact by the reader (no trip through a
//     double), depths u32;
//   - `serialize_plan` reports whether its text reads back: a number that is
//     not finite is written as null, which no number field accepts, and a
//     plan may nest deeper than the reader's limit of 127 levels (each
//     WhereNot adds one, each WhereOr three). A caller that must replay the
//     text has to log such a plan some other way.
//
// The field of a condition step (a comparison, IN, ARRAY_CONTAINS, LIKE,
// IS NULL) and the items of Select, GroupBy and Sort are decoded when the
// step is made (CondField, ItemField); their JSON form keeps the encoded
// name alone.
//
// Every variant owns its payload; a copy is deep, a move cheap. Nested steps
// (WhereNot, WhereOr, Intersect, Union, Subtract, Having) are copied,
// compared, written and destroyed without recursion.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/variant_index.h"
#include "query/plan/box.h"
#include "query/plan/field_expr.h"
#include "query/plan/score_expr.h"

namespace morvane::query {

struct Step {
  struct One {
    uint64_t id = 0;
    bool operator==(const One&) const = default;
  };
  struct Many {
    std::vector<uint64_t> ids;
    bool operator==(const Many&) const = default;
  };
  struct Collection {
    uint64_t id = 0;
    bool operator==(const Collection&) const = default;
  };
  // All, Leaves, Roots, Distinct carry nothing.
  template <int Tag>
  struct Unit {
    bool operator==(const Unit&) const = default;
  };
  using All = Unit<3>;
  using Leaves = Unit<8>;
  using Roots = Unit<9>;
  using Distinct = Unit<40>;
  // Forward, Backward: the edge type id.
  template <int Tag>
  struct Edge {
    uint64_t type_hash = 0;
    bool operator==(const Edge&) const = default;
  };
  using Forward = Edge<4>;
  using Backward = Edge<5>;
  struct Hops {
    uint32_t max_depth = 0;
    bool operator==(const Hops&) const = default;
  };
  struct HopsTyped {
    uint64_t type_hash = 0;
    uint32_t min_depth = 0;
    uint32_t max_depth = 0;
    bool operator==(const HopsTyped&) const = default;
  };
  // WhereEq, WhereNeq: a field and a JSON value.
  template <int Tag>
  struct FieldValue {
    CondField field;
    json::Value value;
    bool operator==(const FieldValue&) const = default;
  };
  using WhereEq = FieldValue<10>;
  using WhereNeq = FieldValue<11>;
  // WhereGt, WhereLt, WhereGte, WhereLte: a field and a bound, a number or
  // a string (numbers compare by value, strings bytewise; a value of the
  // other kind never passes).
  template <int Tag>
  struct FieldBound {
    CondField field;
    json::Value value;
    bool operator==(const FieldBound&) const = default;
  };
  using WhereGt = FieldBound<12>;
  using WhereLt = FieldBound<13>;
  using WhereGte = FieldBound<14>;
  using WhereLte = FieldBound<15>;
  // Both bounds included; bounds of two kinds select nothing.
  struct WhereBetween {
    CondField field;
    json::Value low, high;
    bool operator==(const WhereBetween&) const = default;
  };
  // WhereIn, ArrayContains: a field and a list of JSON values.
  template <int Tag>
  struct FieldValues {
    CondField field;
    std::vector<json::Value> values;
    bool operator==(const FieldValues&) const = default;
  };
  using WhereIn = FieldValues<17>;
  using ArrayContains = FieldValues<18>;
  struct Like {
    CondField field;
    std::string pattern;
    bool case_insensitive = false;  // ILIKE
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
    std::vector<std::array<double, 2>> vertices;
    std::optional<std::string> field;
    bool operator==(const Polygon&) const = default;
  };
  using StWithin = Polygon<22>;
  using StContains = Polygon<23>;
  using StIntersects = Polygon<24>;
  struct StDistance {
    std::string field;
    double lat = 0.0, lon = 0.0, max_km = 0.0;
    bool operator==(const StDistance&) const = default;
  };
  // StLength (km), StArea (km²): a field and a lower bound.
  template <int Tag>
  struct FieldMeasure {
    std::string field;
    double min = 0.0;
    bool operator==(const FieldMeasure&) const = default;
  };
  using StLength = FieldMeasure<26>;
  using StArea = FieldMeasure<27>;
  struct VectorNear {
    std::string field;
    std::vector<float> query;
    uint64_t k = 0;
    bool operator==(const VectorNear&) const = default;
  };
  struct SearchFilter {
    std::string query;
    bool operator==(const SearchFilter&) const = default;
  };
  struct Bm25Filter {
    std::string field, query;
    double threshold = 0.0;
    bool operator==(const Bm25Filter&) const = default;
  };
  struct ScoreProject {
    std::vector<std::pair<ScoreExpr, std::string>> columns;  // expression, alias
    bool operator==(const ScoreProject&) const = default;
  };
  struct WhereIsNull {
    CondField field;
    bool not_null = false;  // IS NOT NULL
    bool operator==(const WhereIsNull&) const = default;
  };
  struct WhereNot {
    Box<Step> inner;
  };
  struct WhereOr {
    std::vector<std::vector<Step>> groups;  // each group holds when all its steps hold
  };
  // Intersect, Union, Subtract run a sub-plan; Having holds conditions.
  template <int Tag>
  struct SubPlan {
    std::vector<Step> steps;
  };
  using Intersect = SubPlan<35>;
  using Union = SubPlan<36>;
  using Subtract = SubPlan<37>;
  using Having = SubPlan<39>;
  // GroupBy, Select: field names (plain or encoded).
  template <int Tag>
  struct Fields {
    std::vector<ItemField> fields;
    bool operator==(const Fields&) const = default;
  };
  using GroupBy = Fields<38>;
  using Select = Fields<46>;
  struct Sort {
    std::vector<std::pair<ItemField, bool>> keys;  // field, ascending
    bool operator==(const Sort&) const = default;
  };
  struct SortByVector {
    std::string field;
    std::vector<float> query;
    VecMetric metric;
    bool operator==(const SortByVector&) const = default;
  };
  struct SortByExpr {
    ScoreExpr expr;
    bool ascending = true;
    bool operator==(const SortByExpr&) const = default;
  };
  // Skip (OFFSET), Take (LIMIT).
  template <int Tag>
  struct Count {
    uint64_t count = 0;
    bool operator==(const Count&) const = default;
  };
  using Skip = Count<44>;
  using Take = Count<45>;

  using Variant =
      std::variant<One, Many, Collection, All, Forward, Backward, Hops, HopsTyped, Leaves, Roots, WhereEq,
                   WhereNeq, WhereGt, WhereLt, WhereGte, WhereLte, WhereBetween, WhereIn, ArrayContains, Like,
                   StDWithin, StContainsPoint, StWithin, StContains, StIntersects, StDistance, StLength, StArea,
                   VectorNear, SearchFilter, Bm25Filter, ScoreProject, WhereIsNull, WhereNot, WhereOr, Intersect,
                   Union, Subtract, GroupBy, Having, Distinct, Sort, SortByVector, SortByExpr, Skip, Take, Select>;
  static constexpr size_t kCount = 47;
  static_assert(std::variant_size_v<Variant> == kCount, "every step kind has a name");
  static const std::array<std::string_view, kCount> kNames;

  Variant v;

  Step() : v(All{}) {}
  // A Box of this type is ruled out first: testing the variant against it would
  // come back here through Box's converting constructor, a cycle clang refuses.
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Step> &&
             !std::is_same_v<std::remove_cvref_t<T>, Box<Step>> && std::is_constructible_v<Variant, T &&>)
  Step(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT: implicit on purpose
  Step(const Step& o) : Step(o.clone()) {}
  Step(Step&&) noexcept = default;
  Step& operator=(const Step& o) {
    if (this != &o) *this = o.clone();
    return *this;
  }
  Step& operator=(Step&&) noexcept = default;
  ~Step() {
    if (has_nested()) destroy_nested();
  }

  size_t index() const { return v.index(); }
  std::string_view name() const { return kNames[v.index()]; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&v);
  }

  // A deep copy.
  Step clone() const;
  bool operator==(const Step& o) const;

  // Appends the compact JSON of this step; true when the text reads back as
  // this step (see the header comment).
  bool serialize(std::string& out) const;
  // Reads one step from a whole text; throws JsonError.
  static Step deserialize(std::string_view text);
  static Step from_raw(const json::RawValue& v);

  // Whether this step holds nested steps.
  bool has_nested() const { return holds_any_of<WhereNot, WhereOr, Intersect, Union, Subtract, Having>(v); }

 private:
  void destroy_nested();
};

// Whether the step keeps a subset of the candidates it is given, in their
// order, whatever the others are.
bool keeps_a_subset(const Step& s);

// Writes a plan as a JSON array of steps; true when the text reads back as
// the same plan.
bool serialize_plan(std::span<const Step> plan, std::string& out);
// Reads a whole text as one JSON array of steps: the plan, or JsonError and
// no plan at all.
std::vector<Step> deserialize_plan(std::string_view text);

}  // namespace morvane::query
