// The conditions an index answers: nearest-neighbour vector search, BM25
// thresholds and the spatial predicates, with the vector, POINT and POLYGON
// literals they share. Points are written longitude first and kept latitude
// first, as the spatial index keeps them.
#include <cmath>
#include <limits>
#include <utility>

#include "common/float_narrow.h"
#include "sql/lexer/parser.h"
#include "sql/statements/cond_expr.h"

namespace morvane::sql {

namespace {

constexpr uint64_t kMaxVectorNearK = 1000000;

}  // namespace

// The function name is already consumed, so reading starts at "(". The query vector may be a
// literal or a bound array.
CondExpr Parser::parse_vector_near_function() {
  expect_lparen();
  std::string field = expect_ident();
  expect_comma();
  std::vector<float> query = parse_f32_array_or_param();
  // A missing k gets its own message; without this test expect_comma would report no more than the
  // missing comma.
  if (at(TokKind::RParen))
    throw SqlError::mistake(written_text(peek()), ",",
                            "VECTOR_NEAR takes how many nearest documents to keep: write VECTOR_NEAR(" + field +
                                ", [...], k), for example k = 10");
  expect_comma();
  const uint64_t k = expect_usize();
  if (k > kMaxVectorNearK) {
    throw SqlError::invalid_value("VECTOR_NEAR k too large (> " + std::to_string(kMaxVectorNearK) + ")");
  }
  expect_rparen();
  return CondExpr::VectorNear{std::move(field), std::move(query), k};
}

CondExpr Parser::parse_bm25_function() {
  expect_lparen();
  std::string field = expect_ident();
  expect_comma();
  std::string query = expect_str();
  expect_rparen();
  return CondExpr::Bm25Func{std::move(field), std::move(query)};
}

CondExpr Parser::parse_bm25_threshold() {
  CondExpr::Bm25Func f = std::get<CondExpr::Bm25Func>(parse_bm25_function().v);
  const bool inclusive = at(TokKind::Gte);
  if (!inclusive && !at(TokKind::Gt)) fail_at(peek(), "> or >= after BM25(...)");
  skip();
  // The adjustment below goes toward minus infinity so that it lowers thresholds of either sign:
  // >= 2 is kept as > 1.9999999999999998, and >= -1 as > -1.0000000000000002.
  double threshold = expect_num();
  // The BM25 step keeps a score strictly above its threshold, so ">= t" is
  // carried as "> the double just below t", which a score equal to t passes.
  if (inclusive) threshold = std::nextafter(threshold, -std::numeric_limits<double>::infinity());
  return CondExpr::Bm25{std::move(f.field), std::move(f.query), threshold};
}

// Expects one of the seven upper-case names listed in parse_condition; whatever the earlier
// branches do not match is read as ST_CONTAINS.
CondExpr Parser::parse_spatial_function(std::string_view name) {
  expect_lparen();
  std::string field = expect_ident();
  expect_comma();
  if (name == "ST_AREA" || name == "ST_LENGTH") {
    const double min = expect_num();
    expect_rparen();
    if (name == "ST_AREA") return CondExpr::StArea{std::move(field), min};
    return CondExpr::StLength{std::move(field), min};
  }
  if (name == "ST_DWITHIN" || name == "ST_DISTANCE") {
    // The literal yields longitude then latitude, while both results take latitude first:
    // POINT(2.35 48.86) must arrive as lat 48.86, lon 2.35. The two results also order their
    // members differently, and since the numbers are all doubles a swap would still compile.
    const auto [lon, lat] = parse_point_literal();
    expect_comma();
    const double km = expect_num();
    expect_rparen();
    if (name == "ST_DWITHIN") return CondExpr::StDWithin{lat, lon, km, std::move(field)};
    return CondExpr::StDistance{std::move(field), lat, lon, km};
  }
  if (name == "ST_WITHIN" || name == "ST_INTERSECTS") {
    std::vector<std::array<double, 2>> polygon = parse_polygon_with_keyword();
    expect_rparen();
    if (name == "ST_WITHIN") return CondExpr::StWithin{std::move(polygon), std::move(field)};
    return CondExpr::StIntersects{std::move(polygon), std::move(field)};
  }
  // ST_CONTAINS: a point or a polygon.
  const std::string shape = expect_ident();
  const std::string upper = ascii_upper(shape);
  if (upper == "POLYGON") {
    std::vector<std::array<double, 2>> polygon = parse_polygon_literal();
    expect_rparen();
    return CondExpr::StContains{std::move(polygon), std::move(field)};
  }
  if (upper != "POINT") throw SqlError::unexpected_token(shape, "POINT or POLYGON");
  // The word POINT was consumed to choose the shape, so parse_point_literal, which reads that word
  // itself, cannot be used. The two closing parentheses at the end are the point's and the
  // function's.
  expect_lparen();
  const double lon = expect_num();
  comma_in_point();
  const double lat = expect_num();
  expect_rparen();
  expect_rparen();
  return CondExpr::StContainsPoint{lat, lon, std::move(field)};
}

// Takes the whole array or nothing: the first element that is not a number raises the mismatch. n
// serves only to name the parameter in that error. An empty array gives an empty vector.
std::vector<float> param_f32_array(const json::Value& v, uint64_t n) {
  if (!v.is_array()) throw SqlError::param_type_mismatch(n, "array of numbers");
  const json::Array& items = v.as_array();
  std::vector<float> out;
  out.reserve(items.size());
  for (const json::Value& item : items) {
    if (!item.is_number()) throw SqlError::param_type_mismatch(n, "array of numbers");
    out.push_back(narrow_to_f32(item.is_f64() ? item.as_f64_raw() : item.number()));
  }
  return out;
}

std::vector<float> Parser::parse_f32_array_or_param() {
  if (!at(TokKind::Param)) return parse_f32_array();
  const uint64_t n = peek().param;
  skip();
  return param_f32_array(param_value(n), n);
}

// Parameter numbers start at 1, so 0 in param means a literal was read. The number is stored after
// the conversion and stays 0 if that throws.
std::vector<float> Parser::parse_f32_array_or_late_param(uint64_t& param) {
  param = 0;
  if (!at(TokKind::Param)) return parse_f32_array();
  const uint64_t n = peek().param;
  skip();
  std::vector<float> out = param_f32_array(late_param_value(n), n);
  param = n;
  return out;
}

// Called between the two numbers of a point; does nothing unless a comma stands there.
void Parser::comma_in_point() {
  if (!at(TokKind::Comma)) return;
  throw SqlError::mistake(written_text(peek()), "number",
                          "POINT takes longitude and latitude separated by a space, as WKT writes them: write "
                          "POINT(lon lat), for example POINT(2.35 48.86), without a comma");
}

// Returns the pair as written, longitude first; unlike in parse_polygon_literal, the swap is left
// to the caller.
std::pair<double, double> Parser::parse_point_literal() {
  const std::string word = expect_ident();
  if (ascii_upper(word) != "POINT") throw SqlError::unexpected_token(word, "POINT");
  expect_lparen();
  const double first = expect_num();
  comma_in_point();
  const double second = expect_num();
  expect_rparen();
  return {first, second};
}

// Reads one ring and swaps each point on the way in: POLYGON((2 48, 3 49, 2 50)) starts with {48,
// 2}. A comma after the ring's closing parenthesis is refused, so a second ring cannot follow.
std::vector<std::array<double, 2>> Parser::parse_polygon_literal() {
  expect_lparen();
  expect_lparen();
  std::vector<std::array<double, 2>> out;
  for (;;) {
    const double x = expect_num();
    const double y = expect_num();
    out.push_back({y, x});
    if (!at(TokKind::Comma)) break;
    skip();
  }
  expect_rparen();
  expect_rparen();
  return out;
}

// ST_CONTAINS calls parse_polygon_literal directly instead, having read the word already.
std::vector<std::array<double, 2>> Parser::parse_polygon_with_keyword() {
  const std::string word = expect_ident();
  if (ascii_upper(word) != "POLYGON") throw SqlError::unexpected_token(word, "POLYGON");
  return parse_polygon_literal();
}

}  // namespace morvane::sql
