/*
 * Parses short SQL snippets and compares the outcome with trees, names or messages written out by
 * hand. A snippet is tokenized into a Parser, one parse method runs, and the parser's position
 * afterwards shows how much of the text was read. The first tests cover score expressions and
 * their errors, the next the conditions that take geometry, vector or text-search literals. The
 * select item tests feed encoded names back through the query helpers that decode them, so that
 * the writing and the reading side of the naming format stay in step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json.h"
#include "query/plan/field_names.h"
#include "query/plan/score_expr.h"
#include "sql/lexer/lexer.h"
#include "sql/lexer/parser.h"
#include "sql/select/select_stmt.h"

namespace morvane::sql {
namespace {

using query::ScoreExpr;
using S = ScoreExpr;

ScoreExpr lit(double v) { return S::Lit{v}; }
ScoreExpr field(std::string n) { return S::Field{std::move(n)}; }

// The expression and the index of the first token it left unread.
std::pair<ScoreExpr, size_t> score(const std::string& text, std::vector<json::Value> params = {}) {
  Parser p(tokenize(text), std::move(params));
  ScoreExpr e = p.parse_score_expr();
  // The parse may stop before the end of the text, so the position goes back to the caller: "1
  // ASC" yields 1 and leaves ASC unread.
  return {std::move(e), p.pos};
}

// Only SqlError is turned into text; another exception type passes through and fails the running
// test.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const SqlError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(SqlScoreExpr, Trees) {
  struct Case {
    std::string text;
    ScoreExpr want;
    size_t stop;  // tokens read
  };
  // Multiplication binds tighter than addition, equal operators group to the left, and a unary
  // minus binds tighter than both. A minus that touches a digit belongs to the number token: "x
  // -1" is the tokens x and -1, so parsing ends after x with stop 1, while "x - 1" is a
  // subtraction of three tokens. POINT is written longitude first but StDistance holds latitude
  // first, hence 1.35 before 103.8.
  const std::vector<Case> cases = {
      {"1 + 2 * 3", S::add(lit(1), S::mul(lit(2), lit(3))), 5},
      {"(1 + 2) * 3", S::mul(S::add(lit(1), lit(2)), lit(3)), 7},
      {"8 / 4 / 2", S::div(S::div(lit(8), lit(4)), lit(2)), 5},
      {"a - b - c", S::sub(S::sub(field("a"), field("b")), field("c")), 5},
      {"a - b * c + d", S::add(S::sub(field("a"), S::mul(field("b"), field("c"))), field("d")), 7},
      {"- - x", S::neg(S::neg(field("x"))), 3},
      {"-x * 2", S::mul(S::neg(field("x")), lit(2)), 4},
      {"x -1", field("x"), 1},
      {"x - 1", S::sub(field("x"), lit(1)), 3},
      {"price * 2", S::mul(field("price"), lit(2)), 3},
      {"data->'a' * 2", S::mul(field("__JP_OBJ__data__a"), lit(2)), 5},
      {"BM25(doc.body, 'q')", S::Bm25{"body", "q"}, 8},
      {"bm25_norm(body, 'q')", S::Bm25Norm{"body", "q", 1.0}, 6},
      {"BM25_NORM(body, 'q', 2.5) + 1", S::add(S::Bm25Norm{"body", "q", 2.5}, lit(1)), 10},
      {"SEARCH_SCORE('x')", S::SearchScore{"x"}, 4},
      {"VECTOR_COSINE(e, [1, 2])", S::VectorCosine{"e", {1, 2}}, 10},
      {"vector_l2(e, [- 1])", S::VectorL2{"e", {-1}}, 9},
      {"VECTOR_DOT(e, [])", S::VectorDot{"e", {}}, 7},
      {"VECTOR_L1(e, [0.5])", S::VectorL1{"e", {0.5}}, 8},
      {"ST_DISTANCE_KM(loc, POINT(103.8 1.35))", S::StDistance{"loc", 1.35, 103.8}, 10},
      {"1 ASC", lit(1), 1},
  };
  for (const Case& c : cases) {
    auto [got, stop] = score(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(stop, c.stop) << c.text;
  }
  EXPECT_EQ(score("$1 * $2", {json::Value(uint64_t{3}), json::Value(0.5)}).first, S::mul(lit(3), lit(0.5)));
  EXPECT_EQ(score("VECTOR_COSINE(e, $1)", {json::Value(json::Array{json::Value(1), json::Value(2.5)})}).first,
            ScoreExpr(S::VectorCosine{"e", {1.0f, 2.5f}}));
}

TEST(SqlScoreExpr, Errors) {
  const std::string expected =
      "score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, VECTOR_DOT, VECTOR_L1, "
      "ST_DISTANCE_KM, or parentheses)";
  const std::string term = "expected " + expected + ", got ";
  const std::string ended = "unexpected end of input, expected " + expected;
  // "count" is a keyword and is reported in upper case. "bm25" is read as a function name even
  // without a parenthesis, so "bm25 + 1" is refused instead of using a field of that name. The
  // last two rows depend on the single string parameter that the loop supplies: $1 has the wrong
  // type and $3 is out of range.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ended},
      {"'name'", term + "`'name'`"},
      {"count", term + "`COUNT`"},
      {"1 +", ended},
      {"bm25 + 1", "expected (, got `+`"},
      {"BM25(data->'x', 'q')", "expected ,, got `->`"},
      {"BM25(b, 1)", "expected string literal, got `1`"},
      {"(1", "unexpected end of input, expected )"},
      {"$1", "parameter $1: expected number"},
      {"$3", "parameter $3 out of range (only 1 parameter(s) provided)"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(error_of([&] { score(text, {json::Value("s")}); }), want) << text;
  }
  const std::string deep = "invalid value: score expression nesting too deep (> 256 levels of unary minus/parentheses)";
  std::string chain;
  // 256 levels are the most the parser takes: the chain alone fits, and one more minus goes over.
  for (int i = 0; i < 256; ++i) chain += "- ";
  EXPECT_EQ(error_of([&] { score(chain + "x"); }), "<no error>");
  EXPECT_EQ(error_of([&] { score(chain + "- x"); }), deep);
  std::string long_chain;
  // Far past the limit the answer must still be the error; unbounded recursion would exhaust the
  // stack on such input.
  for (int i = 0; i < 50000; ++i) long_chain += "- ";
  EXPECT_EQ(error_of([&] { score(long_chain + "x"); }), deep);
  EXPECT_EQ(error_of([&] { score(std::string(100000, '(') + "x"); }), deep);
  // The depth is given back after a failure: the same parser reads on.
  Parser p(tokenize(chain + "- x"), {});
  EXPECT_THROW(p.parse_score_expr(), SqlError);
  // Skipping the first of the 257 minus signs leaves 256, which fits only if the failed attempt
  // returned all the depth it took.
  p.pos = 1;
  EXPECT_NO_THROW(p.parse_score_expr());
}

TEST(SqlIndexConditions, Literals) {
  auto one = [](const std::string& text, std::vector<json::Value> params = {}) {
    Parser p(tokenize(text), std::move(params));
    std::vector<CondExpr> out = p.parse_conditions();
    EXPECT_TRUE(p.at_eof()) << text;
    EXPECT_EQ(out.size(), 1u) << text;
    return out.front();
  };
  using C = CondExpr;
  EXPECT_EQ(one("ST_WITHIN(loc, POLYGON((0 0, 10 0, 10 10)))"),
            CondExpr(C::StWithin{{{0, 0}, {0, 10}, {10, 10}}, "loc"}));
  EXPECT_EQ(one("st_intersects(loc, polygon((1 2)))"), CondExpr(C::StIntersects{{{2, 1}}, "loc"}));
  EXPECT_EQ(one("ST_CONTAINS(a, POLYGON((1 2, 3 4)))"), CondExpr(C::StContains{{{2, 1}, {4, 3}}, "a"}));
  EXPECT_EQ(one("ST_CONTAINS(a, POINT(103.8 1.35))"), CondExpr(C::StContainsPoint{1.35, 103.8, "a"}));
  EXPECT_EQ(one("ST_DWITHIN(loc, POINT(103.8 1.35), 5)"), CondExpr(C::StDWithin{1.35, 103.8, 5, "loc"}));
  EXPECT_EQ(one("ST_DWITHIN(\"a b\", POINT(1 2), 5)"), CondExpr(C::StDWithin{2, 1, 5, "a b"}));
  EXPECT_EQ(one("ST_DISTANCE(loc, POINT(1 2), 3)"), CondExpr(C::StDistance{"loc", 2, 1, 3}));
  EXPECT_EQ(one("ST_LENGTH(r, 2)"), CondExpr(C::StLength{"r", 2}));
  EXPECT_EQ(one("ST_AREA(g, 3)"), CondExpr(C::StArea{"g", 3}));
  EXPECT_EQ(one("VECTOR_NEAR(emb, [0.1 0.2], 10)"), CondExpr(C::VectorNear{"emb", {0.1f, 0.2f}, 10}));
  // Commas between vector elements are optional and repeated ones are skipped; the count is cut to
  // a whole number, 2.9 to 2.
  EXPECT_EQ(one("VECTOR_NEAR(emb, [1 -2,,], 2.9)"), CondExpr(C::VectorNear{"emb", {1.0f, -2.0f}, 2}));
  EXPECT_EQ(one("VECTOR_NEAR(emb, $1, 5)", {json::Value(json::Array{json::Value(1), json::Value(2.5)})}),
            CondExpr(C::VectorNear{"emb", {1.0f, 2.5f}, 5}));
  EXPECT_EQ(one("BM25(b, 'x') > 0.5"), CondExpr(C::Bm25{"b", "x", 0.5}));
  // >= t is carried as > (the double below t): a score of exactly t passes.
  const C::Bm25 gte = std::get<C::Bm25>(one("BM25(b, 'x') >= 0.5").v);
  EXPECT_LT(gte.threshold, 0.5);
  EXPECT_GT(0.5, gte.threshold);
  // The next double above the threshold is 0.5 itself, so no score strictly between the two can
  // slip in.
  EXPECT_EQ(std::nextafter(gte.threshold, 1.0), 0.5);
  // Below zero the neighbouring double is the smallest negative subnormal, so a score of 0 still
  // passes.
  EXPECT_EQ(std::get<C::Bm25>(one("BM25(b, 'x') >= 0").v).threshold, -std::numeric_limits<double>::denorm_min());

  auto err = [&](const std::string& text, std::vector<json::Value> params = {}) {
    return error_of([&] { one(text, std::move(params)); });
  };
  const json::Value mixed(json::Array{json::Value(1), json::Value("2")});
  EXPECT_EQ(err("VECTOR_NEAR(e, $1, 5)", {mixed}), "parameter $1: expected array of numbers");
  EXPECT_EQ(err("VECTOR_NEAR(e, $1, 5)", {json::Value(5)}), "parameter $1: expected array of numbers");
  EXPECT_EQ(err("VECTOR_NEAR(e, [1], 1000001)"), "invalid value: VECTOR_NEAR k too large (> 1000000)");
  EXPECT_EQ(err("ST_CONTAINS(a, CIRCLE(1 2))"), "expected POINT or POLYGON, got `CIRCLE`");
  EXPECT_EQ(err("ST_DWITHIN(a, POINT(1, 2), 3)"),
            "POINT takes longitude and latitude separated by a space, as WKT writes them: write POINT(lon lat), "
            "for example POINT(2.35 48.86), without a comma");
}

// Splits an encoded function name the way its evaluator does: after the
// prefix and the function name, at each "__", the last argument taking the
// rest.
std::vector<std::string> func_args(std::string_view name, std::string_view func, size_t count) {
  // The 2 skips the "__" that separates the function name from its arguments.
  std::string_view rest = name.substr(query::kFuncPrefix.size() + func.size() + 2);
  std::vector<std::string> out;
  while (out.size() + 1 < count) {
    const size_t sep = rest.find("__");
    out.emplace_back(rest.substr(0, sep));
    rest.remove_prefix(sep == std::string_view::npos ? rest.size() : sep + 2);
  }
  out.emplace_back(rest);
  return out;
}

std::string item(const std::string& text) {
  Parser p(tokenize(text), {});
  FieldOrBm25 f = p.parse_field_or_bm25();
  EXPECT_TRUE(p.at_eof()) << text;
  return std::get<FieldOrBm25::Field>(f.v).name;
}

TEST(SqlSelectItems, EncodedNamesReadBack) {
  struct Case {
    std::string text, func;
    std::vector<std::string> args;
  };
  // Text that may contain "__" has to stand last: name__x__y_ with two arguments splits once, into
  // name and x__y_. DATE_TRUNC writes its unit before the field, which lets the field t__s
  // survive. SUBSTRING packs start and length into one argument, 2_3, so it counts as two
  // arguments, and now() has a single empty one.
  const std::vector<Case> funcs = {
      {"lower(name)", "LOWER", {"name"}},
      {"age_hours(t)", "AGE_HOURS", {"t"}},
      {"concat(name, 'x__y_')", "CONCAT", {"name", "x__y_"}},
      {"replace(n, 'a', 'b__c')", "REPLACE", {"n", "a", "b__c"}},
      {"uuidv5('ns', 'k__')", "UUIDV5", {"ns", "k__"}},
      {"date_trunc('day', t__s)", "DATE_TRUNC", {"day", "t__s"}},
      {"substring(s, 2, 3)", "SUBSTRING", {"s", "2_3"}},
      {"now()", "NOW", {""}},
  };
  for (const Case& c : funcs) {
    const std::string name = item(c.text);
    // func_args cuts by length without looking at the prefix, so a wrong prefix has to end the
    // test here.
    ASSERT_TRUE(name.starts_with(std::string(query::kFuncPrefix) + c.func + "__")) << name;
    EXPECT_EQ(func_args(name, c.func, c.args.size()), c.args) << c.text;
    EXPECT_EQ(query::field_output_key(name), name);
  }
  // Aggregates through split_agg, aliases through peel_aliases and the
  // output key.
  const std::string counted = item("count(DISTINCT tag) AS n");
  EXPECT_EQ(query::field_output_key(counted), "n");
  ASSERT_TRUE(query::agg_inner(counted).has_value());
  const query::AggParts parts = query::split_agg(*query::agg_inner(counted));
  EXPECT_EQ(parts.func, "COUNTD");
  EXPECT_EQ(parts.arg, "tag");
  EXPECT_EQ(query::split_agg(item("COUNT(*)")).arg, "*");
  EXPECT_EQ(query::peel_aliases(item("st_asgeojson(g) AS j")), "__ST_AsGeoJSON__g");
  // Without an alias this function outputs under its field's name, whereas those in the table
  // above keep the full encoded name.
  EXPECT_EQ(query::field_output_key(item("st_asgeojson(g)")), "g");
  EXPECT_EQ(item("ST_Centroid(g)"), "__ST_Centroid__g");
  // JSON paths read the member they name.
  const json::Value payload = json::parse(R"({"data":{"a":{"b":7}}})");
  // The arrow -> yields the JSON value, the number 7, and ->> yields its text, "7".
  EXPECT_EQ(query::MemberPath(query::peel_aliases(item("data->'a'->'b' AS v"))).get(payload), json::Value(7));
  EXPECT_EQ(query::MemberPath(item("data->'a'->>'b'")).get(payload), json::Value("7"));
  // CASE reads back as the PlainCase it was written from.
  const std::string c = item("CASE WHEN a = 1 THEN 'x' WHEN b >= 2 THEN [1] ELSE 'z' END");
  ASSERT_TRUE(c.starts_with(query::kCasePrefix));
  query::PlainCase want;
  want.branches.emplace_back(query::CaseCond{"", "a", query::CmpOp::Eq, json::Value(1)}, json::Value("x"));
  // Elements of this array literal are read as doubles, hence 1.0, while the bare 1 and 2 stay
  // integers.
  want.branches.emplace_back(query::CaseCond{"", "b", query::CmpOp::Gte, json::Value(2)},
                             json::Value(json::Array{json::Value(1.0)}));
  want.else_val = json::Value("z");
  EXPECT_EQ(query::PlainCase::deserialize(std::string_view(c).substr(query::kCasePrefix.size())), want);
}

TEST(SqlSelectItems, ScoreItemsAndAliasOrder) {
  auto stmt = [](const std::string& text) {
    Parser p(tokenize(text), {});
    SelectStmt s = p.parse_plain_select();
    EXPECT_TRUE(p.at_eof()) << text;
    return s;
  };
  SelectStmt s = stmt("SELECT name, BM25(b, 'q') * 2 AS s, BM25(c, 'r') FROM t ORDER BY s");
  EXPECT_EQ(s.fields, std::vector<std::string>{"name"});
  ASSERT_EQ(s.score_items.size(), 2u);
  EXPECT_EQ(s.score_items[0].first, S::mul(S::Bm25{"b", "q"}, lit(2)));
  EXPECT_EQ(s.score_items[0].second, "s");
  // A score item without an alias gets a name made from its field.
  EXPECT_EQ(s.score_items[1].second, "_bm25_c_score");
  // compile takes the statement over, so everything read from s comes before this line.
  const std::vector<query::Step> plan = compile(std::move(s));
  ASSERT_GE(plan.size(), 2u);
  EXPECT_EQ(plan[1], query::Step(query::Step::SortByExpr{S::mul(S::Bm25{"b", "q"}, lit(2)), true}));
  const OrderKey by_score{OrderKey::Score{S::Bm25{"b", "q"}, true}};  // ascending unless DESC
  EXPECT_EQ(stmt("SELECT * FROM t ORDER BY BM25(b, 'q')").order_by, by_score);
  // The flag is true for ascending, so DESC gives false and a key without a direction gives true.
  const OrderKey by_field{OrderKey::Fields{{{"a", false}, {"b", true}}}};
  EXPECT_EQ(stmt("SELECT * FROM t ORDER BY a DESC, b").order_by, by_field);
}

}  // namespace
}  // namespace morvane::sql
