// Graph-pattern statement records: what the parser of SELECT ... FROM MATCH,
// UNION of such selects, shortest-path selects and multi-source selects
// fills, and what the graph pattern executor and the multi-source join read.
//
// Records are plain owned values built once per query, moved into one
// executor call and dropped with it; an executor may move fields out while
// it runs. They have no stored form. Optional fields are absent (not empty)
// when the query does not mention them; lists are empty when the query has
// no item of that kind.
//
// The arithmetic trees (MathExpr, WithExpr) have boxed operands with value
// semantics; like score expressions they are copied, compared and destroyed
// without recursion. Their evaluators never fail: missing variables,
// columns and members and values of the wrong kind read as 0, and a zero
// divisor gives 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/variant_index.h"
#include "common/str_map.h"
#include "query/aggregate/aggregate_kinds.h"
#include "query/plan/box.h"
#include "query/plan/score_expr.h"

namespace morvane::query {

// Deepest hop range the parser accepts, and its two refusals.
inline constexpr uint32_t kMaxHopDepth = 100000;
std::string hop_depth_exceeds_message();  // "graph hop depth exceeds the maximum (100000)"
std::string hop_range_invalid_message(uint32_t min_depth, uint32_t max_depth);
// The variable of a hop destination the pattern does not name.
std::string anon_hop_var(size_t position);

// Pattern variable -> the value bound to it (a node's payload, a path or an
// edge object), borrowed from the executor.
using Bindings = StrMap<const json::Value*>;
// Column name -> value: the row a WITH stage produced.
using StageRow = StrMap<json::Value>;

// Arithmetic over the nodes bound to a pattern's variables.
struct MathExpr {
  struct Field {
    std::string var, field;
    bool operator==(const Field&) const = default;
  };
  struct Num {
    double value = 0.0;
    bool operator==(const Num&) const = default;
  };
  template <int Tag>
  struct Binary {
    Box<MathExpr> left, right;
  };
  using Mul = Binary<2>;
  using Add = Binary<3>;
  using Sub = Binary<4>;
  using Div = Binary<5>;
  using Variant = std::variant<Field, Num, Mul, Add, Sub, Div>;

  Variant v;

  MathExpr() : v(Num{}) {}
  // A Box of this type is ruled out first: testing the variant against it would
  // come back here through Box's converting constructor, a cycle clang refuses.
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, MathExpr> &&
             !std::is_same_v<std::remove_cvref_t<T>, Box<MathExpr>> && std::is_constructible_v<Variant, T &&>)
  MathExpr(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT: implicit on purpose
  MathExpr(const MathExpr& o) : MathExpr(tree::clone(o)) {}
  MathExpr(MathExpr&&) noexcept = default;
  MathExpr& operator=(const MathExpr& o) {
    if (this != &o) *this = tree::clone(o);
    return *this;
  }
  MathExpr& operator=(MathExpr&&) noexcept = default;
  ~MathExpr() {
    if (tree::has_operands(*this)) tree::destroy_operands(*this);
  }
  bool operator==(const MathExpr& o) const { return tree::equal(*this, o); }
  MathExpr clone() const { return tree::clone(*this); }

  // Appends one (var, field) pair per Field leaf, left operand first;
  // repeats stay.
  void collect_fields(std::vector<std::pair<std::string, std::string>>& out) const;
  bool references_var(std::string_view var) const;
  double eval(const Bindings& bindings) const;
  // The same arithmetic with each Field leaf valued by `leaf(ctx, field)`,
  // none where the leaf has no number (a missing or non-numeric value). The
  // value is none when a leaf it reads is none, as an SQL expression over a
  // NULL is NULL; a zero divisor still gives 0 without reading the dividend.
  using LeafFn = std::optional<double> (*)(const void* ctx, const Field& field);
  std::optional<double> eval_leaves(LeafFn leaf, const void* ctx) const;

  std::array<Box<MathExpr>*, 2> operands();
  static MathExpr shallow_copy(const MathExpr& n);
  static bool same_node(const MathExpr& a, const MathExpr& b);
};

// Arithmetic of WITH outputs over the previous stage's row.
struct WithExpr {
  struct Field {
    std::string var, field;
    bool operator==(const Field&) const = default;
  };
  struct Name {
    std::string column;
    bool operator==(const Name&) const = default;
  };
  struct Num {
    double value = 0.0;
    bool operator==(const Num&) const = default;
  };
  template <int Tag>
  struct Binary {
    Box<WithExpr> left, right;
  };
  using Mul = Binary<3>;
  using Add = Binary<4>;
  using Sub = Binary<5>;
  using Div = Binary<6>;
  using Variant = std::variant<Field, Name, Num, Mul, Add, Sub, Div>;

  Variant v;

  WithExpr() : v(Num{}) {}
  // A Box of this type is ruled out first: testing the variant against it would
  // come back here through Box's converting constructor, a cycle clang refuses.
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, WithExpr> &&
             !std::is_same_v<std::remove_cvref_t<T>, Box<WithExpr>> && std::is_constructible_v<Variant, T &&>)
  WithExpr(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT: implicit on purpose
  WithExpr(const WithExpr& o) : WithExpr(tree::clone(o)) {}
  WithExpr(WithExpr&&) noexcept = default;
  WithExpr& operator=(const WithExpr& o) {
    if (this != &o) *this = tree::clone(o);
    return *this;
  }
  WithExpr& operator=(WithExpr&&) noexcept = default;
  ~WithExpr() {
    if (tree::has_operands(*this)) tree::destroy_operands(*this);
  }
  bool operator==(const WithExpr& o) const { return tree::equal(*this, o); }
  WithExpr clone() const { return tree::clone(*this); }

  double eval(const StageRow& row) const;
  // The same arithmetic, none when a column or member it reads is missing or
  // not a number (what aggregates skip).
  std::optional<double> eval_present(const StageRow& row) const;
  // Name and Field give a copy of the value read (null when missing); every
  // other form its number, null when not finite.
  json::Value eval_as_value(const StageRow& row) const;

  std::array<Box<WithExpr>*, 2> operands();
  static WithExpr shallow_copy(const WithExpr& n);
  static bool same_node(const WithExpr& a, const WithExpr& b);
};

// Where a pattern (or a WITH stage's MATCH) starts.
struct MatchStart {
  struct One {
    uint64_t id = 0;  // SeaHash of the slug
    // A labelled start anchored by its key (`(a:c) WHERE a._key = 'k'`): the
    // label's hash (0 when a slug names the node) and the key. The node
    // usually lives under "c/k", but its payload decides its collection and
    // its key, so the start is the member of the label that holds the key.
    uint64_t label = 0;
    std::string key{};
    static One keyed(std::string_view collection, std::string_view key);
    // The same with the label's hash known.
    static One keyed(std::string_view collection, uint64_t label, std::string_view key);
    bool operator==(const One&) const = default;
  };
  struct Collection {
    uint64_t id = 0;  // SeaHash of the collection name
    bool operator==(const Collection&) const = default;
  };
  struct All {
    bool operator==(const All&) const = default;
  };
  std::variant<One, Collection, All> v = All{};
  bool operator==(const MatchStart&) const = default;
};

struct HopSpec {
  std::string dest_var;  // anon_hop_var(position) when the pattern names none
  std::optional<std::string> edge_var;
  std::optional<std::string> dest_collection;
  uint64_t type_hash = 0;  // 0: any edge type
  uint32_t min_depth = 1;
  uint32_t max_depth = 1;  // min_depth <= max_depth <= kMaxHopDepth
  bool backward = false;
  bool operator==(const HopSpec&) const = default;
};

// The right-hand side of a pattern predicate: a literal, or (only inside a
// WITH stage) a column of the previous stage's row.
struct WhereValue {
  struct Lit {
    json::Value value;
    bool operator==(const Lit&) const = default;
  };
  struct RowRef {
    std::string column;
    bool operator==(const RowRef&) const = default;
  };
  std::variant<Lit, RowRef> v;
  bool operator==(const WhereValue&) const = default;
};

struct DestWhere {
  std::string var;
  std::string field;
  CmpOp op;
  WhereValue val;
  // The parameter (from 1) whose value the literal is, 0 when written out:
  // a kept parse takes each run's value there.
  uint32_t param = 0;
  bool operator==(const DestWhere&) const = default;
};

struct MatchFuncFilter {
  // `var` is the pattern variable written before the field (none when only
  // a field is written): the node the filter tests.
  struct StDWithin {
    double lat = 0.0, lon = 0.0, km = 0.0;
    std::string field;  // the member whose geometry is measured
    std::optional<std::string> var;
    bool operator==(const StDWithin&) const = default;
  };
  struct Bm25 {
    std::string field, query;
    CmpOp op;
    double threshold = 0.0;
    std::optional<std::string> var;
    bool operator==(const Bm25&) const = default;
  };
  std::variant<StDWithin, Bm25> v;
  bool operator==(const MatchFuncFilter&) const = default;
};

// One SELECT-list item of a graph-pattern select.
struct MatchAggReturn {
  // Items over a variable and a member ("*": the whole node for Field and
  // CountDistinct).
  template <int Tag>
  struct VarField {
    std::string var, field;
    bool operator==(const VarField&) const = default;
  };
  template <int Tag>
  struct Nothing {
    bool operator==(const Nothing&) const = default;
  };
  using Field = VarField<0>;
  struct Var {
    std::string var;
    bool operator==(const Var&) const = default;
  };
  using CountDistinct = VarField<2>;
  // SUM, AVG, MIN, MAX and any other numeric aggregate (aggregate_kinds.h):
  // `kind` folds the numbers `expr` gives.
  struct Numeric {
    AggKind kind = AggKind::kSum;
    MathExpr expr;
    bool operator==(const Numeric&) const = default;
  };
  using CountStar = Nothing<4>;
  using PathAvg = VarField<8>;
  using PathSum = VarField<9>;
  using PathMin = VarField<10>;
  using PathMax = VarField<11>;
  using PathProduct = VarField<12>;
  using PathFirst = VarField<13>;
  using PathLast = VarField<14>;
  // CASE over pattern variables: the shape of PlainCase.
  using Case = PlainCase;
  using AgeDays = VarField<16>;
  using AgeHours = VarField<17>;
  using Now = Nothing<18>;
  using JsonArrayLength = VarField<19>;
  // COUNT(var.field): the rows whose var.field holds a value other than null.
  using Count = VarField<20>;

  using Variant = std::variant<Field, Var, CountDistinct, Numeric, CountStar, PathAvg, PathSum, PathMin, PathMax,
                               PathProduct, PathFirst, PathLast, Case, AgeDays, AgeHours, Now, JsonArrayLength, Count>;

  Variant v;
  bool operator==(const MatchAggReturn&) const = default;

  // The item kind's name ("Field", "CountStar", ...); a numeric aggregate
  // is named by its word ("Sum", "Avg", ...).
  std::string name() const;
  // The aggregate the item folds over its group's rows; none for an item
  // read from the first row.
  std::optional<AggKind> aggregate() const;
  // The item folding the numbers `expr` gives by `kind`, a numeric aggregate.
  static MatchAggReturn numeric(AggKind kind, MathExpr expr) { return {Numeric{kind, std::move(expr)}}; }
  // The item's value over a group of rows (the first row stands for the
  // group in per-row items); never fails. Aggregates skip the rows whose
  // argument is missing or not a number, as SQL's do.
  json::Value eval_group(std::span<const StageRow> rows) const;
  // COUNT(DISTINCT), COUNT(v.f), COUNT(*) and the numeric aggregates.
  bool is_aggregate() const { return holds_any_of<CountDistinct, Numeric, CountStar, Count>(v); }
  // Whether the item reads the variable.
  bool references_var(std::string_view var) const;
  // The output name when the item has no alias: "var.field" (the variable
  // alone for the whole node), the variable, or the item's lower-case word.
  std::string default_name() const;
};

using ReturnItems = std::vector<std::pair<MatchAggReturn, std::string>>;  // item, output name
using OrderKey = std::pair<std::string, bool>;                            // key, ascending

// One output of a WITH stage.
struct WithOutExpr {
  struct Expr {
    WithExpr expr;
    bool operator==(const Expr&) const = default;
  };
  // A numeric aggregate (aggregate_kinds.h): `kind` folds the numbers
  // `expr` gives.
  struct Numeric {
    AggKind kind = AggKind::kSum;
    WithExpr expr;
    bool operator==(const Numeric&) const = default;
  };
  struct Count {
    bool operator==(const Count&) const = default;
  };
  std::variant<Expr, Numeric, Count> v;
  bool operator==(const WithOutExpr&) const = default;
  // The aggregate the output folds; none for an expression.
  std::optional<AggKind> aggregate() const {
    if (const auto* n = std::get_if<Numeric>(&v)) return n->kind;
    if (std::holds_alternative<Count>(v)) return AggKind::kCountRows;
    return std::nullopt;
  }
  // The output folding the numbers `expr` gives by `kind`, a numeric aggregate.
  static WithOutExpr numeric(AggKind kind, WithExpr expr) { return {Numeric{kind, std::move(expr)}}; }
};

struct WithStage {
  std::vector<std::pair<WithOutExpr, std::string>> outputs;
  MatchStart start;
  std::optional<std::string> start_var;
  std::vector<HopSpec> hops;
  std::vector<DestWhere> dest_where;
  bool operator==(const WithStage&) const = default;
};

struct MatchAggStmt {
  std::optional<size_t> limit;
  MatchStart start;
  std::vector<HopSpec> hops;
  ReturnItems returns;
  std::vector<DestWhere> dest_where;
  std::vector<MatchFuncFilter> func_filters;
  std::optional<std::string> start_var;
  std::optional<std::vector<std::pair<std::string, std::string>>> group_by;  // (var, field)
  std::optional<OrderKey> order_by;
  std::optional<std::vector<WithStage>> with_stages;
  std::optional<std::pair<ScoreExpr, bool>> order_score;  // expression, ascending
  // When a parameter's "_key" anchors `start`: its number (from 1) and the
  // start's collection, so that a kept parse anchors at each run's key.
  uint32_t start_key_param = 0;
  std::string start_key_collection;
  bool distinct = false;
  bool operator==(const MatchAggStmt&) const = default;
};

struct PathPredicate {
  enum class Quantifier : uint8_t { Any, All, None, Single };
  Quantifier quantifier = Quantifier::Any;
  std::string var;
  std::string field;
  CmpOp op;
  json::Value val;
  bool operator==(const PathPredicate&) const = default;
};

struct ShortestSelectStmt {
  std::optional<size_t> limit;
  std::string start_slug;
  std::string end_slug;
  std::string start_var;
  std::string end_var;
  ReturnItems returns;
  std::vector<PathPredicate> predicates;
  std::optional<std::string> path_var;
  std::optional<OrderKey> order_by;
  // The brackets' edge type (0: any) and most edges (none: no bound).
  uint64_t type_hash = 0;
  std::optional<uint32_t> max_depth;
  bool operator==(const ShortestSelectStmt&) const = default;
};

struct FromSource {
  struct Match {
    MatchAggStmt stmt;
    bool operator==(const Match&) const = default;
  };
  struct Shortest {
    ShortestSelectStmt stmt;
    bool operator==(const Shortest&) const = default;
  };
  struct Collection {
    std::string alias;  // the AS alias, else the collection name
    uint64_t collection = 0;
    bool operator==(const Collection&) const = default;
  };
  std::variant<Match, Shortest, Collection> v;
  bool operator==(const FromSource&) const = default;
};

struct MultiFromStmt {
  std::optional<size_t> limit;
  std::vector<FromSource> sources;
  ReturnItems returns;
  std::vector<DestWhere> dest_where;
  std::optional<std::vector<std::pair<std::string, std::string>>> group_by;  // (var, field)
  std::optional<OrderKey> order_by;
  bool operator==(const MultiFromStmt&) const = default;
};

}  // namespace morvane::query
