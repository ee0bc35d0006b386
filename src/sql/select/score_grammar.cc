// Score expressions: the arithmetic over BM25, search, vector and distance
// scores, fields and constants that ranks rows (ORDER BY) and names score
// columns in the SELECT list.
//
// The grammar recurses once per "(" and once per unary minus. Parentheses
// are already bounded by the statement's nesting check, but a run of minus
// signs is not, so both share one bound here: a long enough "- - - … x"
// would otherwise exhaust the stack.
#include <utility>

#include "query/plan/field_names.h"
#include "query/plan/score_expr.h"
#include "sql/lexer/parser.h"

namespace morvane::sql {

namespace {

constexpr std::string_view kScoreTermExpected =
    "score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, VECTOR_DOT, VECTOR_L1, "
    "ST_DISTANCE_KM, or parentheses)";

}  // namespace

// One level of unary minus or "(" inside a score expression.
class ScoreLevel {
 public:
  explicit ScoreLevel(Parser& p) : p_(p) {
    if (++p_.score_depth_ > kMaxScoreNesting) {
      --p_.score_depth_;
      throw SqlError::invalid_value("score expression nesting too deep (> " + std::to_string(kMaxScoreNesting) +
                                    " levels of unary minus/parentheses)");
    }
  }
  ~ScoreLevel() { --p_.score_depth_; }
  ScoreLevel(const ScoreLevel&) = delete;
  ScoreLevel& operator=(const ScoreLevel&) = delete;

 private:
  Parser& p_;
};

namespace {

// An operand of arithmetic. A text path (->>) gives a string, which has no
// number to compute with: refused rather than counted as 0.
query::ScoreExpr operand(query::ScoreExpr e) {
  if (const auto* f = e.get_if<query::ScoreExpr::Field>(); f && f->name.starts_with(query::kJpTextPrefix)) {
    throw SqlError::invalid_value("->> gives text, which score arithmetic cannot use; read the number with ->");
  }
  return e;
}

}  // namespace

query::ScoreExpr Parser::parse_score_expr() {
  query::ScoreExpr left = parse_score_mul();
  for (;;) {
    if (at(TokKind::Plus)) {
      skip();
      left = query::ScoreExpr::add(operand(std::move(left)), operand(parse_score_mul()));
    } else if (at(TokKind::Dash)) {
      skip();
      left = query::ScoreExpr::sub(operand(std::move(left)), operand(parse_score_mul()));
    } else {
      return left;
    }
  }
}

query::ScoreExpr Parser::parse_score_mul() {
  query::ScoreExpr left = parse_score_unary();
  for (;;) {
    if (at(TokKind::Star)) {
      skip();
      left = query::ScoreExpr::mul(operand(std::move(left)), operand(parse_score_unary()));
    } else if (at(TokKind::Slash)) {
      skip();
      left = query::ScoreExpr::div(operand(std::move(left)), operand(parse_score_unary()));
    } else {
      return left;
    }
  }
}

query::ScoreExpr Parser::parse_score_unary() {
  if (!at(TokKind::Dash)) return parse_score_atom();
  ScoreLevel level(*this);
  skip();
  return query::ScoreExpr::neg(operand(parse_score_unary()));
}

query::ScoreExpr Parser::parse_score_atom() {
  using query::ScoreExpr;
  const Tok& t = peek();
  switch (t.kind) {
    case TokKind::Num: {
      const double v = t.num;
      skip();
      return ScoreExpr::Lit{v};
    }
    case TokKind::Param: {
      const uint64_t n = t.param;
      skip();
      const json::Value& v = param_value(n);
      if (!v.is_number()) throw SqlError::param_type_mismatch(n, "number");
      return ScoreExpr::Lit{v.number()};
    }
    case TokKind::LParen: {
      ScoreLevel level(*this);
      skip();
      ScoreExpr inner = parse_score_expr();
      expect_rparen();
      return inner;
    }
    case TokKind::Ident:
      break;
    default:
      fail_at(t, kScoreTermExpected);
  }
  std::string name = advance().text;
  const std::string upper = ascii_upper(name);
  if (upper == "BM25" || upper == "BM25_NORM") {
    expect_lparen();
    std::string field = expect_score_field();
    expect_comma();
    std::string query = expect_str();
    if (upper == "BM25") {
      expect_rparen();
      return ScoreExpr::Bm25{std::move(field), std::move(query)};
    }
    double k = 1.0;
    if (at(TokKind::Comma)) {
      skip();
      k = expect_num();
    }
    expect_rparen();
    return ScoreExpr::Bm25Norm{std::move(field), std::move(query), k};
  }
  if (upper == "SEARCH_SCORE") {
    expect_lparen();
    std::string query = expect_str();
    expect_rparen();
    return ScoreExpr::SearchScore{std::move(query)};
  }
  if (upper.starts_with("VECTOR_")) {
    const std::string_view metric = std::string_view(upper).substr(7);
    if (metric == "COSINE" || metric == "L2" || metric == "DOT" || metric == "L1") {
      expect_lparen();
      std::string field = expect_score_field();
      expect_comma();
      std::vector<float> query = parse_f32_array_or_param();
      expect_rparen();
      if (metric == "COSINE") return ScoreExpr::VectorCosine{std::move(field), std::move(query)};
      if (metric == "L2") return ScoreExpr::VectorL2{std::move(field), std::move(query)};
      if (metric == "DOT") return ScoreExpr::VectorDot{std::move(field), std::move(query)};
      return ScoreExpr::VectorL1{std::move(field), std::move(query)};
    }
  }
  if (upper == "ST_DISTANCE_KM") {
    expect_lparen();
    std::string field = expect_score_field();
    expect_comma();
    const auto [lon, lat] = parse_point_literal();
    expect_rparen();
    return ScoreExpr::StDistance{std::move(field), lat, lon};
  }
  return ScoreExpr::Field{parse_json_path_tail(std::move(name))};
}

std::string Parser::expect_score_field() {
  std::string name = expect_ident();
  if (!at(TokKind::Dot)) return name;
  skip();
  return expect_ident();
}

}  // namespace morvane::sql
