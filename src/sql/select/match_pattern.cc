/*
 * Parses the nodes of a graph pattern and the ANDed conditions on their fields, advancing the
 * parser's shared token position. A node is read from "(" to ")" and may carry a variable, a
 * collection and properties. Its closing parenthesis goes through a check of the token just
 * consumed, which refuses a comment that looks like a hop. Conditions have a separate entry point
 * and are read one at a time.
 */
#include "sql/select/match_pattern.h"

#include "sql/lexer/parser.h"

namespace morvane::sql {

namespace {

constexpr std::string_view kHopShapes =
    "a hop in brackets: -[]-> or <-[]- for edges of any type, -[:type]-> for one type";

}  // namespace

void Parser::refuse_bare_hop(std::string found) { throw SqlError::unexpected_token(std::move(found), kHopShapes); }

void Parser::refuse_hop_like_comment() const {
  // Must run right after the closing bracket is consumed, since it inspects the token at pos - 1.
  // The cases need no break because refuse_bare_hop throws.
  switch (tokens[pos - 1].comment_after) {
    case HopLikeComment::None: return;
    case HopLikeComment::Dashes: refuse_bare_hop("--");
    case HopLikeComment::Forward: refuse_bare_hop("-->");
  }
}

void Parser::expect_pattern_rparen() {
  expect_rparen();
  refuse_hop_like_comment();
}

void Parser::expect_pattern_rbracket() {
  expect_rbracket();
  refuse_hop_like_comment();
}

MatchNode Parser::parse_match_node() {
  expect_lparen();
  MatchNode node;
  if (at(TokKind::RParen)) {
    expect_pattern_rparen();
    return node;
  }
  if (at(TokKind::Param)) {
    const uint64_t index = advance().param;
    const json::Value& v = param_value(index);
    if (!v.is_string()) throw SqlError::param_type_mismatch(index, "string");
    node.var = v.as_string();
    node.slug = true;
    expect_pattern_rparen();
    return node;
  }
  if (at(TokKind::Ident) || at(TokKind::Str)) {
    // Decided before expect_ident moves past the token: a quoted name or one containing "/" is a
    // slug, a plain word is not.
    node.slug = at(TokKind::Str) || peek().text.find('/') != std::string::npos;
    node.var = expect_ident();
    if (at(TokKind::Colon)) {
      skip();
      node.collection = expect_ident();
    }
  } else if (at(TokKind::Colon)) {
    skip();
    node.collection = expect_ident();
  }
  if (at(TokKind::LBrace)) {
    skip();
    for (;;) {
      if (at(TokKind::RBrace)) {
        skip();
        break;
      }
      if (at_eof()) throw SqlError::unexpected_eof("}");
      std::string key = expect_ident();
      if (!at(TokKind::Colon)) fail_here(":");
      skip();
      json::Value value = parse_value();
      // A repeated key is kept twice, in the order written. The comma after a pair is optional, so
      // {a: 1,} is accepted.
      node.props.emplace_back(std::move(key), std::move(value));
      if (at(TokKind::Comma)) skip();
    }
  }
  expect_pattern_rparen();
  return node;
}

MatchCond Parser::parse_match_cond() {
  MatchCond cond;
  cond.var = expect_ident();
  if (!at(TokKind::Dot)) fail_here(".");
  skip();
  cond.field = expect_ident();
  switch (peek().kind) {
    case TokKind::Eq: cond.op = CondOp::Eq; break;
    case TokKind::Neq: cond.op = CondOp::Neq; break;
    case TokKind::Gt: cond.op = CondOp::Gt; break;
    case TokKind::Lt: cond.op = CondOp::Lt; break;
    case TokKind::Gte: cond.op = CondOp::Gte; break;
    case TokKind::Lte: cond.op = CondOp::Lte; break;
    default: fail_here("comparison operator");
  }
  skip();
  cond.value = parse_value();
  return cond;
}

std::vector<MatchCond> Parser::parse_match_conditions() {
  std::vector<MatchCond> out;
  out.push_back(parse_match_cond());
  while (at_kw(Kw::And)) {
    skip();
    out.push_back(parse_match_cond());
  }
  return out;
}

}  // namespace morvane::sql
