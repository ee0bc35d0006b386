// SELECT-list items: fields, JSON paths, scalar functions, aggregates, CASE
// and score expressions, each but the score items turned into one encoded
// field name.
//
// Encoded names join their arguments with "__" and do not escape them. The
// reader of a name gives everything after the last separator it looks for to
// the last argument, so only an argument before the last can be misread: one
// holding "__", or ending in "_" (which then joins the separator after it).
// Such an argument is refused instead of being read back as other arguments.
#include <cmath>
#include <limits>
#include <utility>

#include "query/aggregate/aggregate_kinds.h"
#include "query/plan/field_names.h"
#include "query/plan/score_expr.h"
#include "sql/lexer/parser.h"
#include "sql/select/select_stmt.h"

namespace morvane::sql {

namespace {

// The comparison is exact and case-sensitive, so callers pass a name already through ascii_upper
// and write the list in capitals.
bool is_one_of(std::string_view upper, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (upper == n) return true;
  return false;
}

// Hands back the very reference it was given, so the result lives only as long as the argument. An
// empty argument passes. With "a_" followed by "b" the joined text would be "a___b", whose first
// "__" splits it into "a" and "_b"; hence the test on the last character.
const std::string& leading_arg(const std::string& arg, std::string_view func) {
  if (arg.find("__") != std::string::npos || (!arg.empty() && arg.back() == '_')) {
    throw SqlError::invalid_value(std::string(func) + " argument \"" + arg +
                                  "\" is not supported: an argument before the last may not contain \"__\" "
                                  "or end in \"_\"");
  }
  return arg;
}

// SUBSTRING bounds: finite, not negative, the length at most 100,000,000.
uint64_t substring_bound(double v, double max) {
  // The isfinite test is needed even beside `v > max`: SUBSTRING's start passes infinity as its
  // maximum, and NaN fails every comparison.
  if (!std::isfinite(v) || v < 0 || v > max) {
    throw SqlError::invalid_value("SUBSTRING start/length must be finite, non-negative, and bounded");
  }
  // 18446744073709551616 is 2^64, one past the largest uint64_t. Converting a double that large is
  // undefined behaviour, so the value saturates first. Only a start can get here, as a length is
  // capped far lower.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  // The cast drops the fraction: 2.7 becomes 2.
  return static_cast<uint64_t>(v);
}

}  // namespace

FieldOrBm25 Parser::parse_field_or_bm25() {
  if (at_kw(Kw::Case)) {
    skip();
    return alias_step(parse_case_item());
  }
  std::string name = expect_ident();
  // The "(" is only looked at, not taken: parse_function_item and its branches expect it to be the
  // current token.
  if (at(TokKind::LParen)) return parse_function_item(name);
  return alias_step(parse_json_path_tail(std::move(name)));
}

// Runs once the item's own tokens are consumed, so that AS, if present, is the current token.
// Without AS the encoded name itself becomes the field's name.
FieldOrBm25 Parser::alias_step(std::string name) {
  if (!at_kw(Kw::As)) return FieldOrBm25{FieldOrBm25::Field{std::move(name)}};
  skip();
  const std::string alias = expect_ident();
  return FieldOrBm25{FieldOrBm25::Field{query::alias_name(alias, name)}};
}

std::string Parser::parse_aggregate_call(const std::string& upper) {
  skip();  // "("
  bool star = false, distinct = false;
  std::string field;
  // The star, like DISTINCT below, is taken only if this aggregate has such a form; otherwise the
  // token is left for expect_ident to judge.
  if (at(TokKind::Star) && query::aggregate_called(upper, true, false)) {
    skip();
    star = true;
    field.push_back('*');
  } else {
    if (at_kw(Kw::Distinct) && query::aggregate_called(upper, false, true)) {
      skip();
      distinct = true;
    }
    field = expect_ident();
  }
  expect_rparen();
  // A flag is set only after a lookup with that same flag succeeded, so for the star and DISTINCT
  // forms this lookup cannot come back empty.
  return query::agg_name(query::aggregate_code(*query::aggregate_called(upper, star, distinct)), field);
}

FieldOrBm25 Parser::parse_function_item(const std::string& name) {
  const std::string upper = ascii_upper(name);
  if (is_one_of(upper, {"BM25", "BM25_NORM", "VECTOR_COSINE", "VECTOR_L2", "VECTOR_DOT", "VECTOR_L1",
                        "SEARCH_SCORE", "ST_DISTANCE_KM"})) {
    --pos;  // back onto the name: the item is a whole score expression
    query::ScoreExpr expr = parse_score_expr();
    if (at_kw(Kw::As)) {
      skip();
      std::string alias = expect_ident();
      return FieldOrBm25{FieldOrBm25::Score{std::move(expr), std::move(alias)}};
    }
    // Without an alias only an expression that is a lone Bm25 node is accepted, and it travels as
    // its field and query rather than as a score.
    if (auto* b = expr.get_if<query::ScoreExpr::Bm25>()) {
      return FieldOrBm25{FieldOrBm25::Bm25{b->field, b->query}};
    }
    throw SqlError::invalid_value("score expression in SELECT requires AS alias");
  }
  // Takes "(", one identifier and ")". As a sole argument is also the last one, it needs no
  // leading_arg check.
  const auto one_field = [&] {
    skip();
    std::string field = expect_ident();
    expect_rparen();
    return field;
  };
  if (upper == "ST_CENTROID") return alias_step(query::centroid_name(one_field()));
  if (upper == "ST_ASGEOJSON") return alias_step(query::as_geojson_name(one_field()));
  if (is_one_of(upper, {"LEN", "TRIM", "LOWER", "UPPER", "LTRIM", "RTRIM", "LENGTH", "DAY", "DOW", "YEAR", "HOUR",
                        "MONTH", "MINUTE", "SECOND", "QUARTER", "AGE_DAYS", "AGE_HOURS", "JSON_ARRAY_LENGTH"})) {
    // Encoding `upper` instead of `name` makes len(x) and LEN(x) the same field.
    return alias_step(query::func_name(upper, one_field()));
  }
  if (query::is_aggregate_word(upper)) return alias_step(parse_aggregate_call(upper));
  if (upper == "NOW" || upper == "UUIDV4") {
    skip();
    expect_rparen();
    return alias_step(query::func0_name(upper));
  }
  if (upper == "UUIDV5") {
    skip();
    const std::string ns = expect_str();
    expect_comma();
    const std::string key = expect_str();
    expect_rparen();
    return alias_step(query::uuidv5_name(leading_arg(ns, upper), key));
  }
  if (upper == "CONCAT") {
    skip();
    const std::string field = expect_ident();
    expect_comma();
    const std::string text = expect_str();
    expect_rparen();
    return alias_step(query::concat_name(leading_arg(field, upper), text));
  }
  if (upper == "REPLACE") {
    skip();
    const std::string field = expect_ident();
    expect_comma();
    const std::string from = expect_str();
    expect_comma();
    const std::string to = expect_str();
    expect_rparen();
    // Two arguments precede the last, so both are checked: a `from` of "a_" is refused, while a
    // `to` of "b_" is accepted.
    return alias_step(query::replace_name(leading_arg(field, upper), leading_arg(from, upper), to));
  }
  if (upper == "SUBSTRING") {
    skip();
    const std::string field = expect_ident();
    expect_comma();
    const double start = expect_num();
    expect_comma();
    const double length = expect_num();
    expect_rparen();
    // Bounds are checked after the closing parenthesis, so a syntax error in the call is reported
    // before a range error.
    const uint64_t s = substring_bound(start, std::numeric_limits<double>::infinity());
    const uint64_t n = substring_bound(length, 100000000.0);
    return alias_step(query::substring_name(leading_arg(field, upper), s, n));
  }
  if (upper == "DATE_TRUNC") {
    skip();
    const std::string unit = expect_date_trunc_unit();
    expect_comma();
    const std::string field = expect_ident();
    expect_rparen();
    // Here the field comes last, so unlike in CONCAT or SUBSTRING it may contain "__"; the unit is
    // checked instead.
    return alias_step(query::date_trunc_name(leading_arg(unit, upper), field));
  }
  // Not a function: the "(" stays for the caller, which refuses it.
  return alias_step(parse_json_path_tail(name));
}

std::string Parser::parse_case_item() {
  query::PlainCase out;
  // A CASE without ELSE yields null, as in SQL.
  out.else_val = json::Value(nullptr);
  for (;;) {
    if (at_kw(Kw::When)) {
      skip();
      query::CaseCond cond;
      // A condition is a single comparison of one field with one value; THEN must follow directly,
      // so AND and OR have no place here.
      cond.field = expect_ident();
      cond.op = parse_cmp_op();
      cond.val = parse_value();
      expect_kw(Kw::Then, "THEN");
      json::Value result = parse_value();
      out.branches.emplace_back(std::move(cond), std::move(result));
    } else if (at_kw(Kw::Else)) {
      skip();
      out.else_val = parse_value();
    } else {
      expect_kw(Kw::End, "END");
      break;
    }
  }
  // Reached with no branches by "CASE END" and "CASE ELSE 1 END", which both get through the loop.
  if (out.branches.empty()) throw SqlError::invalid_value("CASE requires at least one WHEN branch");
  return query::case_name(out);
}

}  // namespace morvane::sql
