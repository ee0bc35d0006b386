/*
 * Checks the SQL parser in two layers. The first drives single Parser steps over tokenized text
 * and compares the value returned, the error message and, for many failures, the token index where
 * the cursor stops. The second hands whole statements to parse_mutation_inner and compares the
 * resulting CompiledMutation, field by field for CREATE TABLE. Small helpers build parsers, turn a
 * thrown SqlError into text and assemble the expected column definitions. Bound parameters are
 * passed next to the SQL and addressed from $1, so the order of each params list matters to the
 * cases that use it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/json.h"
#include "sql/lexer/lexer.h"
#include "sql/lexer/parser.h"
#include "sql/statements/compiled_mutation.h"

namespace morvane::sql {
namespace {

// The whole text is tokenized before the parser exists, so a lexical error is thrown here and not
// from a later parse step.
Parser parser(const std::string& sql, std::vector<json::Value> params = {}) {
  return Parser(tokenize(sql), std::move(params));
}

// The message of the SqlError that `step` throws on `p` ("<no error>" when
// it succeeds).
std::string error_of(Parser& p, const std::function<void(Parser&)>& step) {
  try {
    step(p);
  } catch (const SqlError& e) {
    // The return type is std::string, so the message is copied out before the exception object is
    // destroyed.
    return e.what();
  }
  return "<no error>";
}

// For failures where the cursor does not matter: the parser is local and gone on return. Use
// expect_failure when the position has to be checked too.
std::string error_of(const std::string& sql, const std::function<void(Parser&)>& step,
                     std::vector<json::Value> params = {}) {
  // Built outside the try block of the other overload, so a text that does not even tokenize
  // escapes as an exception instead of coming back as a message.
  Parser p = parser(sql, std::move(params));
  return error_of(p, step);
}

// Runs `step` on a parser over `sql`; expects it to fail with `message` and
// the cursor to stand at `pos` afterwards.
void expect_failure(const std::string& sql, const std::function<void(Parser&)>& step, const std::string& message,
                    size_t pos, std::vector<json::Value> params = {}) {
  Parser p = parser(sql, std::move(params));
  // The step runs while these arguments are evaluated, so the position may be read only after this
  // line.
  EXPECT_EQ(error_of(p, step), message) << sql;
  // The position counts tokens, not characters, and Eof is a token of its own at the end.
  EXPECT_EQ(p.pos, pos) << sql;
}

// The list for `a` is the identifier at index 0 and Eof at index 1. Advancing at Eof returns Eof
// again and leaves the cursor at 1, so code that reads on after the end cannot run off the list.
TEST(SqlParser, AdvanceStopsAtEof) {
  Parser p = parser("a");
  EXPECT_EQ(p.advance(), Tok::ident("a"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.advance().kind, TokKind::Eof);
    EXPECT_EQ(p.pos, 1u);
  }
}

TEST(SqlParser, CursorAfterFailures) {
  using P = Parser&;
  struct Case {
    std::string sql;
    std::function<void(Parser&)> step;
    std::string message;
    // Index of the token the parser would read next after the failure.
    size_t pos;
  };
  // Positions can be traced by counting tokens. In `NOW(` the name and the parenthesis are
  // consumed and Eof is refused, which leaves 2. `[1 x]` stops at 2 because the x is not consumed,
  // but `[1 - x]` stops at 4 because the token after a dash is. A parameter token counts as
  // consumed even when no value is bound to it. The 400 nines tokenize as infinity, which
  // parse_value refuses as a single value.
  const std::vector<Case> cases = {
      // punctuation and keywords: not consumed
      {"x", [](P p) { p.expect_comma(); }, "expected ,, got `x`", 0},
      {"", [](P p) { p.expect_comma(); }, "unexpected end of input, expected ,", 0},
      {"(", [](P p) { p.expect_rparen(); }, "expected ), got `(`", 0},
      {"x", [](P p) { p.expect_dot(); }, "expected ., got `x`", 0},
      {"x", [](P p) { p.expect_colon(); }, "expected :, got `x`", 0},
      {"x", [](P p) { p.expect_lbracket(); }, "expected [, got `x`", 0},
      {"x", [](P p) { p.expect_rbracket(); }, "expected ], got `x`", 0},
      {"x", [](P p) { p.expect_lparen(); }, "expected (, got `x`", 0},
      {"select", [](P p) { p.expect_kw(Kw::Into, "INTO"); }, "expected INTO, got `SELECT`", 0},
      {"", [](P p) { p.expect_kw(Kw::Set, "SET"); }, "unexpected end of input, expected SET", 0},
      // value reads: the token failed on is consumed (Eof stays)
      {", x", [](P p) { p.expect_ident(); }, "expected identifier, got `,`", 1},
      {"", [](P p) { p.expect_ident(); }, "unexpected end of input, expected identifier", 0},
      {"'5'", [](P p) { p.expect_num(); }, "expected number, got `'5'`", 1},
      {"", [](P p) { p.expect_num(); }, "unexpected end of input, expected number", 0},
      {"5", [](P p) { p.expect_str(); }, "expected string literal, got `5`", 1},
      {"", [](P p) { p.expect_str(); }, "unexpected end of input, expected string literal", 0},
      {"-1 x", [](P p) { p.expect_usize(); }, "invalid value: expected non-negative integer, got -1", 1},
      {"$1", [](P p) { p.expect_num(); }, "parameter $1 out of range (only 0 parameter(s) provided)", 1},
      {"- 5", [](P p) { p.parse_value(); }, "expected value, got `-`", 1},
      {"{", [](P p) { p.parse_value(); }, "expected value, got `{`", 1},
      {"select", [](P p) { p.parse_value(); }, "expected value, got `SELECT`", 1},
      {"x", [](P p) { p.parse_value(); }, "expected value, got `x`", 1},
      {"", [](P p) { p.parse_value(); }, "unexpected end of input, expected value", 0},
      {"now x", [](P p) { p.parse_value(); }, "expected (, got `x`", 1},
      {"NOW(", [](P p) { p.parse_value(); }, "unexpected end of input, expected )", 2},
      {std::string(400, '9'), [](P p) { p.parse_value(); }, "invalid number: `inf`", 1},
      {"varchar x", [](P p) { p.parse_type(); },
       "unknown column type VARCHAR: write TEXT (the types are TEXT, INTEGER, REAL, TIMESTAMPTZ, GEO, VECTOR and JSON)",
       1},
      {"blob x", [](P p) { p.parse_type(); }, "expected TEXT, INTEGER, REAL, TIMESTAMPTZ, GEO, VECTOR, or JSON, got `blob`",
       1},
      {"[1 x]", [](P p) { p.parse_f32_array(); }, "expected number or ], got `x`", 2},
      {"[1 - x]", [](P p) { p.parse_f32_array(); }, "expected number after -, got `x`", 4},
  };
  for (const auto& c : cases) expect_failure(c.sql, c.step, c.message, c.pos);
}

TEST(SqlParser, Names) {
  struct Case {
    std::string sql;
    std::string name;
  };
  // A keyword used as a name comes back in the lower-case spelling of the keyword table, so KEY
  // gives key and Vector_Near gives vector_near. Other words keep their letter case, as MiXed
  // does, and quoted names are taken as written, spaces included.
  for (const auto& c : std::vector<Case>{{"key", "key"}, {"KEY", "key"}, {"'My Table'", "My Table"},
                                         {"\"Quoted\"", "Quoted"}, {"Vector_Near", "vector_near"},
                                         {"MiXed", "MiXed"}, {"users/alice", "users/alice"}}) {
    Parser p = parser(c.sql);
    EXPECT_EQ(p.expect_ident(), c.name) << c.sql;
    // Shows that the name took up the whole text, which matters for `users/alice`: it has to be
    // one token, not three.
    EXPECT_TRUE(p.at_eof());
  }
}

TEST(SqlParser, NumbersAndStrings) {
  // The place in this list is the parameter number: $1 is the unsigned 7, $4 the string, $5 the
  // null and $6 the large integer.
  const std::vector<json::Value> params = {json::Value(uint64_t{7}), json::Value(int64_t{-3}), json::Value(2.5),
                                           json::Value("s"), json::Value(nullptr),
                                           json::Value(uint64_t{9007199254740993ull})};
  Parser p = parser("4 $1 $2 $3 $6", params);
  EXPECT_EQ(p.expect_num(), 4.0);
  EXPECT_EQ(p.expect_num(), 7.0);
  EXPECT_EQ(p.expect_num(), -3.0);
  EXPECT_EQ(p.expect_num(), 2.5);
  // The bound integer 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to the
  // even neighbour 9007199254740992. expect_num is therefore not exact for large integers.
  EXPECT_EQ(p.expect_num(), 9007199254740992.0);
  Parser s = parser("'a' $4", params);
  EXPECT_EQ(s.expect_str(), "a");
  EXPECT_EQ(s.expect_str(), "s");
  // Parameters are not converted between kinds: a string or null is no number, and a number is no
  // string. The cursor ends at 1 because the parameter token is consumed before its value is
  // checked.
  expect_failure("$4", [](Parser& q) { q.expect_num(); }, "parameter $4: expected number", 1, params);
  expect_failure("$5", [](Parser& q) { q.expect_num(); }, "parameter $5: expected number", 1, params);
  expect_failure("$1", [](Parser& q) { q.expect_str(); }, "parameter $1: expected string", 1, params);
  expect_failure("$7", [](Parser& q) { q.expect_str(); }, "parameter $7 out of range (only 6 parameter(s) provided)",
                 1, params);
}

TEST(SqlParser, Usize) {
  struct Case {
    std::string sql;
    uint64_t want;
  };
  // Fractions are cut off, not rounded, so 2.9 gives 2. Finite values beyond 64 bits are clamped:
  // the 24-digit number yields the largest uint64_t instead of an error.
  for (const auto& c : std::vector<Case>{{"2.9", 2},
                                         {"-0.0", 0},
                                         {"0", 0},
                                         {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
                                         {"100000000000000000000000", std::numeric_limits<uint64_t>::max()},
                                         {"$1", 12}}) {
    Parser p = parser(c.sql, {json::Value(uint64_t{12})});
    EXPECT_EQ(p.expect_usize(), c.want) << c.sql;
  }
  // Infinity is refused although large finite numbers are clamped, and negative numbers are
  // refused before any cutting, so the message still shows -2.5.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"-1", "invalid value: expected non-negative integer, got -1"},
      {"-2.5", "invalid value: expected non-negative integer, got -2.5"},
      {std::string(400, '9'), "invalid value: expected non-negative integer, got inf"},
      {"$1", "parameter $1: expected number"},
  };
  for (const auto& [sql, message] : bad) {
    // The bound value is the string "5", so the `$1` case shows that digits inside a string are
    // not read as a number.
    expect_failure(sql, [](Parser& p) { p.expect_usize(); }, message, 1, {json::Value("5")});
  }
}

TEST(SqlParser, Values) {
  json::Object obj;
  obj.set("a", json::Value(1));
  // One parameter for each kind whose identity has to survive: unsigned, object, signed and
  // double.
  const std::vector<json::Value> params = {json::Value(uint64_t{5}), json::Value(obj), json::Value(int64_t{-2}),
                                           json::Value(1.5)};
  struct Case {
    std::string sql;
    // An empty text marks a case that must throw; it cannot clash with a real result, since no
    // JSON value has an empty text.
    std::string json;  // compact JSON text of the value
  };
  // Vector elements pass through single precision, so 0.1 prints as 0.10000000149011612 and 50
  // nines overflow to infinity, which is written as null. Commas in a vector may be missing or
  // repeated, and a separate dash negates the number after it: `[1 - 2,, 3,]` has the elements 1,
  // -2 and 3. Geometry objects keep extra members such as x, and their members print in key order,
  // not in the order of the text.
  const std::vector<Case> cases = {
      {"3", "3"},
      {"3.0", "3.0"},
      {"-7", "-7"},
      {"-0", "0"},
      {"9007199254740993", "9007199254740993"},
      {"1e3", "1000.0"},
      {"-0.5", "-0.5"},
      {"'x'", "\"x\""},
      {"\"y\"", "\"y\""},
      {"NULL", "null"},
      {"true", "true"},
      {"FALSE", "false"},
      {"$1", "5"},
      {"$2", "{\"a\":1}"},
      {"$3", "-2"},
      {"$4", "1.5"},
      {"[0.5, -1, 2]", "[0.5,-1.0,2.0]"},
      {"[]", "[]"},
      {"[0.1]", "[0.10000000149011612]"},
      {"[1 - 2,, 3,]", "[1.0,-2.0,3.0]"},
      {"[" + std::string(50, '9') + ", 1]", "[null,1.0]"},
      {"[$1]", ""},  // a parameter is no vector element
      {"ST_GeomFromGeoJSON('{\"type\":\"Point\",\"coordinates\":[1,2],\"x\":true}')",
       "{\"coordinates\":[1,2],\"type\":\"Point\",\"x\":true}"},
      {"st_geomfromgeojson('{\"type\":\"GeometryCollection\",\"geometries\":[]}')",
       "{\"geometries\":[],\"type\":\"GeometryCollection\"}"},
  };
  for (const auto& c : cases) {
    Parser p = parser(c.sql, params);
    if (c.json.empty()) {
      EXPECT_THROW(p.parse_value(), SqlError) << c.sql;
      // A failed step leaves the cursor inside the text, so the checks below do not apply.
      continue;
    }
    EXPECT_EQ(json::to_string(p.parse_value()), c.json) << c.sql;
    EXPECT_TRUE(p.at_eof()) << c.sql;
  }
  // Integers from the text are integers, other numbers doubles; parameters
  // keep their kind.
  EXPECT_TRUE(parser("3").parse_value().is_u64());
  // The sign decides the integer kind: 3 is held as unsigned, -3 as signed.
  EXPECT_TRUE(parser("-3").parse_value().is_i64());
  EXPECT_TRUE(parser("3.5").parse_value().is_f64());
  // Bound values are not normalized on the way through: $1 stays unsigned and $3 stays signed.
  Parser kinds = parser("$1 $3", params);
  EXPECT_TRUE(kinds.parse_value().is_u64());
  EXPECT_TRUE(kinds.parse_value().is_i64());
  // An element is the single-precision value widened, not the nearest double.
  EXPECT_EQ(parser("[0.1]").parse_value().as_array()[0].as_f64_raw(), static_cast<double>(0.1f));

  const json::Value now = parser("now()").parse_value();
  // Ends the test when the kind is wrong, so as_u64 below is called on an unsigned value only.
  ASSERT_TRUE(now.is_u64());
  // A present-day Unix time has 13 digits in milliseconds, against 10 in seconds and 16 in
  // microseconds, so the length checks the unit without depending on the clock's exact value.
  EXPECT_EQ(std::to_string(now.as_u64()).size(), 13u);

  const std::string bad_geo =
      "invalid value: ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have \"type\" and \"coordinates\" or "
      "\"geometries\")";
  // The first three fail in different ways with one message: a type without coordinates, valid
  // JSON that is no object, and coordinates without a type. The next two fail before any JSON is
  // read, as the argument must be a parenthesized string literal.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"ST_GeomFromGeoJSON('{\"type\":\"Point\"}')", bad_geo},
      {"ST_GeomFromGeoJSON('[1]')", bad_geo},
      {"ST_GeomFromGeoJSON('{\"coordinates\":[1,2]}')", bad_geo},
      {"ST_GeomFromGeoJSON(5)", "expected string literal, got `5`"},
      {"ST_GeomFromGeoJSON 'x'", "expected (, got `'x'`"},
      {"$5", "parameter $5 out of range (only 4 parameter(s) provided)"},
  };
  for (const auto& [sql, message] : errors) {
    EXPECT_EQ(error_of(sql, [](Parser& q) { q.parse_value(); }, params), message) << sql;
  }
  const std::string not_json = error_of("ST_GeomFromGeoJSON('nope')", [](Parser& q) { q.parse_value(); });
  // rfind with start 0 can match only at the beginning, so this is a prefix test. The rest of the
  // message is the JSON reader's own detail and is not pinned.
  EXPECT_EQ(not_json.rfind("invalid value: ST_GeomFromGeoJSON: invalid JSON: ", 0), 0u) << not_json;
  // The fixed prefix is 49 characters long, so more than 50 means that at least two characters of
  // detail follow it.
  EXPECT_GT(not_json.size(), 50u);
}

TEST(SqlParser, Types) {
  struct Case {
    std::string sql;
    FieldType ty;
  };
  // Type names match in any letter case and may be quoted, since they are read like other names.
  for (const auto& c : std::vector<Case>{{"integer", FieldType::Integer},
                                         {"Integer", FieldType::Integer},
                                         {"'INTEGER'", FieldType::Integer},
                                         {"text", FieldType::Text},
                                         {"REAL", FieldType::Real},
                                         {"TimestampTZ", FieldType::Timestamptz},
                                         {"geo", FieldType::Geo},
                                         {"vector", FieldType::Vector},
                                         {"JSON", FieldType::Json}}) {
    EXPECT_EQ(parser(c.sql).parse_type(), c.ty) << c.sql;
  }
  // There are no aliases: common SQL spellings such as int or float are refused, not mapped to a
  // supported type.
  for (const char* bad : {"int", "VARCHAR", "float", "boolean", "key"}) {
    EXPECT_THROW(parser(bad).parse_type(), SqlError) << bad;
  }
}

TEST(SqlParser, VectorLiterals) {
  struct Case {
    std::string sql;
    std::vector<float> want;
  };
  // Commas count as optional filler, so `[1 2 3]` has three elements and leading, doubled or
  // trailing commas add none. In `[,1,,- 2,]` the dash is a token of its own and the parser
  // applies it to the 2, while the -1 of the second case already arrives as one negative number.
  for (const auto& c : std::vector<Case>{{"[]", {}},
                                         {"[0.5, -1, 2]", {0.5f, -1.0f, 2.0f}},
                                         {"[1 2 3]", {1, 2, 3}},
                                         {"[,1,,- 2,]", {1, -2}},
                                         {"[0.1]", {0.1f}}}) {
    Parser p = parser(c.sql);
    EXPECT_EQ(p.parse_f32_array(), c.want) << c.sql;
    EXPECT_TRUE(p.at_eof());
  }
  // The literal is close to 1e50: finite as a double, but beyond the largest float of about
  // 3.4e38. Narrowing gives infinity without an error.
  const float big = parser("[" + std::string(50, '9') + "]").parse_f32_array().at(0);
  EXPECT_TRUE(std::isinf(big));
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"", "unexpected end of input, expected ["},
      {"x", "expected [, got `x`"},
      {"[1,", "unexpected end of input, expected number or ]"},
      {"[$1]", "expected number or ], got `$1`"},
      {"['1']", "expected number or ], got `'1'`"},
      {"[-]", "expected number after -, got `]`"},
      {"[1 -", "unexpected end of input, expected number after -"},
      {"[[1]]", "expected number or ], got `[`"},
  };
  for (const auto& [sql, message] : errors) {
    // A number is bound to $1 on purpose, so `[$1]` fails because a vector takes no parameters and
    // not because the parameter is absent.
    EXPECT_EQ(error_of(sql, [](Parser& q) { q.parse_f32_array(); }, {json::Value(1.0)}), message) << sql;
  }
}

TEST(SqlParser, MatchNodes) {
  const std::vector<json::Value> params = {json::Value("alice"), json::Value(uint64_t{5})};
  struct Case {
    std::string sql;
    // The initializers give the property list, the name, the text after the colon, and a flag that
    // is left out where it is not set.
    MatchNode want;
  };
  // The flag is set when the name comes from a string, a parameter or a word with a slash, so
  // `('a')` has it and `(a)` does not. Properties are kept as an ordered list, not a map: in the
  // last case n appears twice and both values stay, and the comma between them may be missing.
  // After the colon a keyword such as table is accepted as a name.
  const std::vector<Case> cases = {
      {"()", {}},
      {"($1)", {{}, "alice", std::nullopt, true}},
      {"(a)", {{}, "a", std::nullopt}},
      {"(a:users)", {{}, "a", "users"}},
      {"(:users)", {{}, std::nullopt, "users"}},
      {"('users/alice')", {{}, "users/alice", std::nullopt, true}},
      {"(users/alice)", {{}, "users/alice", std::nullopt, true}},
      {"('a')", {{}, "a", std::nullopt, true}},
      {"(a:table)", {{}, "a", "table"}},
      {"(名前:людей)", {{}, "名前", "людей"}},
      {"({x: 1})", {{{"x", json::Value(1)}}, std::nullopt, std::nullopt}},
      {"(b:users {active: true, n: $2 n: 'y'})",
       {{{"active", json::Value(true)}, {"n", json::Value(uint64_t{5})}, {"n", json::Value("y")}}, "b", "users"}},
  };
  for (const auto& c : cases) {
    Parser p = parser(c.sql, params);
    EXPECT_EQ(p.parse_match_node(), c.want) << c.sql;
    EXPECT_TRUE(p.at_eof()) << c.sql;
  }
  // A name given by a parameter cannot be followed by a colon part, hence the refusal of
  // `($1:users)`. In `(select)` the keyword is not taken as a name, so the parser goes straight on
  // to look for the closing parenthesis and reports that.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"a", "expected (, got `a`"},
      {"(", "unexpected end of input, expected )"},
      {"(a", "unexpected end of input, expected )"},
      {"($2)", "parameter $2: expected string"},
      {"($3)", "parameter $3 out of range (only 2 parameter(s) provided)"},
      {"($1:users)", "expected ), got `:`"},
      {"(select)", "expected ), got `SELECT`"},
      {"(a {x: 1", "unexpected end of input, expected }"},
      {"(a {x: 1)", "expected identifier, got `)`"},
      {"(a {x 1})", "expected :, got `1`"},
      {"(a {x", "unexpected end of input, expected :"},
      {"(a {x: y})", "expected value, got `y`"},
      {"(a:)", "expected identifier, got `)`"},
  };
  for (const auto& [sql, message] : errors) {
    EXPECT_EQ(error_of(sql, [](Parser& q) { q.parse_match_node(); }, params), message) << sql;
  }
}

TEST(SqlParser, MatchConditions) {
  // Covers each comparison operator once, with `!=` and `<>` both giving Neq, and joins conditions
  // with AND in either letter case.
  Parser p = parser("p.age >= 18 AND q.name = 'x' and r.a != 1 AND r.b <> 2 AND r.c > 3 AND r.d < 4 AND r.e <= 5");
  const std::vector<MatchCond> got = p.parse_match_conditions();
  const std::vector<MatchCond> want = {
      {"p", "age", json::Value(18), CondOp::Gte}, {"q", "name", json::Value("x"), CondOp::Eq},
      {"r", "a", json::Value(1), CondOp::Neq},    {"r", "b", json::Value(2), CondOp::Neq},
      {"r", "c", json::Value(3), CondOp::Gt},     {"r", "d", json::Value(4), CondOp::Lt},
      {"r", "e", json::Value(5), CondOp::Lte},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(p.at_eof());
  // The list stops at the first token that continues no condition.
  Parser q = parser("a.key = 'k' INSERT");
  EXPECT_EQ(q.parse_match_conditions().size(), 1u);
  // INSERT must still be the current token, because whoever parses the rest of the statement has
  // to see it.
  EXPECT_TRUE(q.at_kw(Kw::Insert));
  // The part before the dot may be quoted, and a keyword such as key is accepted as the field name
  // after it.
  EXPECT_EQ(parser("'n'.key = 1").parse_match_cond().field, "key");

  // Once AND has been consumed, another full condition is required; the list does not end quietly
  // at a dangling AND.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"p.age ILIKE 'x'", "expected comparison operator, got `ILIKE`"},
      {"p.age", "unexpected end of input, expected comparison operator"},
      {"p age = 1", "expected ., got `age`"},
      {"p", "unexpected end of input, expected ."},
      {"p.a = 1 AND", "unexpected end of input, expected identifier"},
      {"p.a = ", "unexpected end of input, expected value"},
      {"p.a = 1 AND q", "unexpected end of input, expected ."},
  };
  for (const auto& [sql, message] : errors) {
    EXPECT_EQ(error_of(sql, [](Parser& q) { q.parse_match_conditions(); }), message) << sql;
  }
}

// ---- Compiled mutations ---------------------------------------------------

using CM = CompiledMutation;

// A column with a name and a type only; the other members keep their FieldDef defaults, and the
// helpers below switch on single flags.
FieldDef col(std::string name, FieldType ty) {
  FieldDef d;
  d.name = std::move(name);
  d.ty = ty;
  return d;
}
// The column that a CREATE TABLE without a `_key` of its own gets in front of the others.
FieldDef implicit_key() {
  FieldDef d = col("_key", FieldType::Text);
  d.is_primary_key = true;
  d.default_uuid4 = true;
  return d;
}
// The form in which `_created_unix` and `_updated_unix` are appended when the statement does not
// list them.
FieldDef stamp(std::string name) {
  FieldDef d = col(std::move(name), FieldType::Integer);
  d.default_now = true;
  return d;
}
// Sets both flags that a column gets from a name ending in `_at` or `_time`; the declared type
// stays as it is.
FieldDef timed(FieldDef d) {
  d.is_timestamptz = true;
  d.default_now = true;
  return d;
}

// The two bound strings serve the UUIDV5($1, $2) case; statements without parameters ignore them.
std::vector<FieldDef> fields_of(const std::string& sql) {
  const CM m = parse_mutation_inner(sql, {json::Value("ns"), json::Value("nm")});
  // Points into m, which lives until the function returns; it is null when the statement compiled
  // to another kind of mutation.
  const auto* ct = std::get_if<CM::CreateTable>(&m.v);
  if (!ct) {
    ADD_FAILURE() << sql;
    // An empty list also fails the caller's comparison, so a wrong statement kind shows up twice
    // instead of crashing on a null pointer.
    return {};
  }
  // These two checks hold for each CREATE TABLE in the table of cases: the table name is repeated
  // in the schema, and a new table starts with the default index hints.
  EXPECT_EQ(ct->table, ct->schema.collection);
  EXPECT_EQ(ct->schema.indexes, IndexHint::make_default());
  return ct->schema.fields;
}

TEST(SqlMutation, CreateTable) {
  const CM m = parse_mutation_inner("CREATE TABLE events (title TEXT, starts_at TIMESTAMPTZ, room GEO)", {});
  // std::get throws when the variant holds another alternative, which ends the test here as a
  // failure.
  const auto& ct = std::get<CM::CreateTable>(m.v);
  EXPECT_EQ(ct.table, "events");
  EXPECT_EQ(ct.schema.collection, "events");

  FieldDef pk = col("_key", FieldType::Text);
  pk.is_primary_key = true;
  FieldDef uuid5 = col("ref", FieldType::Text);
  // The pair holds the two arguments of UUIDV5 in the order written, first the namespace and then
  // the name.
  uuid5.default_uuid5 = std::make_pair(std::string("ns"), std::string("x"));
  FieldDef uuid5p = col("r", FieldType::Text);
  uuid5p.default_uuid5 = std::make_pair(std::string("ns"), std::string("nm"));
  FieldDef uuid4 = col("id", FieldType::Text);
  uuid4.default_uuid4 = true;
  // A stamp column that the statement declares itself keeps its declared type, here Text, but
  // still gets the current-time default.
  FieldDef text_stamp = col("_created_unix", FieldType::Text);
  text_stamp.default_now = true;

  struct Case {
    std::string sql;
    std::vector<FieldDef> want;
  };
  // The name, not the type, decides the time flags: created_at INTEGER and updated_time REAL get
  // them, born TIMESTAMPTZ does not. The underscore is part of the ending, so `at` is plain while
  // `_at` qualifies. A `_key` listed in the statement stays in its place and suppresses the
  // implicit one, but becomes the primary key only when the text says so. Columns are compared in
  // order, so moving the implicit or stamp columns breaks these cases.
  const std::vector<Case> cases = {
      {"CREATE TABLE events (title TEXT, starts_at TIMESTAMPTZ, room GEO)",
       {implicit_key(), col("title", FieldType::Text), timed(col("starts_at", FieldType::Timestamptz)),
        col("room", FieldType::Geo), stamp("_created_unix"), stamp("_updated_unix")}},
      {"CREATE TABLE t (name TEXT)",
       {implicit_key(), col("name", FieldType::Text), stamp("_created_unix"), stamp("_updated_unix")}},
      {"CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)",
       {pk, col("n", FieldType::Integer), stamp("_created_unix"), stamp("_updated_unix")}},
      {"CREATE TABLE t (n INTEGER, _key TEXT)",
       {col("n", FieldType::Integer), col("_key", FieldType::Text), stamp("_created_unix"), stamp("_updated_unix")}},
      {"CREATE TABLE t (ref TEXT DEFAULT UUIDV5('ns', 'x'), id TEXT DEFAULT uuidv4())",
       {implicit_key(), uuid5, uuid4, stamp("_created_unix"), stamp("_updated_unix")}},
      {"CREATE TABLE t (r TEXT DEFAULT UuidV5($1, $2))",
       {implicit_key(), uuid5p, stamp("_created_unix"), stamp("_updated_unix")}},
      {"CREATE TABLE t (updated_time REAL, at INTEGER, _at TEXT, _time TEXT, born TIMESTAMPTZ, created_at INTEGER)",
       {implicit_key(), timed(col("updated_time", FieldType::Real)), col("at", FieldType::Integer),
        timed(col("_at", FieldType::Text)), timed(col("_time", FieldType::Text)),
        col("born", FieldType::Timestamptz), timed(col("created_at", FieldType::Integer)),
        stamp("_created_unix"), stamp("_updated_unix")}},
      {"CREATE TABLE t (key TEXT, \"index\" JSON, 'a b' VECTOR)",
       {implicit_key(), col("key", FieldType::Text), col("index", FieldType::Json),
        col("a b", FieldType::Vector), stamp("_created_unix"), stamp("_updated_unix")}},
      // The stamp columns where the statement places them, each once; the
      // text schema_ddl gives reads back as the table it describes.
      {"CREATE TABLE t (_created_unix TEXT)", {implicit_key(), text_stamp, stamp("_updated_unix")}},
      {"CREATE TABLE t (_updated_unix INTEGER, _key TEXT PRIMARY KEY DEFAULT UUIDV4(), _created_unix INTEGER)",
       {stamp("_updated_unix"), implicit_key(), stamp("_created_unix")}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields_of(c.sql), c.want) << c.sql;
  // A quoted table name keeps its capitals and its space, while the statement's own words match in
  // lower case.
  EXPECT_EQ(std::get<CM::CreateTable>(parse_mutation_inner("create table \"My T\" (a text)", {}).v).table, "My T");
}

TEST(SqlMutation, OtherStatements) {
  struct Case {
    std::string sql;
    CM want;
  };
  // ADD COLUMN follows the same name rule as CREATE TABLE, so the `_at` ending sets both time
  // flags here too.
  FieldDef due = timed(col("due_at", FieldType::Timestamptz));
  // Equal to implicit_key() in value, but here the flags come from the written PRIMARY KEY and
  // DEFAULT clauses; ADD supplies nothing by itself.
  FieldDef keyed = col("_key", FieldType::Text);
  keyed.is_primary_key = true;
  keyed.default_uuid4 = true;
  // The word COLUMN is optional after ADD, DROP and ALTER. The settings are stored as codes: sync
  // is 0 for full, 1 for barrier and 2 for os, the mode is true for logical, and the format is
  // true for binary. These words may be quoted and match in any letter case. `Commit;` equals
  // `COMMIT` for the parser, because the lexer drops semicolons.
  const std::vector<Case> cases = {
      {"CREATE INDEX ON docs USING BM25 (body)", CM{CM::CreateIndex{"docs", {"body"}, std::nullopt, IndexMethod::Bm25}}},
      {"CREATE INDEX idx ON docs USING hnsw (emb, emb2)",
       CM{CM::CreateIndex{"docs", {"emb", "emb2"}, "idx", IndexMethod::Hnsw}}},
      {"CREATE INDEX 'My Idx' ON table USING Search (key, 'b c')",
       CM{CM::CreateIndex{"table", {"key", "b c"}, "My Idx", IndexMethod::Search}}},
      {"CREATE INDEX ON t USING btree (a)", CM{CM::CreateIndex{"t", {"a"}, std::nullopt, IndexMethod::Btree}}},
      {"CREATE INDEX ON t USING HASH (a)", CM{CM::CreateIndex{"t", {"a"}, std::nullopt, IndexMethod::Hash}}},
      {"CREATE INDEX ON t USING gist (a)", CM{CM::CreateIndex{"t", {"a"}, std::nullopt, IndexMethod::Gist}}},
      {"CREATE INDEX ON t USING spatial (a)", CM{CM::CreateIndex{"t", {"a"}, std::nullopt, IndexMethod::Spatial}}},
      {"ALTER TABLE t ADD COLUMN due_at TIMESTAMPTZ", CM{CM::AlterTable{"t", {AlterTableOp::AddColumn{due}}}}},
      {"ALTER TABLE t ADD _key TEXT PRIMARY KEY DEFAULT UUIDV4()",
       CM{CM::AlterTable{"t", {AlterTableOp::AddColumn{keyed}}}}},
      {"ALTER TABLE t DROP IF EXISTS old", CM{CM::AlterTable{"t", {AlterTableOp::DropColumn{"old", true}}}}},
      {"ALTER TABLE t DROP COLUMN old", CM{CM::AlterTable{"t", {AlterTableOp::DropColumn{"old", false}}}}},
      {"ALTER TABLE t RENAME COLUMN a TO b", CM{CM::AlterTable{"t", {AlterTableOp::RenameColumn{"a", "b"}}}}},
      {"ALTER TABLE t RENAME TO u", CM{CM::AlterTable{"t", {AlterTableOp::RenameTable{"u"}}}}},
      {"ALTER TABLE t ALTER COLUMN n TYPE REAL",
       CM{CM::AlterTable{"t", {AlterTableOp::AlterColumnType{"n", FieldType::Real}}}}},
      {"ALTER TABLE t ALTER n 'type' json",
       CM{CM::AlterTable{"t", {AlterTableOp::AlterColumnType{"n", FieldType::Json}}}}},
      {"DROP TABLE IF EXISTS users", CM{CM::DropTable{"users", true}}},
      {"DROP TABLE users", CM{CM::DropTable{"users", false}}},
      {"DROP TABLE 'a b'", CM{CM::DropTable{"a b", false}}},
      {"DROP INDEX ON users USING gin (bio)", CM{CM::DropIndex{"users", "bio", IndexMethod::Gin, false}}},
      {"DROP INDEX IF EXISTS ON users USING Hnsw (v)", CM{CM::DropIndex{"users", "v", IndexMethod::Hnsw, true}}},
      {"REINDEX ON docs USING BM25 (title, body)", CM{CM::Reindex{"docs", {"title", "body"}, IndexMethod::Bm25}}},
      {"SET wal_mode = Logical", CM{CM::SetWalMode{true}}},
      {"SET WAL_MODE = physical", CM{CM::SetWalMode{false}}},
      {"SET WAL_SYNC = 'os'", CM{CM::SetWalSync{2}}},
      {"SET WAL_SYNC = BARRIER", CM{CM::SetWalSync{1}}},
      {"SET WAL_SYNC = full", CM{CM::SetWalSync{0}}},
      {"SET WAL_FORMAT = json", CM{CM::SetWalFormat{false}}},
      {"SET 'wal_format' = Binary", CM{CM::SetWalFormat{true}}},
      {"begin", CM{CM::Begin{}}},
      {"BEGIN TRANSACTION", CM{CM::Begin{}}},
      {"Commit;", CM{CM::Commit{}}},
      {"COMMIT Work", CM{CM::Commit{}}},
      {"ROLLBACK WORK", CM{CM::Rollback{}}},
      {"rollback transaction;", CM{CM::Rollback{}}},
      {"COMPACT", CM{CM::Compact{}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_mutation_inner(c.sql, {}), c.want) << c.sql;
  }
}

TEST(SqlMutation, TrailingTokensAreRefused) {
  // Each text is a complete statement up to the token named beside it. BEGIN takes a single
  // optional word, so WORK after TRANSACTION is already too much, and ALTER TABLE takes one
  // change, so the comma after `DROP a` is refused. The message quotes the first extra token only.
  for (const auto& [sql, found] : std::vector<std::pair<std::string, std::string>>{
           {"COMPACT now", "now"},
           {"BEGIN TRANSACTION WORK", "WORK"},
           {"DROP TABLE t u", "u"},
           {"DROP INDEX ON t USING gin (a) x", "x"},
           {"REINDEX ON t USING gin (a) (b)", "("},
           {"SET WAL_MODE = logical physical", "physical"},
           {"CREATE TABLE t (a TEXT) (b TEXT)", "("},
           {"CREATE INDEX ON t USING gin (a) WHERE", "WHERE"},
           {"ALTER TABLE t DROP a, b", ","},
       }) {
    // The parser that error_of builds goes unused: parse_mutation_inner takes the text itself, and
    // error_of serves just to catch the error. Capturing the structured binding sql in the lambda
    // requires C++20.
    EXPECT_EQ(error_of(sql, [&](Parser&) { parse_mutation_inner(sql, {}); }),
              "expected end of statement, got `" + found + "`")
        << sql;
  }
}

}  // namespace
}  // namespace morvane::sql
