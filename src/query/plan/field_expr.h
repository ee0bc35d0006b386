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

// A condition step's field: the name as the plan's JSON form writes it, and
// what it reads, decoded once when the step is made, so that runs of a kept
// plan only evaluate. Two fields are equal when their names are.
struct CondField {
  CondField() = default;
  // Implicit, so that steps are made from names as before.
  CondField(std::string n);  // NOLINT
  CondField(std::string_view n) : CondField(std::string(n)) {}  // NOLINT
  CondField(const char* n) : CondField(std::string(n)) {}       // NOLINT
  operator const std::string&() const { return name; }          // NOLINT
  operator std::string_view() const { return name; }            // NOLINT
  bool operator==(const CondField& o) const { return name == o.name; }

  // The value the condition tests in `row`; none when the row has none.
  std::optional<json::Value> eval(const json::Value& row) const;

  std::string name;
  // A function ("__FUNC__…") or a JSON path ("__JP_…") decoded; none when
  // the name is the member's own.
  std::shared_ptr<const FieldExpr> expr;
};

// One evaluation of a name decoded for a SELECT item.
std::optional<json::Value> eval_field_expr(std::string_view name, const json::Value& row);

}  // namespace morvane::query
