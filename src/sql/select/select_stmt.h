// Read statements: the parsed plain SELECT, the five statement forms the
// read entry returns, and the compilation of a plain SELECT into plan steps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "query/plan/graph_records.h"
#include "query/plan/score_expr.h"
#include "query/plan/step.h"
#include "sql/lexer/token.h"
#include "sql/statements/cond_expr.h"

namespace morvane::sql {

// The ORDER BY of a plain SELECT.
struct OrderKey {
  struct Fields {
    std::vector<std::pair<std::string, bool>> keys;  // field, ascending
    bool operator==(const Fields&) const = default;
  };
  struct Vector {
    std::string field;
    std::vector<float> query;
    query::VecMetric metric;
    uint64_t param = 0;  // the parameter the query vector came from (1 for $1), 0 for a literal
    bool operator==(const Vector&) const = default;
  };
  struct Score {
    query::ScoreExpr expr;
    bool ascending = false;
    bool operator==(const Score&) const = default;
  };
  std::variant<Fields, Vector, Score> v;
  bool operator==(const OrderKey&) const = default;
};

// One SELECT-list item.
struct FieldOrBm25 {
  struct Field {
    std::string name;  // plain or encoded
  };
  struct Bm25 {
    std::string field, query;
  };
  struct Score {
    query::ScoreExpr expr;
    std::string alias;
  };
  std::variant<Field, Bm25, Score> v;
};

struct SelectStmt {
  // Where each SELECT-list item went, in the order written: its place in
  // `score_items` (score) or in `fields`. Empty for *.
  struct ItemAt {
    bool score = false;
    size_t at = 0;
  };
  std::vector<ItemAt> items;
  std::vector<std::string> fields;  // empty for * and for score items only
  std::optional<std::string> source;  // none: FROM ALL
  std::vector<CondExpr> conditions;
  std::vector<std::string> group_by;
  std::vector<CondExpr> having;
  std::optional<OrderKey> order_by;
  std::vector<std::pair<query::ScoreExpr, std::string>> score_items;  // expression, alias
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  bool distinct = false;
};

// A parsed read statement in one of its five forms.
struct MatchOrAgg {
  struct Plan {
    std::vector<query::Step> steps;
    // A query vector held only until the run binds its own: the place of its
    // SortByVector step among `steps`, and its parameter (1 for $1); 0: none.
    size_t late_vector_step = 0;
    uint64_t late_vector_param = 0;
    // A key held only until the run binds its own: the parameter of the
    // plan's one `_key = $n` (0: none), the place of its filter, and whether
    // the source before it is that key's slug looked up (step 0, the
    // collection's filter at 1).
    uint64_t late_key_param = 0;
    size_t late_key_step = 0;
    bool late_key_source = false;
  };
  struct MatchAgg {
    query::MatchAggStmt stmt;
  };
  struct MatchAggUnion {
    std::vector<query::MatchAggStmt> stmts;  // two or more, as written
    // The ORDER BY (an output name) and LIMIT written after the last arm:
    // they sort and cut the whole union, as in SQL.
    std::optional<query::OrderKey> order_by;
    std::optional<size_t> limit;
  };
  struct ShortestSelect {
    query::ShortestSelectStmt stmt;
  };
  struct MultiFrom {
    query::MultiFromStmt stmt;
  };
  std::variant<Plan, MatchAgg, MatchAggUnion, ShortestSelect, MultiFrom> v;
};

// Which grammar a read statement takes, decided by token scans made before
// any grammar runs.
enum class ReadForm : uint8_t { Plain, Match, Shortest, MultiFrom };

// The deepest nesting of "(" and "[" a statement may reach.
inline constexpr size_t kMaxQueryNesting = 256;

// The entry of every read statement: tokenize, nesting check, form
// detection, the form's grammar and, for a plain SELECT, compilation. The
// whole text must be one statement: a token left after it is refused.
MatchOrAgg parse_match_or_agg_inner(std::string_view sql, std::vector<json::Value> params);
// The same from the statement's tokens, as tokenize gives them. With
// `late_params`, also the parameters whose values the parse holds only in
// slots query::bind_late_params refills (bit i for parameter i + 1): the parse is
// then the parse of any parameters that differ from these only there, by
// value but not by kind.
MatchOrAgg parse_match_or_agg_tokens(std::vector<Tok> tokens, std::vector<json::Value> params,
                                     uint64_t* late_params = nullptr);
// The steps a kept plan runs under `params`: its own, or, when it holds a
// late query vector or key, a copy holding that parameter's vector (refused
// as the parse refuses it: not an array of numbers) or key (a string: the
// cache keys a late parameter by its kind).
std::shared_ptr<const std::vector<query::Step>> bind_plan(std::shared_ptr<const MatchOrAgg> parsed,
                                                          const MatchOrAgg::Plan& plan,
                                                          const std::vector<json::Value>& params);


// The form of a token list that begins with SELECT (the nesting check has
// passed).
ReadForm detect_read_form(const std::vector<Tok>& tokens);

// Refuses (InvalidValue) a plan that could not run as written: an aggregate
// outside the select list and HAVING, a HAVING name without a value.
void refuse_unrunnable(std::span<const query::Step> steps);

// A parsed plain SELECT into its plan. Never fails.
std::vector<query::Step> compile(SelectStmt stmt);
void push_group_having_distinct(std::vector<query::Step>& steps, std::vector<std::string> group_by,
                                std::vector<CondExpr> having, bool distinct);
void append_tail(std::vector<query::Step>& steps, std::optional<OrderKey> order_by, std::optional<uint64_t> offset,
                 std::optional<uint64_t> limit, std::vector<std::string> fields,
                 std::vector<std::pair<query::ScoreExpr, std::string>> score_items);

}  // namespace morvane::sql
