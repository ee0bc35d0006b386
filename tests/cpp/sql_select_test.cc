/*
 * Follows SELECT statements from text to result and checks the stages by value. Conditions are
 * parsed into CondExpr trees and lowered to plan steps, whole statements are sorted into read
 * forms and compiled into plans, and some plans are written to JSON, read back and run against a
 * small database. The last tests check the rows that explain gives for a plan, with and without a
 * btree index. Small builders such as eq, not_ and or_ keep the expected trees short, while conds,
 * cond_error, entry_error and plan_of each wrap one way into the parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/seahash.h"
#include "core/read_view.h"
#include "engine/database.h"
#include "query/select/execute.h"
#include "query/select/explain.h"
#include "sql/lexer/lexer.h"
#include "sql/lexer/parser.h"
#include "sql/select/select_stmt.h"

namespace morvane::sql {
namespace {

using query::Step;
using C = CondExpr;

// Parses a whole WHERE body without the keyword. The list it returns is joined by AND; leftover
// tokens are reported as a failure, so a condition cut short does not pass unnoticed.
std::vector<CondExpr> conds(const std::string& text, std::vector<json::Value> params = {}) {
  Parser p(tokenize(text), std::move(params));
  std::vector<CondExpr> out = p.parse_conditions();
  EXPECT_TRUE(p.at_eof()) << text;
  return out;
}

// Reports the message of a refused condition. No lowering runs here, so the errors tested with it
// come from reading the text; text that parses but leaves tokens behind still fails through the
// check in conds.
std::string cond_error(const std::string& text) {
  try {
    conds(text);
  } catch (const SqlError& e) {
    return e.what();
  }
  return "<no error>";
}

CondExpr cmp(std::string f, CondOp op, json::Value v) { return C::Compare{std::move(f), op, std::move(v)}; }
// Integer literals are integers.
CondExpr eq(std::string f, int64_t v) { return cmp(std::move(f), CondOp::Eq, json::Value(v)); }
CondExpr not_(CondExpr c) { return C::Not{query::Box<CondExpr>(std::move(c))}; }
// The outer list holds alternatives joined by OR, the inner lists conditions joined by AND. So
// {{a}, {b, c}} means a OR (b AND c).
CondExpr or_(std::vector<std::vector<CondExpr>> groups) { return C::Or{std::move(groups)}; }
std::vector<json::Value> nums(std::initializer_list<int64_t> xs) {
  std::vector<json::Value> out;
  for (int64_t x : xs) out.emplace_back(x);
  return out;
}

TEST(SqlConditions, Trees) {
  struct Case {
    std::string text;
    std::vector<json::Value> params;
    std::vector<CondExpr> want;
  };
  const json::Value arr12(json::Array{json::Value(1), json::Value(2)});
  // Parentheses around a single condition vanish, but around an AND list they become an Or with
  // one group. "= ANY" with one element turns into a plain equality and with none into an In that
  // holds no values. An array parameter is spread by ANY and by @>, whereas "IN ($1)" keeps it as
  // one element that is itself an array. Numbers keep their kind: 2.0 and 1e3 are doubles, -0 is
  // the integer 0. The words year and count are functions only when a parenthesis follows. BETWEEN
  // keeps its bounds as written, even 2 AND 1.
  const std::vector<Case> cases = {
      {"a = 1 OR b = 2 AND c = 3", {}, {or_({{eq("a", 1)}, {eq("b", 2), eq("c", 3)}})}},
      {"a = 1 AND b = 2", {}, {eq("a", 1), eq("b", 2)}},
      {"(a = 1)", {}, {eq("a", 1)}},
      {"(a = 1 AND b = 2)", {}, {or_({{eq("a", 1), eq("b", 2)}})}},
      {"(a = 1 OR b = 2) AND c = 3", {}, {or_({{eq("a", 1)}, {eq("b", 2)}}), eq("c", 3)}},
      {"NOT NOT a = 1", {}, {not_(not_(eq("a", 1)))}},
      {"NOT a = 1 AND b = 2", {}, {not_(eq("a", 1)), eq("b", 2)}},
      {"a NOT IN (1, 2)", {}, {not_(C::In{"a", nums({1, 2})})}},
      {"x IN (1)", {}, {C::In{"x", nums({1})}}},
      {"x = ANY([1])", {}, {eq("x", 1)}},
      {"x = ANY([])", {}, {C::In{"x", {}}}},
      {"x = ANY([1 2 3])", {}, {C::In{"x", nums({1, 2, 3})}}},
      {"x = ANY($1)", {arr12}, {C::In{"x", {json::Value(1), json::Value(2)}}}},
      {"x IN ($1)", {arr12}, {C::In{"x", {arr12}}}},
      {"x @> $1", {arr12}, {C::ArrayContains{"x", {json::Value(1), json::Value(2)}}}},
      {"x = ANY($1)", {json::Value(5)}, {cmp("x", CondOp::Eq, json::Value(5))}},
      {"tags @> 'a'", {}, {C::ArrayContains{"tags", {json::Value("a")}}}},
      {"tags @> [1, 2]", {}, {C::ArrayContains{"tags", nums({1, 2})}}},
      {"year(ts) = 2024", {}, {eq("__FUNC__YEAR__ts", 2024)}},
      {"year = 2024", {}, {eq("year", 2024)}},
      {"COUNT(*) > 2", {}, {cmp("__AGG__COUNT__*", CondOp::Gt, json::Value(2))}},
      {"x = 2.0 AND y = 1e3 AND z = -0", {}, {cmp("x", CondOp::Eq, json::Value(2.0)), cmp("y", CondOp::Eq, json::Value(1000.0)),
                                              eq("z", 0)}},
      {"name > 'm' AND name BETWEEN 'a' AND $1", {json::Value("f")},
       {cmp("name", CondOp::Gt, json::Value("m")), C::Between{"name", "a", "f"}}},
      {"count(DISTINCT a) = 1", {}, {eq("__AGG__COUNTD__a", 1)}},
      {"DATE_TRUNC('month', ts) = '2024-01-01'", {}, {cmp("__FUNC__DATE_TRUNC__month__ts", CondOp::Eq, json::Value("2024-01-01"))}},
      {"data->'a'->>'b' = 'x'", {}, {cmp("__JP_TEXT__data__a__b", CondOp::Eq, json::Value("x"))}},
      {"data->select = 1", {}, {eq("__JP_OBJ__data__select", 1)}},
      {"a->'b' IS NOT NULL", {}, {C::IsNull{"__JP_OBJ__a__b", true}}},
      {"count IS NULL", {}, {C::IsNull{"count", false}}},
      {"a BETWEEN 2 AND 1", {}, {C::Between{"a", 2, 1}}},
      {"name ILIKE 'a%' AND name LIKE 'b'", {}, {C::Like{"name", "a%", true}, C::Like{"name", "b", false}}},
      {"SEARCH('hello')", {}, {C::Search{"hello"}}},
      {"a <> 'x'", {}, {cmp("a", CondOp::Neq, json::Value("x"))}},
      {"a >= $1", {json::Value(-3)}, {cmp("a", CondOp::Gte, json::Value(-3))}},
  };
  for (const Case& c : cases) EXPECT_EQ(conds(c.text, c.params), c.want) << c.text;
}

TEST(SqlConditions, Refusals) {
  // A path ends at its first ->>, since that yields text; a further -> is met where an operator is
  // expected. "search" is read as a function name even without a parenthesis and cannot be a field
  // here. The messages for ordering comparisons show the encoded field name and the value as JSON,
  // so the literal [2] shows up as [2.0].
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"()", "expected identifier, got `)`"},
      {"a NOT LIKE 'x'", "expected IN, got `LIKE`"},
      {"SUM(x) BETWEEN 1 AND 2", "expected comparison operator after aggregate function, got `BETWEEN`"},
      {"COUNT(*)", "unexpected end of input, expected comparison operator after aggregate function"},
      {"a", "unexpected end of input, expected comparison operator"},
      {"NOT", "unexpected end of input, expected identifier"},
      {"data->>'a'->'b' = 1",
       "expected comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE), got `->`"},
      {"data->1 = 2",
       "expected comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE), got `1`"},
      {"search = 'x'", "expected (, got `=`"},
      {"a IS 1", "expected NULL, got `1`"},
      // Ordering comparisons take numbers and strings.
      {"a <= true", "invalid value: a <= true: ordering comparisons (>, <, >=, <=, BETWEEN) need a number or a string"},
      {"MAX(x) < null",
       "invalid value: __AGG__MAX__x < null: ordering comparisons (>, <, >=, <=, BETWEEN) need a number or a string"},
      {"a BETWEEN NULL AND 2",
       "invalid value: a BETWEEN null: ordering comparisons (>, <, >=, <=, BETWEEN) need a number or a string"},
      {"a BETWEEN 1 AND [2]",
       "invalid value: a BETWEEN [2.0]: ordering comparisons (>, <, >=, <=, BETWEEN) need a number or a string"},
      // Index-served conditions stand at the top level only.
      {"a = 1 OR SEARCH('x')", "invalid value: SEARCH(...) cannot be used inside OR, NOT or a parenthesised "
                               "condition list; write it as a top-level WHERE condition joined by AND"},
      {"NOT SEARCH('x')", "invalid value: SEARCH(...) cannot be used inside OR, NOT or a parenthesised "
                          "condition list; write it as a top-level WHERE condition joined by AND"},
      {"(SEARCH('x') AND a = 1)", "invalid value: SEARCH(...) cannot be used inside OR, NOT or a parenthesised "
                                  "condition list; write it as a top-level WHERE condition joined by AND"},
      // Path parts joined by "__" must read back as the same parts.
      {"f->'a__b' = 1", "invalid value: JSON path part \"a__b\" is not supported: path parts may not contain "
                        "\"__\" or end in \"_\" before another part"},
      {"f_->'a' = 1", "invalid value: JSON path part \"f_\" is not supported: path parts may not contain "
                      "\"__\" or end in \"_\" before another part"},
      {"f->'a_'->'b' = 1", "invalid value: JSON path part \"a_\" is not supported: path parts may not contain "
                           "\"__\" or end in \"_\" before another part"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cond_error(text), want) << text;
  // The last part of a path may end in an underscore because no separator follows it. In the
  // middle it would be ambiguous: a_ and b joined give a___b, which a left-to-right split reads as
  // a and _b.
  EXPECT_EQ(conds("f->'a_' = 1"), std::vector<CondExpr>{eq("__JP_OBJ__f__a_", 1)});
  // Parentheses around one condition are dropped, so SEARCH still counts as top level here, unlike
  // in the refused list with a second condition.
  EXPECT_EQ(conds("(SEARCH('x'))"), std::vector<CondExpr>{C::Search{"x"}});
}

TEST(SqlConditions, NestingBound) {
  const std::string deep_msg = "invalid value: condition nesting too deep (> 256 levels of NOT/parentheses)";
  std::string nots;
  // Exactly as many levels as are allowed: the next line passes with them, and the one after adds
  // the level that fails.
  for (int i = 0; i < 256; ++i) nots += "NOT ";
  EXPECT_EQ(cond_error(nots + "a = 1"), "<no error>");
  EXPECT_EQ(cond_error("NOT " + nots + "a = 1"), deep_msg);
  // NOT and parentheses count together.
  EXPECT_EQ(cond_error(nots + "(a = 1)"), deep_msg);
  // A long chain stays an error, never a crash.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "NOT ";
  EXPECT_EQ(cond_error(many + "a = 1"), deep_msg);
  std::string parens(100000, '(');
  EXPECT_EQ(cond_error(parens + "a = 1"), deep_msg);
  // The depth is released as levels close.
  std::string wide;
  // A thousand conditions of 256 levels each, 256000 NOTs in total, pass because the limit applies
  // to how deep they nest, not to how many there are.
  for (int i = 0; i < 1000; ++i) wide += (i ? " AND " : "") + nots + "a = 1";
  EXPECT_EQ(cond_error(wide), "<no error>");
}

TEST(SqlConditions, CmpOp) {
  const std::vector<std::pair<std::string, query::CmpOp>> ops = {
      {"=", query::CmpOp::Eq},  {"!=", query::CmpOp::Neq}, {"<>", query::CmpOp::Neq}, {"<", query::CmpOp::Lt},
      {">", query::CmpOp::Gt},  {"<=", query::CmpOp::Lte}, {">=", query::CmpOp::Gte}, {"ilike", query::CmpOp::ILike}};
  for (const auto& [text, op] : ops) {
    Parser p(tokenize(text), {});
    EXPECT_EQ(p.parse_cmp_op().kind, op.kind) << text;
    EXPECT_TRUE(p.at_eof());
  }
  // LIKE is refused where ILIKE is accepted. The empty text checks the other error kind, where
  // there is no token to name.
  for (const std::string text : {"LIKE", ""}) {
    Parser p(tokenize(text), {});
    try {
      p.parse_cmp_op();
      ADD_FAILURE() << text;
    } catch (const SqlError& e) {
      EXPECT_EQ(e.kind(), text.empty() ? SqlError::Kind::UnexpectedEof : SqlError::Kind::UnexpectedToken);
      EXPECT_EQ(e.expected(), "comparison operator (=, !=, <>, <, >, <=, >=, ILIKE)");
    }
    // A refused operator must not consume its token: the position stays at the start.
    EXPECT_EQ(p.pos, 0u);
  }
}

TEST(SqlConditions, LoweringTable) {
  const json::Value obj = json::parse(R"j({"a":[1,2]})j");
  struct Case {
    CondExpr cond;
    Step want;
  };
  // Each pair gives a condition and the one step it must become. The arguments are mostly distinct
  // numbers, such as 1, 2, 3 for latitude, longitude and distance, so that a swap in the copy
  // would show.
  std::vector<Case> cases;
  // Bounds keep their kind: a number as written, a string as a string.
  cases.push_back({cmp("age", CondOp::Gt, json::Value(30.0)), Step::WhereGt{"age", 30.0}});
  cases.push_back({cmp("age", CondOp::Lt, json::Value(int64_t{-2})), Step::WhereLt{"age", int64_t{-2}}});
  cases.push_back({cmp("age", CondOp::Gte, json::Value(uint64_t{7})), Step::WhereGte{"age", uint64_t{7}}});
  cases.push_back({cmp("age", CondOp::Lte, json::Value(0.5)), Step::WhereLte{"age", 0.5}});
  cases.push_back({cmp("age", CondOp::Gt, json::Value("30")), Step::WhereGt{"age", "30"}});
  cases.push_back({cmp("status", CondOp::Eq, json::Value("open")), Step::WhereEq{"status", json::Value("open")}});
  cases.push_back({cmp("status", CondOp::Neq, json::Value("open")), Step::WhereNeq{"status", json::Value("open")}});
  cases.push_back({cmp("o", CondOp::Eq, obj), Step::WhereEq{"o", obj}});
  cases.push_back({C::Between{"a", 1, 2}, Step::WhereBetween{"a", 1, 2}});
  cases.push_back({C::In{"a", nums({1})}, Step::WhereIn{"a", nums({1})}});
  cases.push_back({C::Like{"a", "p%", true}, Step::Like{"a", "p%", true}});
  cases.push_back({C::StDWithin{1, 2, 3, "g"}, Step::StDWithin{1, 2, 3, "g"}});
  cases.push_back({C::StContainsPoint{1, 2, "g"}, Step::StContainsPoint{1, 2, "g"}});
  cases.push_back({C::StWithin{{{{1, 2}}, {{3, 4}}}, "g"}, Step::StWithin{{{{1, 2}}, {{3, 4}}}, "g"}});
  cases.push_back({C::StContains{{{{1, 2}}}, "g"}, Step::StContains{{{{1, 2}}}, "g"}});
  cases.push_back({C::StIntersects{{{{5, 6}}}, "g"}, Step::StIntersects{{{{5, 6}}}, "g"}});
  cases.push_back({C::StDistance{"g", 1, 2, 3}, Step::StDistance{"g", 1, 2, 3}});
  cases.push_back({C::StLength{"g", 4}, Step::StLength{"g", 4}});
  cases.push_back({C::StArea{"g", 5}, Step::StArea{"g", 5}});
  cases.push_back({C::Bm25{"body", "q", 0.5}, Step::Bm25Filter{"body", "q", 0.5}});
  cases.push_back({C::VectorNear{"emb", {1.0f, 2.0f}, 3}, Step::VectorNear{"emb", {1.0f, 2.0f}, 3}});
  cases.push_back({C::IsNull{"x", false}, Step::WhereIsNull{"x", false}});
  cases.push_back({C::ArrayContains{"t", nums({1, 2})}, Step::ArrayContains{"t", nums({1, 2})}});
  cases.push_back({C::Search{"hi"}, Step::SearchFilter{"hi"}});
  // Lowering goes into the child, so NOT of a null test becomes WhereNot around the lowered null
  // test.
  cases.push_back({not_(C::IsNull{"x", false}), Step::WhereNot{query::Box<Step>(Step::WhereIsNull{"x", false})}});
  {
    // The expected step is spelled out instead of being lowered from the same tree: each OR group
    // becomes a list of steps, the first with one and the second with two.
    Step::WhereOr want;
    want.groups.push_back({Step::WhereEq{"a", json::Value(1)}});
    want.groups.push_back({Step::WhereEq{"b", json::Value(2)}, Step::WhereEq{"c", json::Value(3)}});
    cases.push_back({conds("a = 1 OR b = 2 AND c = 3").front(), want});
  }
  // A BM25 call without its threshold never reaches the lowering; if it
  // did, no node passes.
  cases.push_back({C::Bm25Func{"b", "q"}, Step::WhereOr{}});
  for (Case& c : cases) EXPECT_EQ(compile_cond(c.cond), c.want);
}

TEST(SqlConditions, IndexServedVariants) {
  const std::vector<CondExpr> served = {C::StDWithin{},  C::StContainsPoint{}, C::StWithin{},   C::StContains{},
                                        C::StIntersects{}, C::StDistance{},    C::StLength{},   C::StArea{},
                                        C::Bm25Func{},   C::Bm25{},            C::VectorNear{}, C::Search{}};
  for (const CondExpr& c : served) EXPECT_TRUE(c.index_served()) << c.v.index();
  // NOT around SEARCH answers false, because the outer condition is the one asked. The parser
  // refuses SEARCH in that place, so the tree is built by hand.
  const std::vector<CondExpr> plain = {C::Compare{}, C::Between{}, C::In{},   C::Like{},
                                       C::IsNull{},  C::ArrayContains{}, not_(C::Search{}), or_({})};
  for (const CondExpr& c : plain) EXPECT_FALSE(c.index_served()) << c.v.index();
}

TEST(SqlReadEntry, FormDetection) {
  // A comma between FROM sources makes a statement MultiFrom; commas in the select list, IN lists,
  // LIMIT, brackets and braces do not count. SHORTEST is matched as a whole word in either case,
  // so "shortestx" is an ordinary MATCH. Text that ends before or right after FROM comes out as
  // Plain.
  const std::vector<std::pair<std::string, ReadForm>> cases = {
      {"SELECT u.name, o.total FROM users u, orders o", ReadForm::MultiFrom},
      {"SELECT * FROM c WHERE f IN (1, 2)", ReadForm::Plain},
      {"SELECT a, b FROM c", ReadForm::Plain},
      {"SELECT * FROM c LIMIT 1, 2", ReadForm::Plain},
      {"SELECT a.name FROM MATCH (a:c {x: 1, y: 2})j", ReadForm::Match},
      {"SELECT a.x, b.y FROM MATCH (a), MATCH (b)", ReadForm::MultiFrom},
      {"SELECT p FROM MATCH SHORTEST (a:c {_key: 'x'})-[*]->(b:c {_key: 'y'})j", ReadForm::Shortest},
      {"SELECT p FROM MATCH shortest (a)", ReadForm::Shortest},
      {"SELECT p FROM MATCH shortestx (a)", ReadForm::Match},
      // Commas inside hop brackets and property maps belong to the pattern.
      {"SELECT b.n FROM MATCH (a)-[:k {a: 1, b: 2}]->(b)", ReadForm::Match},
      {"SELECT b.n FROM MATCH (a)-[e:k*1..2]->(b {x: [1, 2]})j", ReadForm::Match},
      // UNION starts another statement; WITH starts an output list.
      {"SELECT a.x FROM MATCH (a) UNION SELECT b.x, b.y FROM MATCH (b)", ReadForm::Match},
      {"SELECT n FROM MATCH (a)-[:w]->(p) WITH a.city, COUNT(*) AS n MATCH (c)", ReadForm::Match},
      {"SELECT a, b FROM c UNION SELECT a, b FROM d", ReadForm::Plain},
      {"SELECT x FROM", ReadForm::Plain},
      {"SELECT x", ReadForm::Plain},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(detect_read_form(tokenize(text)), want) << text;
}

std::string entry_error(const std::string& text, std::vector<json::Value> params = {}) {
  try {
    parse_match_or_agg_inner(text, std::move(params));
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(SqlReadEntry, NestingAndTrailingTokens) {
  const std::string deep = "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)";
  // Puts the given number of parentheses around the inner text, so the depth is that number plus
  // the brackets the inner text opens itself.
  auto wrapped = [](int parens, const std::string& inner) {
    return "SELECT * FROM c WHERE " + std::string(parens, '(') + inner + std::string(parens, ')');
  };
  EXPECT_EQ(entry_error(wrapped(256, "a = 1")), "<no error>");
  EXPECT_EQ(entry_error(wrapped(257, "a = 1")), deep);
  // Brackets share the count with parentheses: 255 + 1 reaches the limit, 256 + 1 passes it.
  EXPECT_EQ(entry_error(wrapped(255, "a = [1]")), "<no error>");
  EXPECT_EQ(entry_error(wrapped(256, "a = [1]")), deep);
  // Closers before openers never go below zero; braces are not counted.
  EXPECT_EQ(entry_error("))) ((( SELECT"), "expected SELECT, got `)`");
  // A thousand braces would be far over 256 if they counted; instead the first of them is reported
  // as a leftover token.
  EXPECT_EQ(entry_error("SELECT * FROM c " + std::string(1000, '{')), "expected end of query, got `{`");
  EXPECT_EQ(entry_error("SELECT * FROM c LIMIT 5 extra"), "expected end of query, got `extra`");
  EXPECT_EQ(entry_error("SELECT * FROM c WERE x = 1"), "expected end of query, got `WERE`");
  // A clause keyword that arrives after its turn gets a message about the order, while the
  // misspelt or unknown words above get the general one.
  EXPECT_EQ(entry_error("SELECT * FROM c LIMIT 1 WHERE a = 1"),
            "WHERE comes too late: a SELECT's clauses come in the order FROM, WHERE, GROUP BY, HAVING, ORDER BY, LIMIT "
            "and OFFSET");
  EXPECT_EQ(entry_error("SELECT * FROM c ORDER BY a + 1"), "<no error>");
  EXPECT_EQ(entry_error("match (a)"),
            "expected SELECT ... FROM MATCH (...), got `bare MATCH statement — write it as `SELECT ... FROM MATCH "
            "(...)``");
}

// Compiles a statement that must yield a Plan; for another alternative std::get throws and the
// test fails.
std::vector<Step> plan_of(const std::string& text) {
  MatchOrAgg m = parse_match_or_agg_inner(text, {});
  return std::move(std::get<MatchOrAgg::Plan>(m.v).steps);
}

TEST(SqlCompile, SourcesAndTail) {
  // The collection is addressed by the hash of its name, and "*" adds no Select step.
  EXPECT_EQ(plan_of("SELECT * FROM users"), std::vector<Step>{Step::Collection{seahash(std::string_view("users"))}});
  EXPECT_EQ(plan_of("SELECT * FROM ALL WHERE _key = 'a'"),
            (std::vector<Step>{Step::All{}, Step::WhereEq{"_key", json::Value("a")}}));
  // The first equality of _key with a string turns the scan into a lookup of one node, by the hash
  // of collection, slash and key. The conditions all remain behind it, including the first _key
  // test itself, so asking for both 'ali' and 'bob' finds nothing. The added _collection test
  // keeps the result within users.
  EXPECT_EQ(plan_of("SELECT * FROM users WHERE age > 3 AND _key = 'ali' AND _key = 'bob'"),
            (std::vector<Step>{Step::One{seahash(std::string_view("users/ali"))},
                               Step::WhereEq{"_collection", json::Value("users")}, Step::WhereGt{"age", 3},
                               Step::WhereEq{"_key", json::Value("ali")}, Step::WhereEq{"_key", json::Value("bob")}}));
  // The lookup needs a string key and equality: an integer key and "!=" both leave the collection
  // scan in place.
  EXPECT_EQ(plan_of("SELECT * FROM users WHERE _key = 1")[0], Step{Step::Collection{seahash(std::string_view("users"))}});
  EXPECT_EQ(plan_of("SELECT * FROM users WHERE _key != 'a'")[0],
            Step{Step::Collection{seahash(std::string_view("users"))}});
  // Fixes the order of the plan's tail: grouping, HAVING, DISTINCT, sort, skip, take and last the
  // selection of fields, so the sort runs before fields are dropped. The skip precedes the take
  // although LIMIT is written before OFFSET; with the two steps swapped, LIMIT 2 OFFSET 1 would
  // give one row instead of two. LIMIT 2.9 is cut to 2, and OFFSET 0 still makes a step.
  EXPECT_EQ(plan_of("SELECT DISTINCT g, h FROM c GROUP BY g, h HAVING count(*) > 1 ORDER BY g DESC, h LIMIT 2.9 OFFSET 0"),
            (std::vector<Step>{Step::Collection{seahash(std::string_view("c"))}, Step::GroupBy{{"g", "h"}},
                               Step::Having{{Step::WhereGt{"__AGG__COUNT__*", 1}}}, Step::Distinct{},
                               Step::Sort{{{"g", false}, {"h", true}}}, Step::Skip{0}, Step::Take{2},
                               Step::Select{{"g", "h"}}}));
  // When LIMIT is repeated the last one wins, and <-> selects the L2 metric.
  EXPECT_EQ(plan_of("SELECT * FROM c ORDER BY emb <-> [1, 2] LIMIT 5 LIMIT 7"),
            (std::vector<Step>{Step::Collection{seahash(std::string_view("c"))},
                               Step::SortByVector{"emb", {1.0f, 2.0f}, query::VecMetric::L2}, Step::Take{7}}));
  // An aliased item is one string: __AS__, the alias, the byte 1, then the encoded item. In C++ a
  // \x escape runs on over all hex digits that follow, so \x01name works because n is not one; an
  // item starting with a to f would need the literal split there.
  EXPECT_EQ(plan_of("SELECT name AS n, data->'a' AS v FROM c")[1],
            (Step{Step::Select{{std::string("__AS__n\x01name"), std::string("__AS__v\x01__JP_OBJ__data__a")}}}));
}

TEST(SqlCompile, SpatialSplitAndAliasOrder) {
  SelectStmt s;
  s.source = "places";
  // The spatial condition is written second but moves to the front, where it takes the place of
  // the collection scan. It names no collection itself, so a _collection test follows it, and then
  // the remaining condition.
  s.conditions = {cmp("kind", CondOp::Eq, json::Value("cafe")), C::StDWithin{1, 2, 3, "g"}};
  EXPECT_EQ(compile(std::move(s)),
            (std::vector<Step>{Step::StDWithin{1, 2, 3, "g"}, Step::WhereEq{"_collection", json::Value("places")},
                               Step::WhereEq{"kind", json::Value("cafe")}}));
  SelectStmt k;
  k.source = "places";
  // An equality on _key outranks the spatial condition: the lookup starts the plan, and StDWithin
  // stays behind it as a filter in its written place.
  k.conditions = {C::StDWithin{1, 2, 3, "g"}, cmp("_key", CondOp::Eq, json::Value("x"))};
  EXPECT_EQ(compile(std::move(k)),
            (std::vector<Step>{Step::One{seahash(std::string_view("places/x"))},
                               Step::WhereEq{"_collection", json::Value("places")}, Step::StDWithin{1, 2, 3, "g"},
                               Step::WhereEq{"_key", json::Value("x")}}));
  SelectStmt a;
  a.source = "c";
  a.score_items.emplace_back(query::ScoreExpr::Bm25{"body", "q"}, "s");
  // A lone sort key that names a score alias is replaced by the score expression, so the sort
  // computes the score itself and does not need the projection that comes after it.
  a.order_by = OrderKey{OrderKey::Fields{{{"s", true}}}};
  std::vector<Step> plan = compile(std::move(a));
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[1], (Step{Step::SortByExpr{query::ScoreExpr::Bm25{"body", "q"}, true}}));
  EXPECT_EQ(plan[2].name(), "ScoreProject");
  SelectStmt two;
  two.source = "c";
  two.score_items.emplace_back(query::ScoreExpr::Bm25{"body", "q"}, "s");
  // With a second key the plan has an ordinary Sort instead of SortByExpr.
  two.order_by = OrderKey{OrderKey::Fields{{{"s", true}, {"t", true}}}};
  EXPECT_EQ(compile(std::move(two))[1].name(), "Sort");
}

// A sort key naming the alias of a plain item sorts by the item's expression.
TEST(SqlCompile, OrderByItemAlias) {
  using Keys = std::vector<std::pair<query::ItemField, bool>>;
  // The flag in each key is true for ascending. An alias is matched by exact case, so X stays a
  // field name, and it beats a plain item of the same name. Of two items with the same alias the
  // first is used. The replacement happens once: with "n AS x, x AS y", sorting by y gives the
  // field x, and that x is not looked up again as an alias. The alias of an aggregate leads to its
  // encoded name.
  const struct {
    const char* sql;
    Keys keys;
  } cases[] = {
      {"SELECT n AS x FROM c ORDER BY x", {{"n", true}}},
      {"SELECT n AS x, x FROM c ORDER BY x DESC", {{"n", false}}},
      {"SELECT data->>'a' AS v FROM c ORDER BY v", {{"__JP_TEXT__data__a", true}}},
      {"SELECT data->'a'->'b' AS v FROM c ORDER BY v", {{"__JP_OBJ__data__a__b", true}}},
      {"SELECT a AS x, b AS x FROM c ORDER BY x", {{"a", true}}},
      {"SELECT n AS x, m AS y FROM c ORDER BY y DESC, z, x", {{"m", false}, {"z", true}, {"n", true}}},
      {"SELECT n AS x FROM c ORDER BY X", {{"X", true}}},
      {"SELECT n AS x, x AS y FROM c ORDER BY y", {{"x", true}}},
      {"SELECT n FROM c ORDER BY n", {{"n", true}}},
      {"SELECT g AS k, COUNT(*) AS cnt FROM c GROUP BY g ORDER BY cnt DESC, k",
       {{"__AGG__COUNT__*", false}, {"g", true}}},
  };
  for (const auto& c : cases) {
    const std::vector<Step> plan = plan_of(c.sql);
    const Step* sort = nullptr;
    for (const Step& s : plan)
      if (s.get_if<Step::Sort>()) sort = &s;
    ASSERT_NE(sort, nullptr) << c.sql;
    EXPECT_EQ(sort->get_if<Step::Sort>()->keys, c.keys) << c.sql;
  }
}

// Select, GroupBy and Sort steps read from the plan's JSON form (a logged
// statement, the plan cache) are the parser's own: equal steps, the same
// text written back, each item decoded alike, and the same rows. The items
// cover every encoded form: functions (the last argument holding "__"),
// JSON paths, aliases, SUBSTRING, CASE, spatial items and aggregates.
TEST(SqlCompile, ItemStepsReadFromTheirJsonMatchTheParser) {
  auto db = engine::create_database();
  // The documents differ in what they lack: d has no city and no meta, c has no meta.k, and only a
  // has geometry. That drives the rows with nulls and missing members below.
  for (const char* doc : {
           R"({"_key":"a","name":"Anna","city":"Oslo","n":3,"meta":{"tag":"x","k":1},"geo":{"type":"Point","coordinates":[10,60]}})",
           R"({"_key":"b","name":"bob","city":"Lima","n":1,"meta":{"tag":"y","k":2}})",
           R"({"_key":"c","name":"Cleo","city":"Oslo","n":5,"meta":{"tag":"x"}})",
           R"({"_key":"d","name":"dan__x","n":2})",
           R"({"_key":"e","name":"Eve","city":"Lima","n":5,"meta":{"tag":"z","k":3}})"}) {
    json::Value v = json::parse(doc);
    // Each document gets its collection from here, and its slug is the collection, a slash and the
    // key, which is the form the _key lookup hashes.
    v.as_object().set("_collection", json::Value("c"));
    engine::put(*db, "c/" + v.get("_key")->as_string(), json::to_string(v));
  }
  struct Case {
    const char* sql;
    const char* rows;  // each row's compact JSON, joined by ","
  };
  // A missing path is left out of a row, while a function of a missing field gives null. Nulls and
  // missing values sort first in ascending order and last in descending. SUBSTRING counts from 1,
  // so (name, 2, 3) of Anna is nna. "ORDER BY 2 DESC, 1" means the second and then the first
  // select item. SUM and AVG give doubles, MIN and MAX keep integers: Lima has n 1 and 5, so sum
  // 6.0, mean 3.0, min 1. COUNT(DISTINCT n) over 3, 1, 5, 2, 5 is 4.
  const Case cases[] = {
      {"SELECT name, UPPER(city) AS c, meta->>'tag' AS tag, meta->'k' FROM c ORDER BY tag DESC, name",
       R"j({"c":"LIMA","k":3,"name":"Eve","tag":"z"},{"c":"LIMA","k":2,"name":"bob","tag":"y"},{"c":"OSLO","k":1,"name":"Anna","tag":"x"},{"c":"OSLO","name":"Cleo","tag":"x"},{"c":null,"name":"dan__x"})j"},
      {"SELECT SUBSTRING(name, 2, 3) AS s, CONCAT(name, '__y_') AS cat, REPLACE(name, 'n', 'N') FROM c ORDER BY s",
       R"j({"__FUNC__REPLACE__name__n__N":"daN__x","cat":"dan__x__y_","s":"an_"},{"__FUNC__REPLACE__name__n__N":"Cleo","cat":"Cleo__y_","s":"leo"},{"__FUNC__REPLACE__name__n__N":"ANNa","cat":"Anna__y_","s":"nna"},{"__FUNC__REPLACE__name__n__N":"bob","cat":"bob__y_","s":"ob"},{"__FUNC__REPLACE__name__n__N":"Eve","cat":"Eve__y_","s":"ve"})j"},
      {"SELECT CASE WHEN n > 2 THEN 'hi' ELSE 'lo' END AS band, name FROM c ORDER BY band, n DESC, name",
       R"j({"band":"hi","name":"Cleo"},{"band":"hi","name":"Eve"},{"band":"hi","name":"Anna"},{"band":"lo","name":"dan__x"},{"band":"lo","name":"bob"})j"},
      {"SELECT ST_AsGeoJSON(geo) AS g, ST_Centroid(geo) AS p, name FROM c WHERE _key = 'a'",
       R"j({"g":"{\"coordinates\":[10,60],\"type\":\"Point\"}","name":"Anna","p":{"coordinates":[10.0,60.0],"type":"Point"}})j"},
      {"SELECT LOWER(name) AS ln, LENGTH(name) FROM c ORDER BY 2 DESC, 1",
       R"j({"__FUNC__LENGTH__name":6,"ln":"dan__x"},{"__FUNC__LENGTH__name":4,"ln":"anna"},{"__FUNC__LENGTH__name":4,"ln":"cleo"},{"__FUNC__LENGTH__name":3,"ln":"bob"},{"__FUNC__LENGTH__name":3,"ln":"eve"})j"},
      {"SELECT city, COUNT(*) AS cnt, SUM(n), AVG(n) AS mean, MIN(n), MAX(n) AS top FROM c GROUP BY city HAVING MAX(n) > 1 ORDER BY cnt DESC, city",
       R"j({"city":"Lima","cnt":2,"mean":3.0,"min":1,"sum":6.0,"top":5},{"city":"Oslo","cnt":2,"mean":4.0,"min":3,"sum":8.0,"top":5},{"cnt":1,"mean":2.0,"min":2,"sum":2.0,"top":2})j"},
      {"SELECT city, n, COUNT(*) FROM c GROUP BY city, n ORDER BY city, n DESC",
       R"j({"count":1,"n":2},{"city":"Lima","count":1,"n":5},{"city":"Lima","count":1,"n":1},{"city":"Oslo","count":1,"n":5},{"city":"Oslo","count":1,"n":3})j"},
      {"SELECT COUNT(DISTINCT n) AS kinds, SUM(n) AS total, name FROM c HAVING COUNT(*) > 2",
       R"j({"kinds":4,"name":"Anna","total":16.0})j"},
      {"SELECT city AS town, COUNT(city) AS cnt FROM c GROUP BY city HAVING town = 'Oslo'",
       R"j({"cnt":2,"town":"Oslo"})j"},
      {"SELECT DISTINCT LOWER(city) AS lc FROM c ORDER BY lc",
       R"j({"lc":null},{"lc":"lima"},{"lc":"oslo"})j"},
      {"SELECT name FROM c ORDER BY meta->>'k' DESC, name",
       R"j({"name":"Eve"},{"name":"bob"},{"name":"Anna"},{"name":"Cleo"},{"name":"dan__x"})j"},
      {"SELECT name AS who FROM c WHERE n >= 3 ORDER BY who LIMIT 2 OFFSET 1",
       R"j({"who":"Cleo"},{"who":"Eve"})j"},
  };
  const auto rows_of = [](std::vector<query::Hit> hits) {
    std::string out;
    for (const query::Hit& h : hits) out += (out.empty() ? "" : ",") + json::to_string(*h.payload);
    return out;
  };
  // The decoded forms of two items agree.
  const auto same_item = [](const query::ItemField& a, const query::ItemField& b) {
    const query::AggPart* x = a.agg();
    const query::AggPart* y = b.agg();
    // The two items were decoded separately, so only the presence of a decoded form is compared
    // here, not the pointers; the aggregate parts are compared member by member once both sides
    // have one.
    return a.name == b.name && a.out_key() == b.out_key() && a.bare() == b.bare() && a.simple == b.simple &&
           (a.decoded != nullptr) == (b.decoded != nullptr) && (x != nullptr) == (y != nullptr) &&
           (!x || (x->at == y->at && x->kind == y->kind && x->field == y->field));
  };
  for (const Case& c : cases) {
    const std::vector<Step> parsed = plan_of(c.sql);
    std::string text;
    ASSERT_TRUE(query::serialize_plan(parsed, text)) << c.sql;
    const std::vector<Step> read = query::deserialize_plan(text);
    // Reading gives equal steps, and writing those again gives the same text, so a plan can go
    // through its JSON form repeatedly without changing.
    EXPECT_EQ(read, parsed) << c.sql;
    std::string again;
    ASSERT_TRUE(query::serialize_plan(read, again));
    EXPECT_EQ(again, text) << c.sql;
    // Counts the items compared, so that a plan without Select, GroupBy or Sort could not pass
    // with nothing checked.
    size_t items = 0;
    for (size_t i = 0; i < parsed.size() && i < read.size(); ++i) {
      const auto check = [&](const query::ItemField& a, const query::ItemField& b) {
        EXPECT_TRUE(same_item(a, b)) << c.sql << ": " << a.name;
        ++items;
      };
      if (const auto* s = parsed[i].get_if<Step::Select>())
        for (size_t k = 0; k < s->fields.size(); ++k) check(s->fields[k], read[i].get_if<Step::Select>()->fields[k]);
      if (const auto* g = parsed[i].get_if<Step::GroupBy>())
        for (size_t k = 0; k < g->fields.size(); ++k) check(g->fields[k], read[i].get_if<Step::GroupBy>()->fields[k]);
      if (const auto* s = parsed[i].get_if<Step::Sort>())
        for (size_t k = 0; k < s->keys.size(); ++k) check(s->keys[k].first, read[i].get_if<Step::Sort>()->keys[k].first);
    }
    EXPECT_GT(items, 0u) << c.sql;
    EXPECT_EQ(rows_of(query::Set{parsed, std::nullopt, db.get()}.collect()), c.rows) << c.sql;
    EXPECT_EQ(rows_of(query::Set{read, std::nullopt, db.get()}.collect()), c.rows) << c.sql;
    // A copy of the plan shares the decoded items.
    const std::vector<Step> copy = read;
    // This compares the decoded pointers themselves: copying a step must not decode its items
    // again.
    for (size_t i = 0; i < read.size(); ++i) {
      const auto* s = read[i].get_if<Step::Select>();
      for (size_t k = 0; s && k < s->fields.size(); ++k)
        EXPECT_EQ(copy[i].get_if<Step::Select>()->fields[k].decoded, s->fields[k].decoded) << c.sql;
    }
  }
}

// Explain rows describe plan steps and not nodes, hence the empty slug and the zero hash. Each
// payload is moved out, as the hits are a temporary that lives only for the loop.
std::vector<json::Value> explain_rows(const CoreDB& db, const std::string& text) {
  std::vector<json::Value> out;
  for (query::Hit& h : engine::explain(db, text)) {
    EXPECT_EQ(h.slug, "");
    EXPECT_EQ(h.node_hash, 0u);
    out.push_back(std::move(*h.payload));
  }
  return out;
}

TEST(Explain, FieldIndexMarks) {
  auto db = engine::create_database();
  for (int i = 0; i < 3; ++i)
    engine::put(*db, "users/u" + std::to_string(i), R"j({"_collection":"users","age":)j" + std::to_string(20 + i * 10) + "}");
  const std::string q = "SELECT * FROM users WHERE age > 30 ORDER BY age LIMIT 10";
  // Without an index the comparison step still carries the name Index Scan; its detail says that
  // each document is tested, and the "index" member is missing.
  EXPECT_EQ(json::to_string(json::Value(json::Array(explain_rows(*db, q)))),
            R"j([{"detail":"collection (3 rows)","seq":0,"step":"Seq Scan"},)j"
            R"j({"detail":"age > 30: tested on each candidate's document","seq":1,"step":"Index Scan"},)j"
            R"j({"detail":"age ASC","seq":2,"step":"Sort"},{"detail":"10","seq":3,"step":"Limit"}])j");
  EXPECT_EQ(core::ReadView(*db).field_index(seahash(std::string_view("users")), "age"), nullptr);
  engine::execute(*db, "CREATE INDEX ON users USING btree (age)");
  ASSERT_NE(core::ReadView(*db).field_index(seahash(std::string_view("users")), "age"), nullptr);
  // The one indexed sort key with a page: the walk of its index answers
  // the bound and gives the order.
  EXPECT_EQ(json::to_string(explain_rows(*db, q)[0]),
            R"j({"detail":"collection (3 rows): read in order from the btree index on age","index":"btree",)j"
            R"j("seq":0,"step":"Seq Scan"})j");
  EXPECT_EQ(json::to_string(explain_rows(*db, q)[1]),
            R"j({"detail":"age > 30: bounds the walk of the btree index on age","index":"btree","seq":1,)j"
            R"j("step":"Index Scan"})j");
  // The conditions contradict each other, which does not matter: the rows describe steps, not
  // results. Each condition gives one row, in its written order, after row 0.
  const auto rows = explain_rows(
      *db, "SELECT * FROM users WHERE age = 30 AND age != 30 AND age IN (1, 2) AND age BETWEEN 1 AND 2 AND name = 'x'");
  // The first indexed condition gives the candidates; the others are
  // answered by the index too, or read from each candidate's document.
  EXPECT_EQ(json::to_string(rows[0]),
            R"j({"detail":"collection (3 rows): candidates from the btree index on age","index":"btree","seq":0,)j"
            R"j("step":"Seq Scan"})j");
  EXPECT_EQ(json::to_string(rows[1]),
            R"j({"detail":"age = 30 (index: true): answered by the btree index on age","index":"btree","seq":1,)j"
            R"j("step":"Index Scan"})j");
  // Inequality is not answered from the index, although the field has one, and shows as a Filter.
  EXPECT_EQ(json::to_string(rows[2]), R"j({"detail":"age != 30","seq":2,"step":"Filter"})j");
  EXPECT_EQ(json::to_string(rows[3]),
            R"j({"detail":"age IN (2 values): answered by the btree index on age","index":"btree","seq":3,)j"
            R"j("step":"Index Scan"})j");
  EXPECT_EQ(json::to_string(rows[4]),
            R"j({"detail":"age BETWEEN 1 AND 2: answered by the btree index on age","index":"btree","seq":4,)j"
            R"j("step":"Index Scan"})j");
  EXPECT_EQ(json::to_string(rows[5]),
            R"j({"detail":"name = \"x\" (index: false): tested on each candidate's document","seq":5,)j"
            R"j("step":"Index Scan"})j");
  // Over ALL there is no plan collection.
  const auto all = explain_rows(*db, "SELECT * FROM ALL WHERE age = 30");
  // Row 0 is the source, so the condition is row 1. Indexes are found by collection and field, as
  // the lookup above shows, so age alone does not lead to the one on users.
  EXPECT_EQ(json::to_string(all[1]),
            R"j({"detail":"age = 30 (index: false): tested on each candidate's document","seq":1,)j"
            R"j("step":"Index Scan"})j");
  // Another collection's index on the same field does not count.
  EXPECT_EQ(json::to_string(explain_rows(*db, "SELECT * FROM other WHERE age = 1")[1]),
            R"j({"detail":"age = 1 (index: false): tested on each candidate's document","seq":1,)j"
            R"j("step":"Index Scan"})j");
}

TEST(Explain, DescribeEveryStep) {
  // The database stays empty, so the collection row reports 0 rows and the other texts depend on
  // the step alone.
  auto db = engine::create_database();
  // Whole doubles print without a fraction, 5.0 as 5, and 1e20 with all its digits. The "index"
  // member appears here for the search and BM25 filters only. Array values, OR groups and set
  // branches are given as a count, while GroupBy lists its names. The ST_Area text is an ordinary
  // string because the escape for the squared sign is not processed inside a raw one.
  const std::vector<std::pair<Step, std::string>> cases = {
      {Step::One{7}, R"j({"detail":"lookup slug hash 7","step":"Scan"})j"},
      {Step::Many{{1, 2}}, R"j({"detail":"2 hashes","step":"Scan"})j"},
      {Step::Collection{1}, R"j({"detail":"collection (0 rows)","step":"Seq Scan"})j"},
      {Step::All{}, R"j({"detail":"all nodes","step":"Seq Scan"})j"},
      {Step::Forward{9}, R"j({"detail":"edge type 9","step":"Forward"})j"},
      {Step::Backward{9}, R"j({"detail":"edge type 9","step":"Backward"})j"},
      {Step::Hops{3}, R"j({"detail":"up to 3 hops","step":"BFS"})j"},
      {Step::HopsTyped{5, 1, 2}, R"j({"detail":"type 5 depth 1..2","step":"BFS Typed"})j"},
      {Step::Leaves{}, R"j({"detail":"leaf nodes only","step":"Filter"})j"},
      {Step::Roots{}, R"j({"detail":"root nodes only","step":"Filter"})j"},
      {Step::WhereGt{"x", 5.0}, R"j({"detail":"x > 5: tested on each candidate's document","step":"Index Scan"})j"},
      {Step::WhereLt{"x", 2.5}, R"j({"detail":"x < 2.5: tested on each candidate's document","step":"Index Scan"})j"},
      {Step::WhereGte{"x", -0.25}, R"j({"detail":"x >= -0.25: tested on each candidate's document","step":"Index Scan"})j"},
      {Step::WhereLte{"x", 1e20}, R"j({"detail":"x <= 100000000000000000000: tested on each candidate's document","step":"Index Scan"})j"},
      {Step::ArrayContains{"t", nums({1})}, R"j({"detail":"t @> (1 values)","step":"Filter"})j"},
      {Step::Like{"n", "a%", false}, R"j({"detail":"n LIKE 'a%'","step":"Filter"})j"},
      {Step::Like{"n", "a%", true}, R"j({"detail":"n ILIKE 'a%'","step":"Filter"})j"},
      // Points as the statement writes them: longitude first.
      {Step::StDWithin{1.5, 2, 3, std::nullopt},
       R"j({"detail":"ST_DWithin(POINT(2 1.5), 3km): every node's geometry is tested","step":"Spatial Filter"})j"},
      {Step::StDWithin{1.5, 2, 3, "loc"}, R"j({"detail":"ST_DWithin(loc, POINT(2 1.5), 3km): every node's geometry is tested","step":"Spatial Filter"})j"},
      {Step::StContainsPoint{1, 2, "a"}, R"j({"detail":"ST_Contains(a, POINT(2 1)): every node's geometry is tested","step":"Spatial Filter"})j"},
      {Step::StWithin{}, R"j({"detail":"ST_Within(polygon): every node's geometry is tested","step":"Spatial Filter"})j"},
      {Step::StWithin{{}, "g"}, R"j({"detail":"ST_Within(g, polygon): every node's geometry is tested","step":"Spatial Filter"})j"},
      {Step::StContains{}, R"j({"detail":"ST_Contains(polygon): every node's geometry is tested","step":"Spatial Filter"})j"},
      {Step::StIntersects{}, R"j({"detail":"ST_Intersects(polygon): every node's geometry is tested","step":"Spatial Filter"})j"},
      {Step::StDistance{"g", 1, 2, 3}, R"j({"detail":"ST_Distance(g, POINT(2 1)) < 3km: every node's geometry is tested","step":"Spatial Filter"})j"},
      {Step::StLength{"g", 4}, R"j({"detail":"ST_Length(g) > 4km: every node's geometry is tested","step":"Spatial Filter"})j"},
      {Step::StArea{"g", 5}, "{\"detail\":\"ST_Area(g) > 5km\u00b2: every node's geometry is tested\",\"step\":\"Spatial Filter\"}"},
      {Step::VectorNear{"emb", {1}, 4}, R"j({"detail":"emb top-4 nearest","step":"Vector Scan"})j"},
      {Step::SearchFilter{"hi"}, R"j({"detail":"SEARCH('hi')","index":"search","step":"Search Filter"})j"},
      {Step::Bm25Filter{"b", "q", 0.5}, R"j({"detail":"b match 'q' score > 0.5","index":"bm25","step":"BM25 Filter"})j"},
      {Step::ScoreProject{{{query::ScoreExpr::Lit{1}, "s"}}}, R"j({"detail":"1 projection(s)","step":"Score Project"})j"},
      {Step::WhereIsNull{"x", true}, R"j({"detail":"x IS NOT NULL","step":"Filter"})j"},
      {Step::WhereIsNull{"x", false}, R"j({"detail":"x IS NULL","step":"Filter"})j"},
      {Step::WhereNot{query::Box<Step>(Step::All{})}, R"j({"detail":"NOT (...)","step":"Filter"})j"},
      {Step::WhereOr{{{}, {}}}, R"j({"detail":"OR (2 branches)","step":"Filter"})j"},
      {Step::Intersect{{Step::All{}}}, R"j({"detail":"1 branches","step":"Intersect"})j"},
      {Step::Union{{}}, R"j({"detail":"0 branches","step":"Union"})j"},
      {Step::Subtract{{Step::All{}, Step::All{}}}, R"j({"detail":"2 branches","step":"Subtract"})j"},
      {Step::GroupBy{{"a", "b"}}, R"j({"detail":"a, b","step":"GroupBy"})j"},
      {Step::SortByVector{"emb", {1}, query::VecMetric::Dot}, R"j({"detail":"emb","step":"Vector Sort"})j"},
      {Step::SortByExpr{query::ScoreExpr::Lit{1}, false}, R"j({"detail":"DESC","step":"Score Sort"})j"},
      {Step::SortByExpr{query::ScoreExpr::Lit{1}, true}, R"j({"detail":"ASC","step":"Score Sort"})j"},
  };
  // Each step as the whole plan: its row without its place.
  for (const auto& [step, want] : cases) {
    // The span covers the one step without copying it into a vector, so each step is explained as
    // a plan of its own.
    const std::vector<query::Hit> rows = query::explain_steps(core::ReadView(*db), std::span<const Step>(&step, 1));
    ASSERT_EQ(rows.size(), 1u);
    json::Object row;
    // Picks the members by name, which drops seq; "index" is copied only where the row has it, so
    // an unexpected one would still show.
    for (const char* member : {"detail", "index", "step"})
      if (const json::Value* v = rows[0].payload->get(member)) row.set(member, *v);
    EXPECT_EQ(json::to_string(json::Value(std::move(row))), want);
  }
}

}  // namespace
}  // namespace morvane::sql
