// Score expressions, comparison operators, vector metrics and CASE forms:
// the small value types that plan steps and graph-pattern records carry.
//
// Every type here has a compact JSON form (externally tagged variants,
// unnamed fields as arrays, named fields as objects in declaration order)
// that plan steps embed and the log stores; `from_raw` reads that form back
// from the fixed-layout record reader and refuses anything else.
//
// ScoreExpr is a tree with boxed operands: copies are deep, moves are cheap,
// and copying, comparing, writing and destroying never recurse, so a tree of
// any depth is safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "query/plan/box.h"
#include "query/plan/field_names.h"

namespace morvane::json {
class RawValue;
}

namespace morvane::query {

namespace detail {
class JsonOut;
}

// A comparison operator. Values convert to and from the nested enumeration,
// so `CmpOp op = CmpOp::Lt;` and `switch (op)` both work.
struct CmpOp {
  enum Kind : uint8_t { Eq, Neq, Lt, Gt, Lte, Gte, ILike };
  static constexpr std::array<std::string_view, 7> kNames = {"Eq", "Neq", "Lt", "Gt", "Lte", "Gte", "ILike"};

  constexpr CmpOp(Kind k = Eq) : kind(k) {}  // NOLINT: implicit on purpose
  constexpr operator Kind() const { return kind; }  // NOLINT

  std::string_view name() const { return kNames[kind]; }

  void serialize(std::string& out) const;
  static CmpOp deserialize(std::string_view text);
  static CmpOp from_raw(const json::RawValue& v);

  Kind kind;
};

struct VecMetric {
  enum Kind : uint8_t { Cosine, L2, Dot, L1 };
  static constexpr std::array<std::string_view, 4> kNames = {"Cosine", "L2", "Dot", "L1"};

  constexpr VecMetric(Kind k = Cosine) : kind(k) {}  // NOLINT
  constexpr operator Kind() const { return kind; }  // NOLINT

  std::string_view name() const { return kNames[kind]; }
  void serialize(std::string& out) const;
  static VecMetric deserialize(std::string_view text);
  static VecMetric from_raw(const json::RawValue& v);

  Kind kind;
};

// The division rule that every evaluator of arithmetic shares: the divisor
// is evaluated first, and a zero divisor (either sign) gives 0 without the
// dividend being evaluated. A NaN divisor is not zero.
inline bool is_zero_divisor(double right) { return right == 0.0; }
template <typename Left>
inline double divide_or_zero(double right, Left&& eval_left) {
  if (is_zero_divisor(right)) return 0.0;
  return eval_left() / right;
}

struct ScoreExpr {
  struct Lit {
    double value = 0.0;
    bool operator==(const Lit&) const = default;
  };
  // A member, or a JSON path (name "__JP_OBJ__…"), decoded once when the
  // expression is made: rows read it through `path`.
  struct Field {
    Field() = default;
    explicit Field(std::string n);
    std::string name;
    std::shared_ptr<const MemberPath> path;  // none for a plain member
    bool operator==(const Field& o) const { return name == o.name; }
  };
  struct Bm25 {
    std::string field, query;
    bool operator==(const Bm25&) const = default;
  };
  struct Bm25Norm {
    std::string field, query;
    double k = 0.0;
    bool operator==(const Bm25Norm&) const = default;
  };
  struct SearchScore {
    std::string query;
    bool operator==(const SearchScore&) const = default;
  };
  // VectorCosine, VectorL2, VectorDot, VectorL1 share one shape.
  template <int Tag>
  struct Vector {
    std::string field;
    std::vector<float> query;
    bool operator==(const Vector&) const = default;
  };
  using VectorCosine = Vector<5>;
  using VectorL2 = Vector<6>;
  using VectorDot = Vector<7>;
  using VectorL1 = Vector<8>;
  struct StDistance {
    std::string field;
    double lat = 0.0, lon = 0.0;
    bool operator==(const StDistance&) const = default;
  };
  // Add, Sub, Mul, Div: left and right operands.
  template <int Tag>
  struct Binary {
    Box<ScoreExpr> left, right;
  };
  using Add = Binary<10>;
  using Sub = Binary<11>;
  using Mul = Binary<12>;
  using Div = Binary<13>;
  struct Neg {
    Box<ScoreExpr> operand;
  };

  using Variant = std::variant<Lit, Field, Bm25, Bm25Norm, SearchScore, VectorCosine, VectorL2, VectorDot,
                               VectorL1, StDistance, Add, Sub, Mul, Div, Neg>;
  static constexpr std::array<std::string_view, 15> kNames = {
      "Lit",       "Field",       "Bm25",   "Bm25Norm", "SearchScore", "VectorCosine", "VectorL2", "VectorDot",
      "VectorL1",  "StDistance",  "Add",    "Sub",      "Mul",         "Div",          "Neg"};
  static_assert(std::variant_size_v<Variant> == kNames.size(), "every expression kind has a name");

  Variant v;

  ScoreExpr() : v(Lit{}) {}
  // A Box of this type is ruled out first: testing the variant against it would
  // come back here through Box's converting constructor, a cycle clang refuses.
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ScoreExpr> &&
             !std::is_same_v<std::remove_cvref_t<T>, Box<ScoreExpr>> &&
             std::is_constructible_v<Variant, T &&>)
  ScoreExpr(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT: implicit on purpose
  ScoreExpr(const ScoreExpr& o) : ScoreExpr(o.clone()) {}
  ScoreExpr(ScoreExpr&&) noexcept = default;
  ScoreExpr& operator=(const ScoreExpr& o) {
    if (this != &o) *this = o.clone();
    return *this;
  }
  ScoreExpr& operator=(ScoreExpr&&) noexcept = default;
  ~ScoreExpr() {
    if (tree::has_operands(*this)) tree::destroy_operands(*this);
  }

  // Builders for the operator variants.
  static ScoreExpr add(ScoreExpr l, ScoreExpr r) { return Add{std::move(l), std::move(r)}; }
  static ScoreExpr sub(ScoreExpr l, ScoreExpr r) { return Sub{std::move(l), std::move(r)}; }
  static ScoreExpr mul(ScoreExpr l, ScoreExpr r) { return Mul{std::move(l), std::move(r)}; }
  static ScoreExpr div(ScoreExpr l, ScoreExpr r) { return Div{std::move(l), std::move(r)}; }
  static ScoreExpr neg(ScoreExpr x) { return Neg{std::move(x)}; }

  size_t index() const { return v.index(); }
  std::string_view name() const { return kNames[v.index()]; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }

  ScoreExpr clone() const;
  bool operator==(const ScoreExpr& o) const { return tree::equal(*this, o); }

  // Appends the compact JSON form.
  void serialize(std::string& out) const;
  void write(detail::JsonOut& out) const;
  static ScoreExpr deserialize(std::string_view text);
  static ScoreExpr from_raw(const json::RawValue& v);

  // Tree-walk hooks (see box.h).
  std::array<Box<ScoreExpr>*, 2> operands();
  static ScoreExpr shallow_copy(const ScoreExpr& n);
  static bool same_node(const ScoreExpr& a, const ScoreExpr& b);
};

// One WHEN condition of a CASE. `var` is the pattern variable tested on the
// graph side and the empty string in a plain SELECT.
struct CaseCond {
  std::string var;
  std::string field;
  CmpOp op;
  json::Value val;

  bool operator==(const CaseCond&) const = default;
  void serialize(std::string& out) const;
  void write(detail::JsonOut& out) const;
  static CaseCond deserialize(std::string_view text);
  static CaseCond from_raw(const json::RawValue& v);
};

// A CASE expression: the WHEN branches in written order and the ELSE value
// (null when the CASE has none).
struct PlainCase {
  std::vector<std::pair<CaseCond, json::Value>> branches;
  json::Value else_val;

  bool operator==(const PlainCase&) const = default;
  void serialize(std::string& out) const;
  void write(detail::JsonOut& out) const;
  // The whole text must hold one CASE and nothing but white space after it.
  static PlainCase deserialize(std::string_view text);
  static PlainCase from_raw(const json::RawValue& v);
};

}  // namespace morvane::query
