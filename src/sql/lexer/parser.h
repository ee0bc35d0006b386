// Parser: the recursive-descent cursor over a token list, shared by the
// statement parser and the query parser.
//
// Invariants: `tokens` ends with Eof and `pos` never moves past it, so the
// current token always exists and every read at the end of input sees Eof.
// Failures throw SqlError. The punctuation expectations and expect_kw leave
// `pos` unchanged when they fail; expect_ident, expect_num, expect_str,
// expect_usize and the last step of parse_value have consumed the token they
// fail on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.h"
#include "schema/alter_table.h"
#include "schema/schema.h"
#include "sql/lexer/sql_error.h"
#include "query/aggregate/aggregate_kinds.h"
#include "sql/lexer/token.h"
#include "sql/select/match_pattern.h"

namespace morvane::query {
struct Step;
struct CmpOp;
struct ScoreExpr;
struct MatchAggStmt;
struct MatchAggReturn;
struct MatchFuncFilter;
struct MatchStart;
struct WithStage;
struct WithExpr;
struct WithOutExpr;
struct ShortestSelectStmt;
struct MultiFromStmt;
struct FromSource;
struct PathPredicate;
struct MathExpr;
struct HopSpec;
struct DestWhere;
}

namespace morvane::sql {

// The schema statements read into and print the schema model's records.
using schema::AlterTableOp;
using schema::FieldDef;
using schema::FieldType;
using schema::HnswParams;
using schema::IndexHint;
using schema::IndexMethod;
using schema::TableSchema;

struct CompiledMutation;
struct CondExpr;
struct EdgeInsert;
struct EdgeDelete;
struct FieldOrBm25;
struct OrderKey;
struct SelectStmt;

// The place (from 0) of the SELECT item that ORDER BY column `n` names (1
// for the first of `columns` items); refused when there is no such item.
size_t order_column_index(double n, size_t columns);
// Over groups, an ORDER BY var.field must be a group key or a returned item:
// a group has no one value for any other field.
void refuse_ungrouped_order_key(const std::vector<std::pair<query::MatchAggReturn, std::string>>& returns,
                                const std::optional<std::vector<std::pair<std::string, std::string>>>& group_by,
                                const std::string& key);

class Parser {
 public:
  Parser(std::vector<Tok> tokens_in, std::vector<json::Value> params_in);

  std::vector<Tok> tokens;
  size_t pos = 0;
  std::vector<json::Value> params;
  // Per parameter: whether its value was folded into the parse, whether it
  // was only copied into a slot a cached parse can fill again
  // (`late_param_value`), and whether its one use is `_key = $n`
  // (`key_param_value`), bits kFolded, kLate and kKey. A kKey use is folded
  // like any other; only a plain select's compilation may turn it late.
  static constexpr uint8_t kFolded = 1, kLate = 2, kKey = 4;
  mutable std::vector<uint8_t> param_uses;

  // ---- Cursor -----------------------------------------------------------
  const Tok& peek() const { return tokens[pos]; }
  bool at_eof() const { return tokens[pos].kind == TokKind::Eof; }
  bool at(TokKind k) const { return tokens[pos].kind == k; }
  bool at_kw(Kw k) const { return tokens[pos].is_kw(k); }
  // A copy of the current token; moves on unless it is the final Eof.
  Tok advance();
  // Moves on without copying.
  void skip();

  // ---- Expectations -----------------------------------------------------
  void expect_dot() { expect_tok(TokKind::Dot, "."); }
  void expect_colon() { expect_tok(TokKind::Colon, ":"); }
  void expect_comma() { expect_tok(TokKind::Comma, ","); }
  void expect_lparen() { expect_tok(TokKind::LParen, "("); }
  void expect_rparen() { expect_tok(TokKind::RParen, ")"); }
  void expect_lbracket() { expect_tok(TokKind::LBracket, "["); }
  void expect_rbracket() { expect_tok(TokKind::RBracket, "]"); }
  void expect_kw(Kw kw, std::string_view expected);
  // A name: an Ident as written, a Str's content, a keyword's lower-case text.
  std::string expect_ident();
  // A Num, or a Param holding a JSON number.
  double expect_num();
  // A Str, or a Param holding a JSON string.
  std::string expect_str();
  // expect_str holding a unit DATE_TRUNC knows; another unit is refused
  // rather than leaving the date-time unchanged.
  std::string expect_date_trunc_unit();
  // expect_num, finite and not negative, fraction dropped, saturating.
  uint64_t expect_usize();

  // ---- Values -----------------------------------------------------------
  // NOW(), ST_GeomFromGeoJSON('…'), a vector literal, NULL/TRUE/FALSE, a
  // string, a number (an integer literal exactly, else a double) or a
  // parameter (kind kept).
  json::Value parse_value();
  // TEXT, INTEGER, REAL, TIMESTAMPTZ, GEO, VECTOR or JSON, any letter case.
  FieldType parse_type();
  // "[" numbers, each optionally after "-", commas optional, "]".
  std::vector<float> parse_f32_array();

  // ---- Graph patterns ---------------------------------------------------
  // The ")" of a pattern's node and the "]" of its edge. A "--" comment that
  // reads like a hop right after either ("(a)-->(b)") is refused: read as a
  // comment it would cut the pattern short.
  void expect_pattern_rparen();
  void expect_pattern_rbracket();
  void refuse_hop_like_comment() const;
  // Refuses a hop written without brackets, as `found`.
  [[noreturn]] static void refuse_bare_hop(std::string found);
  MatchNode parse_match_node();
  MatchCond parse_match_cond();
  std::vector<MatchCond> parse_match_conditions();

  // ---- Graph selects (sql/select/match_select.cc) -------------------------
  // SELECT ... FROM MATCH ... up to LIMIT; the cursor stays on the first
  // token no clause took.
  query::MatchAggStmt parse_select_from_match();
  // GROUP BY var.field, ... when the current token is GROUP (none
  // otherwise); every var.field item of `returns` must be grouped, since
  // its value would otherwise come from whichever row is first in a group.
  std::optional<std::vector<std::pair<std::string, std::string>>> parse_var_group_by(
      const std::vector<std::pair<query::MatchAggReturn, std::string>>& returns);
  std::pair<std::optional<std::pair<std::string, bool>>, std::optional<std::pair<query::ScoreExpr, bool>>>
  parse_match_order(const std::vector<std::pair<query::MatchAggReturn, std::string>>& returns);
  // The key of a graph-shaped select's ORDER BY: name[.name], or a column
  // number standing for the output name of that item of `returns`.
  std::string parse_row_order_key(const std::vector<std::pair<query::MatchAggReturn, std::string>>& returns);
  // The hops after a node pattern and the equality predicates of their
  // destinations' property maps.
  std::pair<std::vector<query::HopSpec>, std::vector<query::DestWhere>> parse_hop_chain();
  // "[" [var] [":" type] ["*" [lo] [".." hi]] "]" into `hop`; true when a
  // range ("*") was written. The bracket follows `arrow` ("-" or "<-"),
  // which a missing bracket's message names.
  bool parse_edge_bracket(query::HopSpec& hop, std::string_view arrow);
  // The pattern after MATCH: its start node (start, start variable and
  // property map, which filters the start variable ahead of everything
  // else) and its hop chain, written into `stmt`. Returns the start node.
  MatchNode parse_match_pattern(query::MatchAggStmt& stmt);
  bool peek_is_match_filter_fn() const;
  query::MatchFuncFilter parse_match_func_filter();
  // The WHERE of a WITH stage: identifiers on the right are row references.
  // A "_key" equality anchors the start unless `anchored` says one did.
  std::vector<query::DestWhere> parse_match_where_clauses(const std::optional<std::string>& start_var,
                                                          const std::optional<std::string>& collection,
                                                          query::MatchStart& start, bool anchored = false);
  std::vector<std::pair<query::MatchAggReturn, std::string>> parse_agg_return_list();
  std::pair<query::MatchAggReturn, std::string> parse_agg_return_item();
  // One level of left-associative arithmetic over either expression type
  // (RETURN items, WITH outputs): + and - when `additive`, else * and /,
  // between the operands `operand` reads.
  template <typename Expr, typename Operand>
  Expr parse_arith_level(bool additive, Operand&& operand) {
    const TokKind first = additive ? TokKind::Plus : TokKind::Star;
    const TokKind second = additive ? TokKind::Dash : TokKind::Slash;
    Expr left = operand();
    while (at(first) || at(second)) {
      const bool is_first = at(first);
      skip();
      Expr right = operand();
      if (additive && is_first) {
        left = typename Expr::Add{std::move(left), std::move(right)};
      } else if (additive) {
        left = typename Expr::Sub{std::move(left), std::move(right)};
      } else if (is_first) {
        left = typename Expr::Mul{std::move(left), std::move(right)};
      } else {
        left = typename Expr::Div{std::move(left), std::move(right)};
      }
    }
    return left;
  }
  // Arithmetic with the usual precedence: * and / bind tighter than + and -.
  query::MathExpr parse_math_expr();
  query::MathExpr parse_math_term();
  query::MathExpr parse_math_primary();

  // ---- WITH stages (sql/select/with_stage.cc) ------------------------------
  // One stage, from WITH to the end of its WHERE.
  query::WithStage parse_with_stage();
  std::vector<std::pair<query::WithOutExpr, std::string>> parse_with_output_list();
  std::pair<query::WithOutExpr, std::string> parse_with_output_item();
  // Arithmetic with the usual precedence: * and / bind tighter than + and -.
  query::WithExpr parse_with_math_expr();
  query::WithExpr parse_with_math_term();
  query::WithExpr parse_with_math_primary();
  query::WithExpr parse_with_paren_math_expr();
  // The stage's start pattern: start, start variable, collection name, and
  // the inline WHERE entries the "_key" anchor left. A start variable that
  // names one of `outputs` is anchored by no key.
  std::tuple<query::MatchStart, std::optional<std::string>, std::optional<std::string>,
             std::vector<query::DestWhere>>
  parse_match_start_with_inline_where(const std::vector<std::pair<query::WithOutExpr, std::string>>* outputs = nullptr);

  // ---- Shortest-path and multi-source selects (sql/select/multi_select.cc) --
  query::ShortestSelectStmt parse_shortest_select();
  query::MultiFromStmt parse_multi_from();

  // ---- Plain SELECT (sql/select/) ---------------------------------------
  // The clauses from SELECT to LIMIT/OFFSET; the cursor stays on the first
  // token after them.
  SelectStmt parse_plain_select();
  // A collection name (identifier), or ALL (none).
  std::optional<std::string> parse_source();
  // ASC (true), DESC (false), or nothing (true).
  bool parse_sort_dir();
  FieldOrBm25 parse_field_or_bm25();
  // `stmt` holds the SELECT list, which column numbers name.
  OrderKey parse_order_by(const SelectStmt& stmt);

  // ---- Conditions (sql/select/conditions.cc) -----------------------------
  // AND-groups joined by OR; several groups give one Or. NOT and
  // parentheses nest at most kMaxConditionNesting levels.
  std::vector<CondExpr> parse_conditions();
  std::vector<CondExpr> parse_and_group();
  CondExpr parse_condition();
  CondExpr parse_field_compare(std::string field);
  query::CmpOp parse_cmp_op();
  // The optional JSON path after a field name, encoded into one name.
  std::string parse_json_path_tail(std::string field);
  // One path key: a name, or the empty key (nothing consumed).
  std::string read_path_key();

  // ---- Score expressions (sql/select/score_grammar.cc) -------------------
  // Sums of products of optionally negated terms, left-associative. Unary
  // minus and "(" nest at most kMaxScoreNesting levels.
  query::ScoreExpr parse_score_expr();
  query::ScoreExpr parse_score_mul();
  query::ScoreExpr parse_score_unary();
  query::ScoreExpr parse_score_atom();
  // A name, or var.name of which the name is kept.
  std::string expect_score_field();

  // ---- Index-served conditions (sql/select/index_conditions.cc) ----------
  // Each starts on the "(" after the function name.
  CondExpr parse_vector_near_function();
  CondExpr parse_bm25_function();
  // BM25(...) followed by > or >= and the threshold.
  CondExpr parse_bm25_threshold();
  // `name` is the upper-cased ST_* name.
  CondExpr parse_spatial_function(std::string_view name);
  // A "$n" holding an array of numbers, or a bracketed list.
  std::vector<float> parse_f32_array_or_param();
  // The same where a parameter stays late (`late_param_value`): `param`
  // receives its number, or 0 for a literal.
  std::vector<float> parse_f32_array_or_late_param(uint64_t& param);
  // POINT(first second), as written (longitude, latitude).
  std::pair<double, double> parse_point_literal();
  // Refuses a comma between a POINT's two numbers, naming the written form.
  void comma_in_point();
  // ((lon lat, ...)) after POLYGON; vertices kept as [lat, lon].
  std::vector<std::array<double, 2>> parse_polygon_literal();
  std::vector<std::array<double, 2>> parse_polygon_with_keyword();

  // ---- Schema statements ------------------------------------------------
  TableSchema parse_create_table();
  // After a column's type: (uuid4 default, uuid5 default).
  std::pair<bool, std::optional<std::pair<std::string, std::string>>> parse_field_default();
  CompiledMutation parse_create_index();
  // The "(name = value, …)" of CREATE INDEX … USING hnsw … WITH.
  HnswParams parse_hnsw_params();
  CompiledMutation parse_alter_table();

  // ---- Data statements (sql/statements/data_grammar.cc) -------------------
  // INSERT INTO, from INTO: each row is compiled as soon as it is read, so a
  // long statement never holds its rows twice.
  CompiledMutation parse_insert_node();
  // The edge list of INSERT (…)-[:t {…}]->(…), from the first "(".
  std::vector<EdgeInsert> parse_insert_edge();
  // UPDATE … SET … [WHERE …], from UPDATE.
  CompiledMutation parse_update();
  // DELETE FROM source [WHERE …], from FROM: the plan selecting the rows.
  std::vector<query::Step> parse_delete_node();
  std::vector<EdgeDelete> parse_delete_edge();
  // MATCH (v:c …) [WHERE …] INSERT (v)-[:t {…}]->(target), from MATCH.
  CompiledMutation parse_match_insert();

 private:
  // NOT and "(" levels open in the condition being read.
  size_t cond_depth_ = 0;
  friend class CondLevel;
  // Unary minus and "(" levels open in the score expression being read.
  size_t score_depth_ = 0;
  friend class ScoreLevel;
  FieldOrBm25 parse_function_item(const std::string& name);
  std::string parse_case_item();
  FieldOrBm25 alias_step(std::string name);
  std::vector<json::Value> parse_in_list();
  std::vector<json::Value> parse_any_list(bool after_any);
  CondExpr parse_aggregate_compare(const std::string& upper_name);
  // An aggregate call after its function's name (upper case), from "(":
  // the field name the plan reads it by.
  std::string parse_aggregate_call(const std::string& upper);
  // The numeric aggregate (SUM, AVG, ...) a keyword token names, if any.
  static std::optional<query::AggKind> numeric_aggregate(const Tok& t);

  void expect_tok(TokKind k, std::string_view expected);
  // The parameter a Param token names (1-based), or ParamOutOfRange.
  const json::Value& param_value(uint64_t index) const;
  // param_value for a slot that holds the value as given and whose only
  // other effect depends on the value's kind alone: the parse stays good
  // for any value of that kind once the slot is refilled.
  const json::Value& late_param_value(uint64_t index) const;
  // param_value for the value of `_key = $n`; a second use of the parameter
  // (of any sort) counts as folded.
  const json::Value& key_param_value(uint64_t index) const;
  [[noreturn]] void fail_here(std::string_view expected) const;
  IndexMethod parse_index_method_lower();
  // The "{key: value, …}" of an edge as compact JSON, none when empty.
  // With `eof_is_brace` a text ending inside the braces expected "}", else
  // the key it was reading.
  std::optional<std::string> parse_edge_meta(bool eof_is_brace);
  // "(" slug string ")".
  std::string parse_slug_in_parens();
  // A comma-separated list of "(from)-[:type …]->(to)" edges; `inside(edge)`
  // reads what may follow the type inside the brackets.
  template <typename Edge, typename Inside>
  std::vector<Edge> parse_edge_list(Inside&& inside);
};

// Throws UnexpectedEof at Eof and UnexpectedToken (the token as the
// statement writes it) otherwise.
[[noreturn]] void fail_at(const Tok& t, std::string_view expected);

// The JSON value of a Num token: an integer literal exactly, any other
// number as its double (which may be non-finite; callers refuse that).
json::Value number_value(const Tok& t);
// Parameter `n`'s value as a query vector: an array of numbers, each
// narrowed to a float; anything else is refused.
std::vector<float> param_f32_array(const json::Value& v, uint64_t n);

// The deepest nesting of NOT and parentheses inside one condition.
inline constexpr size_t kMaxConditionNesting = 256;

// The deepest nesting of unary minus and parentheses in a score expression.
inline constexpr size_t kMaxScoreNesting = 256;

// The path, age or array-length item an upper-case function name denotes.
query::MatchAggReturn path_func_variant(std::string_view upper_name, std::string var, std::string field);
// Refuses a pattern that binds an edge variable twice or under a node's name
// (a node variable written twice names one node).
void check_pattern_variables(const std::optional<std::string>& start_var, const std::vector<query::HopSpec>& hops);
// The names a graph select can read at one point: pattern variables,
// collection aliases and WITH columns.
using NameScope = std::vector<std::string>;
// Refuses a graph select item that reads a name outside `scope`: it would
// read nothing and give null or 0 on every row.
void check_items_bound(const std::vector<std::pair<query::MatchAggReturn, std::string>>& items, const NameScope& scope);
void check_name_bound(std::string_view name, const NameScope& scope, std::string_view clause);
// An ORDER BY key names an item of the select, or a variable (or its member)
// in scope.
void check_order_key(const std::string& key, const std::vector<std::pair<query::MatchAggReturn, std::string>>& items,
                     const NameScope& scope);
// Refuses a whole graph select (run once it has parsed, so that syntax errors
// come first) that reads a name nothing binds where it is read.
void check_select_names(const query::MatchAggStmt& stmt);
// The edge variables of a pattern's hops with a range, sorted (each names
// the walk the hop took, not one edge), and the refusal of a member such a
// walk does not hold, read by a condition, an item, a group or an order key.
using WalkVars = std::vector<std::string_view>;
void add_walk_vars(WalkVars& walks, const std::vector<query::HopSpec>& hops);
void check_walk_field(const WalkVars& walks, std::string_view var, std::string_view field);
void check_walk_items(const WalkVars& walks, const std::vector<std::pair<query::MatchAggReturn, std::string>>& items);
void check_walk_order_key(const WalkVars& walks, const std::string& key,
                          const std::vector<std::pair<query::MatchAggReturn, std::string>>& items);
void check_select_names(const query::ShortestSelectStmt& stmt);
void check_select_names(const query::MultiFromStmt& stmt);

// ASCII case helpers for comparing words with fixed texts.
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view upper);

}  // namespace morvane::sql
