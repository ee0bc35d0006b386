// WITH stages of a graph-pattern select: the output list, its arithmetic,
// and the start pattern with its inline WHERE.
//
// Like every clause parser of the graph grammar, a stage stops on the first
// token it does not take and leaves the rest to the read entry.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "common/seahash.h"
#include "query/plan/graph_records.h"
#include "sql/lexer/parser.h"

namespace morvane::sql {

namespace {

uint64_t hash_text(std::string_view text) { return seahash(text.data(), text.size()); }

constexpr std::string_view kAliasRequired = "AS alias (required for aggregate/complex expressions)";

// Whether a stage's start variable names one of its outputs, so that each
// row's column decides where the stage starts.
bool starts_from_row(const std::optional<std::string>& start_var,
                     const std::vector<std::pair<query::WithOutExpr, std::string>>& outputs) {
  return start_var && std::any_of(outputs.begin(), outputs.end(), [&](const auto& o) { return o.second == *start_var; });
}

}  // namespace

query::WithStage Parser::parse_with_stage() {
  expect_kw(Kw::With, "WITH");
  query::WithStage stage;
  stage.outputs = parse_with_output_list();
  expect_kw(Kw::Match, "MATCH");
  auto [start, start_var, collection, inline_preds] = parse_match_start_with_inline_where(&stage.outputs);
  auto [hops, hop_preds] = parse_hop_chain();
  check_pattern_variables(start_var, hops);
  // A node variable that names a column is that column's node; an edge has
  // no identity a column could hold, so an edge variable may not name one.
  for (const query::HopSpec& h : hops)
    if (h.edge_var && std::any_of(stage.outputs.begin(), stage.outputs.end(),
                                  [&](const auto& o) { return o.second == *h.edge_var; }))
      throw SqlError::invalid_value("edge variable '" + *h.edge_var +
                                    "' names a WITH column: give the edge another name");
  // A start variable that names an output re-enters the graph at the node
  // that column holds: its "_key" conditions then test that node instead of
  // choosing one. Otherwise the first key equality (inline or in WHERE)
  // anchors the stage.
  const bool keyed = std::holds_alternative<query::MatchStart::One>(start.v) && collection.has_value();
  std::vector<query::DestWhere> preds =
      parse_match_where_clauses(start_var, collection, start, keyed || starts_from_row(start_var, stage.outputs));
  preds.reserve(preds.size() + inline_preds.size() + hop_preds.size());
  for (auto& w : inline_preds) preds.push_back(std::move(w));
  for (auto& w : hop_preds) preds.push_back(std::move(w));
  stage.start = std::move(start);
  stage.start_var = std::move(start_var);
  stage.hops = std::move(hops);
  stage.dest_where = std::move(preds);
  return stage;
}

std::vector<std::pair<query::WithOutExpr, std::string>> Parser::parse_with_output_list() {
  std::vector<std::pair<query::WithOutExpr, std::string>> out;
  out.push_back(parse_with_output_item());
  while (at(TokKind::Comma)) {
    skip();
    out.push_back(parse_with_output_item());
  }
  return out;
}

std::pair<query::WithOutExpr, std::string> Parser::parse_with_output_item() {
  using O = query::WithOutExpr;
  O item;
  const Tok& t = peek();
  if (t.is_kw(Kw::Count)) {
    skip();
    expect_lparen();
    if (at(TokKind::Star)) skip();
    expect_rparen();
    item.v = O::Count{};
  } else if (const std::optional<query::AggKind> kind = numeric_aggregate(t)) {
    skip();
    item = O::numeric(*kind, parse_with_paren_math_expr());
  } else {
    item.v = O::Expr{parse_with_math_expr()};
  }
  if (at_kw(Kw::As)) {
    skip();
    return {std::move(item), expect_ident()};
  }
  // Only a plain name or field names itself.
  if (const auto* e = std::get_if<O::Expr>(&item.v)) {
    if (const auto* n = std::get_if<query::WithExpr::Name>(&e->expr.v)) {
      std::string name = n->column;
      return {std::move(item), std::move(name)};
    }
    if (const auto* f = std::get_if<query::WithExpr::Field>(&e->expr.v)) {
      std::string name = f->field;
      return {std::move(item), std::move(name)};
    }
  }
  fail_here(kAliasRequired);
}

query::WithExpr Parser::parse_with_math_expr() {
  return parse_arith_level<query::WithExpr>(true, [&] { return parse_with_math_term(); });
}

query::WithExpr Parser::parse_with_math_term() {
  return parse_arith_level<query::WithExpr>(false, [&] { return parse_with_math_primary(); });
}

query::WithExpr Parser::parse_with_math_primary() {
  switch (peek().kind) {
    case TokKind::Ident:
    case TokKind::Kw: {
      std::string name = expect_ident();
      if (!at(TokKind::Dot)) return query::WithExpr::Name{std::move(name)};
      skip();
      return query::WithExpr::Field{std::move(name), expect_ident()};
    }
    case TokKind::Num:
      return query::WithExpr::Num{advance().num};
    case TokKind::LParen: {
      skip();
      query::WithExpr e = parse_with_math_expr();
      expect_rparen();
      return e;
    }
    case TokKind::Param: {
      const uint64_t index = advance().param;
      const json::Value& v = param_value(index);
      if (!v.is_number()) throw SqlError::param_type_mismatch(index, "number");
      return query::WithExpr::Num{v.number()};
    }
    default:
      fail_here("number, identifier, or ( in WITH expression");
  }
}

query::WithExpr Parser::parse_with_paren_math_expr() {
  expect_lparen();
  query::WithExpr e = parse_with_math_expr();
  expect_rparen();
  return e;
}

std::tuple<query::MatchStart, std::optional<std::string>, std::optional<std::string>,
           std::vector<query::DestWhere>>
Parser::parse_match_start_with_inline_where(const std::vector<std::pair<query::WithOutExpr, std::string>>* outputs) {
  expect_lparen();
  if (at(TokKind::Param)) {
    const uint64_t index = advance().param;
    const json::Value& v = param_value(index);
    if (!v.is_string()) throw SqlError::param_type_mismatch(index, "string");
    const uint64_t id = hash_text(v.as_string());
    expect_pattern_rparen();
    return {query::MatchStart{query::MatchStart::One{id}}, std::nullopt, std::nullopt, {}};
  }
  if (at(TokKind::Str)) {
    const uint64_t id = hash_text(advance().text);
    expect_pattern_rparen();
    return {query::MatchStart{query::MatchStart::One{id}}, std::nullopt, std::nullopt, {}};
  }
  std::string var = expect_ident();
  if (!at(TokKind::Colon)) {
    expect_pattern_rparen();
    // A plain word is a variable on every node (or on the node its column
    // holds); a word holding "/" names one node by its slug.
    query::MatchStart start{query::MatchStart::All{}};
    if (var.find('/') != std::string::npos) start.v = query::MatchStart::One{hash_text(var)};
    return {std::move(start), std::move(var), std::nullopt, {}};
  }
  skip();
  std::string collection = expect_ident();
  std::vector<query::DestWhere> preds;
  if (at_kw(Kw::Where)) {
    skip();
    for (;;) {
      query::DestWhere w;
      w.var = var;
      w.field = expect_ident();
      w.op = parse_cmp_op();
      const Tok& t = peek();
      switch (t.kind) {
        case TokKind::Kw:
          if (t.kw == Kw::Null) {
            w.val.v = query::WhereValue::Lit{json::Value()};
          } else if (t.kw == Kw::True || t.kw == Kw::False) {
            w.val.v = query::WhereValue::Lit{json::Value(t.kw == Kw::True)};
          } else {
            fail_at(t, "literal or row reference in WHERE");
          }
          break;
        case TokKind::Ident: w.val.v = query::WhereValue::RowRef{t.text}; break;
        case TokKind::Str: w.val.v = query::WhereValue::Lit{json::Value(t.text)}; break;
        case TokKind::Num:
          w.val.v = query::WhereValue::Lit{std::isfinite(t.num) ? number_value(t) : json::Value()};
          break;
        case TokKind::Param: w.val.v = query::WhereValue::Lit{param_value(t.param)}; break;
        default: fail_at(t, "literal or row reference in WHERE");
      }
      skip();
      preds.push_back(std::move(w));
      if (!at_kw(Kw::And)) break;
      skip();
    }
  }
  expect_pattern_rparen();
  query::MatchStart start{query::MatchStart::Collection{hash_text(collection)}};
  // The first "_key" equality with a string anchors the stage at that node,
  // unless the start re-enters from a column of the row; every other entry
  // filters.
  bool anchored = outputs && starts_from_row(var, *outputs);
  std::vector<query::DestWhere> kept;
  kept.reserve(preds.size());
  for (auto& w : preds) {
    const auto* lit = std::get_if<query::WhereValue::Lit>(&w.val.v);
    if (!anchored && w.field == "_key" && w.op == query::CmpOp::Eq && lit && lit->value.is_string()) {
      start.v = query::MatchStart::One::keyed(collection, lit->value.as_string());
      anchored = true;
    } else {
      kept.push_back(std::move(w));
    }
  }
  return {std::move(start), std::move(var), std::move(collection), std::move(kept)};
}

}  // namespace morvane::sql
