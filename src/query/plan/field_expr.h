// Evaluating encoded field names (aliases, CASE, JSON paths, spatial
// functions and scalar function calls) on one row.
//
// A name is decoded once into a FieldExpr and then evaluated per row, so row
// builders and filters that test many rows pay for the decoding once.
// Evaluation never fails: a name that does not resolve on a row gives
// nothing (absent) and the caller decides what absent means.
//
// Function names carry their arguments unescaped. Each argument is read by
// its role in the function's known shape: a field position takes the row's
// member once (null when the row lacks it), a literal position takes its
// text as written. The last argument takes every remaining part rejoined
// with "__", so a literal or field holding "__" in that position reads back
// whole (the parser refuses such text in any earlier argument).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "query/aggregate/aggregate_kinds.h"
#include "query/plan/field_names.h"
#include "query/plan/score_expr.h"

namespace morvane::query {

class FieldExpr {
 public:
  // A SELECT item or sort key: every form.
  explicit FieldExpr(std::string_view name);
  // A condition's field: "__FUNC__" names are functions, every other name a
  // plain key or JSON path (conditions never carry aliases or CASE).
  static FieldExpr condition(std::string_view name);

  std::optional<json::Value> eval(const json::Value& row) const;

  // Appends the top-level members the value depends on, so a caller may
  // evaluate it on a row holding only those; false when it needs the whole
  // row (the centroid searches every member for a geometry).
  bool members(std::vector<std::string>& out) const;

 private:
  enum class Kind : uint8_t { Absent, Null, Case, Path, Centroid, GeoJson, Func, Plain };
  struct Arg {
    bool field = false;   // a member of the row, else `value` as it is
    std::string name;     // the member's name
    json::Value value;    // the literal
  };
  FieldExpr() = default;
  void decode_func(std::string_view rest);

  Kind kind_ = Kind::Absent;
  std::string name_;  // path or plain key, centroid or GeoJSON field, function name
  std::vector<Arg> args_;
  std::optional<PlainCase> case_;
  std::optional<MemberPath> path_;
};

// An aggregate named in a field ("__AGG__FUNC__field", an alias layer
// allowed before it), split once.
struct AggPart {
  size_t at = 0;  // where "__AGG__" begins in the name
  // None when the name holds no aggregate's code: such a column shows null.
  std::optional<AggKind> kind;
  std::string field;  // the argument; "*" is the whole row
};

// What a step's field name reads, decoded once when the step is made and
// shared by every copy of the step.
struct DecodedName {
  std::optional<FieldExpr> expr;  // none: the name is the member's own
  std::optional<AggPart> agg;
  std::string out_key;  // a SELECT item's output key
  size_t bare_at = 0;   // where the name without its alias layers begins
};

// The name as the plan's JSON form writes it, and what it reads decoded, so
// that runs of a kept plan only evaluate. Names that need no decoding carry
// none. Two fields of a kind are equal when their names are.
struct PlanField {
  operator const std::string&() const { return name; }  // NOLINT
  operator std::string_view() const { return name; }    // NOLINT

  // The value the field names in `row`; none when the row has none.
  std::optional<json::Value> eval(const json::Value& row) const;
  // What the name reads when it is not the member's own.
  const FieldExpr* expr() const { return decoded && decoded->expr ? &*decoded->expr : nullptr; }
  // The aggregate the name holds, or none.
  const AggPart* agg() const { return decoded && decoded->agg ? &*decoded->agg : nullptr; }
  // The "__AGG__" text of an aggregate (its alias removed).
  std::string_view agg_text() const { return std::string_view(name).substr(agg()->at); }

  std::string name;
  std::shared_ptr<const DecodedName> decoded;

 protected:
  PlanField() = default;
  explicit PlanField(std::string n) : name(std::move(n)) {}
};

// A condition step's field: a function ("__FUNC__…") or a JSON path
// ("__JP_…") is evaluated, any other name is the member's own (an aggregate
// in HAVING names the group row's member holding its value).
struct CondField : PlanField {
  CondField() = default;
  // Implicit, so that steps are made from names as before.
  CondField(std::string n);  // NOLINT
  CondField(std::string_view n) : CondField(std::string(n)) {}  // NOLINT
  CondField(const char* n) : CondField(std::string(n)) {}       // NOLINT
  bool operator==(const CondField& o) const { return name == o.name; }
};

// A SELECT item, GROUP BY field or sort key: every encoded form (aliases,
// CASE, JSON paths, spatial and scalar functions, aggregates) is read.
struct ItemField : PlanField {
  ItemField() = default;
  ItemField(std::string n);  // NOLINT
  ItemField(std::string_view n) : ItemField(std::string(n)) {}  // NOLINT
  ItemField(const char* n) : ItemField(std::string(n)) {}       // NOLINT
  bool operator==(const ItemField& o) const { return name == o.name; }

  // The key the item is output under.
  const std::string& out_key() const { return decoded ? decoded->out_key : name; }
  // The name without its alias layers: what ORDER BY and GROUP BY name.
  std::string_view bare() const { return std::string_view(name).substr(decoded ? decoded->bare_at : 0); }
  // Appends the top-level members the item reads; false when it needs the
  // whole row (see FieldExpr::members).
  bool members(std::vector<std::string>& out) const;

  // A plain member name (is_simple_field).
  bool simple = false;
};

// Items made from their names.
std::vector<ItemField> item_fields(std::vector<std::string> names);

}  // namespace morvane::query
