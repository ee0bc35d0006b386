/*
 * Holds the shared base of the SQL parser: a cursor over a token list, and helpers that check the
 * token under it and turn it into a name, number, string, column type or JSON value. Readers of
 * single values accept a literal or a bound parameter, and each parameter read is recorded in
 * param_uses. Failures are thrown as SqlError, and the cursor is not moved back. Helpers that peek
 * first leave it on the offending token, while those that call advance() leave it one past, unless
 * that token is the last.
 */
#include "sql/lexer/parser.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "common/float_narrow.h"
#include "scalar/scalar.h"

namespace morvane::sql {

// Must throw on every path, since non-void callers end with this call and return nothing after it.
// Eof gets its own error because there is no written token to quote.
void fail_at(const Tok& t, std::string_view expected) {
  if (t.kind == TokKind::Eof) throw SqlError::unexpected_eof(expected);
  throw SqlError::unexpected_token(written_text(t), expected);
}

json::Value number_value(const Tok& t) {
  switch (t.int_kind) {
    case IntKind::Unsigned: return json::Value(t.int_bits);
    // int_bits carries the two's complement pattern of a signed value, so all bits set reads back
    // as -1.
    case IntKind::Signed: return json::Value(static_cast<int64_t>(t.int_bits));
    case IntKind::None: break;
  }
  return json::Value(t.num);
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Only `a` is folded, so `upper` must already be in upper case; a lower-case letter there can
// never match. Bytes outside a-z are compared as they are.
bool ascii_iequals(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upper[i]) return false;
  }
  return true;
}

// The size of param_uses is taken from the member `params`, after params_in has been moved into
// it, so `params` must be initialised first.
Parser::Parser(std::vector<Tok> tokens_in, std::vector<json::Value> params_in)
    : tokens(std::move(tokens_in)), params(std::move(params_in)), param_uses(params.size(), 0) {
  // A closing Eof is guaranteed, even for an empty list, so tokens[pos] is valid from the start.
  if (tokens.empty() || tokens.back().kind != TokKind::Eof) tokens.push_back(Tok::of(TokKind::Eof));
}

Tok Parser::advance() {
  Tok t = tokens[pos];
  skip();
  return t;
}

// The cursor stops on the last token. Reading at the end therefore yields Eof again and again
// instead of running off the list.
void Parser::skip() {
  if (pos + 1 < tokens.size()) ++pos;
}

void Parser::fail_here(std::string_view expected) const { fail_at(peek(), expected); }

void Parser::expect_tok(TokKind k, std::string_view expected) {
  if (peek().kind != k) fail_here(expected);
  skip();
}

void Parser::expect_kw(Kw kw, std::string_view expected) {
  if (!peek().is_kw(kw)) fail_here(expected);
  skip();
}

// Indexes count from 1, so index 1 reads params[0]. Index 0 must be refused before the
// subtraction, which would wrap around. Marks are OR-ed in, so a parameter used in several ways
// keeps them all.
const json::Value& Parser::param_value(uint64_t index) const {
  if (index == 0 || index > params.size()) throw SqlError::param_out_of_range(index, params.size());
  param_uses[index - 1] |= kFolded;
  return params[index - 1];
}

const json::Value& Parser::late_param_value(uint64_t index) const {
  if (index == 0 || index > params.size()) throw SqlError::param_out_of_range(index, params.size());
  param_uses[index - 1] |= kLate;
  return params[index - 1];
}

const json::Value& Parser::key_param_value(uint64_t index) const {
  if (index == 0 || index > params.size()) throw SqlError::param_out_of_range(index, params.size());
  uint8_t& uses = param_uses[index - 1];
  // kKey stands alone only while the parameter has a single use as a key. A first key use turns 0
  // into kKey; a second adds kFolded, as does a key use after a late one.
  uses |= uses != 0 ? kFolded : kKey;
  return params[index - 1];
}

std::string Parser::expect_ident() {
  Tok& t = tokens[pos];
  switch (t.kind) {
    case TokKind::Ident:
    case TokKind::Str: {
      std::string out = t.text;
      skip();
      return out;
    }
    // Keywords also serve as names, but come back in the spelling of kw_to_str, not as they were
    // typed.
    case TokKind::Kw: {
      const Kw kw = t.kw;
      skip();
      return std::string(kw_to_str(kw));
    }
    default: {
      const Tok met = advance();
      fail_at(met, "identifier");
    }
  }
}

// Takes no leading minus: a Dash token fails here, so a negative value can come in through a
// parameter.
double Parser::expect_num() {
  const Tok t = advance();
  switch (t.kind) {
    case TokKind::Num:
      return t.num;
    case TokKind::Param: {
      const json::Value& v = param_value(t.param);
      if (!v.is_number()) throw SqlError::param_type_mismatch(t.param, "number");
      return v.number();
    }
    default:
      fail_at(t, "number");
  }
}

std::string Parser::expect_str() {
  const Tok t = advance();
  switch (t.kind) {
    case TokKind::Str:
      return t.text;
    case TokKind::Param: {
      const json::Value& v = param_value(t.param);
      if (!v.is_string()) throw SqlError::param_type_mismatch(t.param, "string");
      return v.as_string();
    }
    default:
      fail_at(t, "string literal");
  }
}

std::string Parser::expect_date_trunc_unit() {
  // The unit is checked while parsing, whether it was a literal or a parameter, so a misspelt one
  // fails before the statement is run.
  std::string unit = expect_str();
  if (!scalar::date_trunc_unit_known(unit))
    throw SqlError::invalid_value("DATE_TRUNC unit '" + unit +
                                  "' is unknown: expected year, quarter, month, day, hour, minute or second");
  return unit;
}

uint64_t Parser::expect_usize() {
  const double v = expect_num();
  if (!std::isfinite(v) || v < 0) {
    throw SqlError::invalid_value("expected non-negative integer, got " + display_number(v));
  }
  // 2^64 is the first double beyond the largest u64.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

namespace {

uint64_t now_millis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

json::Value geometry_from_text(const std::string& text) {
  json::Value v;
  try {
    v = json::parse(text);
  } catch (const JsonError& e) {
    // Rethrown as SqlError because parse_explained and its callers deal in that type, not in
    // JsonError.
    throw SqlError::invalid_value(std::string("ST_GeomFromGeoJSON: invalid JSON: ") + e.what());
  }
  // Checks the outer shape only. Geometry collections carry "geometries" in place of
  // "coordinates"; a GeoJSON Feature, which has "geometry", is refused.
  if (!v.is_object() || !v.get("type") || (!v.get("coordinates") && !v.get("geometries"))) {
    throw SqlError::invalid_value(
        "ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have \"type\" and \"coordinates\" or "
        "\"geometries\")");
  }
  return v;
}

}  // namespace

json::Value Parser::parse_value() {
  const Tok& t = peek();
  if (t.kind == TokKind::Ident) {
    if (ascii_iequals(t.text, "NOW")) {
      skip();
      expect_lparen();
      expect_rparen();
      // The call is folded to a plain number of milliseconds since the epoch at parse time, so
      // parsing the text again can give another value.
      return json::Value(now_millis());
    }
    if (ascii_iequals(t.text, "ST_GEOMFROMGEOJSON")) {
      skip();
      expect_lparen();
      const std::string text = expect_str();
      expect_rparen();
      return geometry_from_text(text);
    }
  }
  if (t.kind == TokKind::LBracket) {
    const std::vector<float> floats = parse_f32_array();
    json::Array arr;
    arr.reserve(floats.size());
    for (float f : floats) {
      if (std::isfinite(f)) {
        arr.emplace_back(static_cast<double>(f));
      } else {
        // JSON has no infinity or NaN, so such an element becomes null and the positions of the
        // others are kept.
        arr.emplace_back(nullptr);
      }
    }
    return json::Value(std::move(arr));
  }
  // Copies the token, so the error below can still name it once the cursor has moved on.
  const Tok met = advance();
  switch (met.kind) {
    case TokKind::Kw:
      if (met.kw == Kw::Null) return json::Value(nullptr);
      if (met.kw == Kw::True) return json::Value(true);
      if (met.kw == Kw::False) return json::Value(false);
      break;
    case TokKind::Str:
      return json::Value(met.text);
    case TokKind::Num:
      if (!std::isfinite(met.num)) throw SqlError::invalid_number(display_number(met.num));
      return number_value(met);
    case TokKind::Param:
      return param_value(met.param);
    default:
      break;
  }
  fail_at(met, "value");
}

FieldType Parser::parse_type() {
  const std::string word = expect_ident();
  const std::string up = ascii_upper(word);
  for (FieldType ty : schema::kAllFieldTypes) {
    if (up == schema::sql_type_word(ty)) return ty;
  }
  static constexpr std::string_view kTypes = "TEXT, INTEGER, REAL, TIMESTAMPTZ, GEO, VECTOR, or JSON";
  // The type words of other dialects, and the type that holds their values.
  static constexpr std::pair<std::string_view, std::string_view> kOther[] = {
      {"INT", "INTEGER"},      {"INT4", "INTEGER"},    {"INT8", "INTEGER"},    {"BIGINT", "INTEGER"},
      {"SMALLINT", "INTEGER"}, {"TINYINT", "INTEGER"}, {"SERIAL", "INTEGER"},  {"HUGEINT", "INTEGER"},
      {"VARCHAR", "TEXT"},     {"CHAR", "TEXT"},       {"CHARACTER", "TEXT"},  {"STRING", "TEXT"},
      {"NVARCHAR", "TEXT"},    {"CLOB", "TEXT"},       {"UUID", "TEXT"},       {"FLOAT", "REAL"},
      {"FLOAT4", "REAL"},      {"FLOAT8", "REAL"},     {"DOUBLE", "REAL"},     {"NUMERIC", "REAL"},
      {"DECIMAL", "REAL"},     {"BOOLEAN", "JSON"},    {"BOOL", "JSON"},       {"TIMESTAMP", "TIMESTAMPTZ"},
      {"DATETIME", "TIMESTAMPTZ"}, {"DATE", "TIMESTAMPTZ"}, {"TIME", "TIMESTAMPTZ"}, {"JSONB", "JSON"},
      {"OBJECT", "JSON"},      {"MAP", "JSON"},        {"STRUCT", "JSON"},     {"GEOMETRY", "GEO"},
      {"GEOGRAPHY", "GEO"},    {"POINT", "GEO"},       {"ARRAY", "VECTOR"},
  };
  // Reached only when no supported type matched. For `bigint` the error keeps the word as read,
  // and its message says to write INTEGER.
  for (const auto& [other, ours] : kOther) {
    if (up != other) continue;
    throw SqlError::mistake(word, kTypes,
                            "unknown column type " + up + ": write " + std::string(ours) +
                                " (the types are TEXT, INTEGER, REAL, TIMESTAMPTZ, GEO, VECTOR and JSON)");
  }
  throw SqlError::unexpected_token(word, kTypes);
}

// Reads number literals only, not parameters. `[]` gives an empty vector, and running into Eof
// before the bracket closes fails in the default branch.
std::vector<float> Parser::parse_f32_array() {
  expect_lbracket();
  std::vector<float> out;
  for (;;) {
    const Tok& t = peek();
    switch (t.kind) {
      case TokKind::Num:
        out.push_back(narrow_to_f32(t.num));
        skip();
        break;
      case TokKind::Comma:
        skip();
        break;
      // The minus is a token of its own, so -1.5 arrives as Dash then Num and is negated here.
      // Exactly one is allowed: a second Dash fails.
      case TokKind::Dash: {
        skip();
        const Tok n = advance();
        if (n.kind != TokKind::Num) fail_at(n, "number after -");
        out.push_back(narrow_to_f32(-n.num));
        break;
      }
      case TokKind::RBracket:
        skip();
        return out;
      default:
        fail_at(t, "number or ]");
    }
  }
}

}  // namespace morvane::sql
