/*
 * Feeds whole graph selects to the parser and compares the records it builds with expected ones
 * written out by hand, so nothing here runs a query. The expected side comes from small builders
 * for hops, hashes and arithmetic trees, and records are compared with ==, which makes the order
 * of conditions, hops and items part of what is tested. Most cases go through parse(), which
 * unwraps a single select. Refusals go through error(), which turns the exception into its
 * message. StageWhere instead drives a Parser over a token list, to see how far the WHERE clause
 * reads and how it changes the start it is given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/seahash.h"
#include "match_parse_test_util.h"
#include "query/plan/graph_records.h"
#include "sql/lexer/lexer.h"
#include "sql/lexer/parser.h"
#include "sql/select/select_stmt.h"

namespace morvane::sql {
namespace {

using match_testing::error;
using match_testing::lit;
using query::CmpOp;
using query::DestWhere;
using query::HopSpec;
using query::MatchAggReturn;
using query::MatchAggStmt;
using query::MatchStart;
using query::MathExpr;
using R = MatchAggReturn;

// Records hold seahash values of names instead of their text, so expected values are computed with
// the same hash. A slug such as users/ali is hashed as one string, slash included.
uint64_t h(std::string_view s) { return seahash(s.data(), s.size()); }

// Works for a statement with one graph select only: for a UNION or a select over several sources,
// std::get throws std::bad_variant_access and the test fails there.
MatchAggStmt parse(const std::string& text, std::vector<json::Value> params = {}) {
  MatchOrAgg m = parse_match_or_agg_inner(text, std::move(params));
  return std::move(std::get<MatchOrAgg::MatchAgg>(m.v).stmt);
}

// The defaults describe a forward hop over exactly one edge. The edge variable and destination
// label keep the record's own defaults, so a case that needs them sets them afterwards. A type of
// 0 stands for a hop written without a type.
HopSpec hop(std::string dest, uint64_t type, uint32_t lo = 1, uint32_t hi = 1, bool back = false) {
  HopSpec s;
  s.dest_var = std::move(dest);
  s.type_hash = type;
  s.min_depth = lo;
  s.max_depth = hi;
  s.backward = back;
  return s;
}

// These builders make the expected arithmetic trees, where the nesting shows the grouping:
// sub(sub(x, 1), y) is (x - 1) - y, which differs from sub(x, sub(1, y)).
MathExpr f(std::string v, std::string fld) { return MathExpr::Field{std::move(v), std::move(fld)}; }
MathExpr n(double x) { return MathExpr::Num{x}; }
MathExpr add(MathExpr a, MathExpr b) { return MathExpr::Add{std::move(a), std::move(b)}; }
MathExpr sub(MathExpr a, MathExpr b) { return MathExpr::Sub{std::move(a), std::move(b)}; }
MathExpr mul(MathExpr a, MathExpr b) { return MathExpr::Mul{std::move(a), std::move(b)}; }
MathExpr div(MathExpr a, MathExpr b) { return MathExpr::Div{std::move(a), std::move(b)}; }

// Covers what the first node may look like. The loop adds the same hop to (x) after each pattern,
// so SELECT x has a variable to name even when the start has none.
TEST(MatchSelect, Start) {
  struct Case {
    std::string pattern;
    std::vector<json::Value> params;
    MatchStart start;
    std::optional<std::string> var;
  };
  // A slug, quoted or bare, and a string parameter each anchor one node by the hash of their text,
  // and that text also becomes the start variable. A label gives a Collection, and the variable is
  // then whatever stands before the colon, or nothing.
  const std::vector<Case> cases = {
      {"()", {}, {MatchStart::All{}}, std::nullopt},
      {"(a)", {}, {MatchStart::All{}}, "a"},
      {"('users/ali')", {}, {MatchStart::One{h("users/ali")}}, "users/ali"},
      {"(users/ali)", {}, {MatchStart::One{h("users/ali")}}, "users/ali"},
      {"($1)", {json::Value("k")}, {MatchStart::One{h("k")}}, "k"},
      {"(a:users)", {}, {MatchStart::Collection{h("users")}}, "a"},
      {"(:users)", {}, {MatchStart::Collection{h("users")}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const MatchAggStmt s = parse("SELECT x FROM MATCH " + c.pattern + "-[:knows]->(x)", c.params);
    EXPECT_EQ(s.start, c.start) << c.pattern;
    EXPECT_EQ(s.start_var, c.var) << c.pattern;
  }
}

// Covers direction, edge variable, type, label and depth range of hops. Each chain follows a plain
// (a), and the whole hop list is compared, so a surplus hop fails too.
TEST(MatchSelect, Hops) {
  struct Case {
    std::string chain;
    std::vector<json::Value> params;
    std::vector<HopSpec> want;
  };
  // Expected for <-[r:follows*1..3]-(b:users): the arrow sets backward, and the label after b is
  // kept as a name, not as a hash.
  HopSpec back = hop("b", h("follows"), 1, 3, true);
  back.edge_var = "r";
  back.dest_collection = "users";
  // The word count also names an aggregate, yet inside the brackets it has to be read as an
  // ordinary edge variable.
  HopSpec kw_edge = hop("b", h("knows"));
  kw_edge.edge_var = "count";
  // Without a star, or with a bare one, the range is 1..1. One number fixes both bounds, so *2 is
  // 2..2, and a missing lower bound is 1, so *..3 is 1..3. Either bound may come from a parameter:
  // *2..$1 with 5 gives 2..5. A lower bound of 0 is kept, 2.0 counts as the whole number 2, and
  // 100000 is the greatest depth accepted, as Errors refuses 100001.
  const std::vector<Case> cases = {
      {"-[:knows]->(b)", {}, {hop("b", h("knows"))}},
      {"<-[r:follows*1..3]-(b:users)", {}, {back}},
      {"-[*2]->()-[]->()", {}, {hop("__anon_hop0", 0, 2, 2), hop("__anon_hop1", 0)}},
      {"-[:knows*]->(b)", {}, {hop("b", h("knows"))}},
      {"-[:knows*..3]->(b)", {}, {hop("b", h("knows"), 1, 3)}},
      {"-[:knows*$1]->(b)", {json::Value(4)}, {hop("b", h("knows"), 4, 4)}},
      {"-[:knows*2..$1]->(b)", {json::Value(5)}, {hop("b", h("knows"), 2, 5)}},
      {"-[:knows*0..2]->(b)", {}, {hop("b", h("knows"), 0, 2)}},
      {"-[:knows*100000]->(b)", {}, {hop("b", h("knows"), 100000, 100000)}},
      {"-[:knows*2.0]->(b)", {}, {hop("b", h("knows"), 2, 2)}},
      {"-[count:knows]->(b)", {}, {kw_edge}},
  };
  for (const Case& c : cases) {
    const MatchAggStmt s = parse("SELECT a FROM MATCH (a)" + c.chain, c.params);
    EXPECT_EQ(s.hops, c.want) << c.chain;
  }
  // Anonymous destinations are numbered per chain: each UNION arm restarts.
  MatchOrAgg u = parse_match_or_agg_inner("SELECT a FROM MATCH (a)-[]->() UNION SELECT a FROM MATCH (a)-[]->()", {});
  const auto& arms = std::get<MatchOrAgg::MatchAggUnion>(u.v).stmts;
  // Stops the test on a wrong count, because the next line indexes the second arm.
  ASSERT_EQ(arms.size(), 2u);
  EXPECT_EQ(arms[1].hops[0].dest_var, "__anon_hop0");
}

// Covers where each kind of condition ends up: in dest_where, in func_filters, or in the start
// itself when it is a key that can anchor the pattern.
TEST(MatchSelect, Predicates) {
  const MatchAggStmt s = parse(
      "SELECT a FROM MATCH (a:users {name: 'x'})-[:k]->(b {active: true, n: 2})-[:k]->(c {z: null}) "
      "WHERE b.age > 30 AND BM25(b.bio, 'chess') >= 1.5 AND c.y <= 2 AND a._key = 5 AND b._key = 'q' AND "
      "a._key != 'w' AND ST_DWITHIN(a.loc, POINT(13.4 52.5), 10)");
  // Property maps come first, each entry as an equality, then the WHERE comparisons in written
  // order; the two function calls leave no trace here. The key conditions on a stay filters
  // because 5 is no string and != picks no node, and the one on b because b is not the start. That
  // is why the start below is still the whole collection.
  const std::vector<DestWhere> want = {
      lit("a", "name", CmpOp::Eq, json::Value("x")), lit("b", "active", CmpOp::Eq, json::Value(true)),
      lit("b", "n", CmpOp::Eq, json::Value(2)),     lit("c", "z", CmpOp::Eq, json::Value()),
      lit("b", "age", CmpOp::Gt, json::Value(30)),  lit("c", "y", CmpOp::Lte, json::Value(2)),
      lit("a", "_key", CmpOp::Eq, json::Value(5)),  lit("b", "_key", CmpOp::Eq, json::Value("q")),
      lit("a", "_key", CmpOp::Neq, json::Value("w")),
  };
  EXPECT_EQ(s.dest_where, want);
  EXPECT_EQ(s.start, MatchStart{MatchStart::Collection{h("users")}});
  using F = query::MatchFuncFilter;
  // The numbers of the point change places: POINT(13.4 52.5) is stored as 52.5, then 13.4,
  // followed by the distance 10.
  const std::vector<F> filters = {F{F::Bm25{"bio", "chess", CmpOp::Gte, 1.5, "b"}},
                                  F{F::StDWithin{52.5, 13.4, 10, "loc", "a"}}};
  EXPECT_EQ(s.func_filters, filters);
  // A field without a variable leaves the filter's variable empty; the parser does not fill in a,
  // though it is the only node.
  const MatchAggStmt bare_field = parse("SELECT a FROM MATCH (a) WHERE BM25(bio, 'q') > 0");
  EXPECT_EQ(bare_field.func_filters, (std::vector<F>{F{F::Bm25{"bio", "q", CmpOp::Gt, 0.0, std::nullopt}}}));

  // The first start key anchors the pattern, from the property map or the
  // WHERE; a later one filters the anchored node, so two keys match nothing.
  struct Anchor {
    const char* text;
    const char* key;  // of a users member
    // What must be left as filters once the anchoring key has been taken out of the conditions.
    std::vector<DestWhere> where;
  };
  // In the last row the map is read before the WHERE, so 'x' anchors users/x, n = 1 stays a
  // filter, and 'y' is added after it as one more filter on the same node.
  const std::vector<Anchor> anchors = {
      {"(a:users) WHERE a._key = 'x' AND a._key = 'ali'", "x", {lit("a", "_key", CmpOp::Eq, json::Value("ali"))}},
      {"(a:users {_key: 'x'})", "x", {}},
      {"(a:users {_key: 'x', n: 1}) WHERE a._key = 'y'", "x",
       {lit("a", "n", CmpOp::Eq, json::Value(1)), lit("a", "_key", CmpOp::Eq, json::Value("y"))}},
  };
  for (const Anchor& c : anchors) {
    const MatchAggStmt got = parse(std::string("SELECT a FROM MATCH ") + c.text);
    EXPECT_EQ(got.start, MatchStart{MatchStart::One::keyed("users", c.key)}) << c.text;
    EXPECT_EQ(got.dest_where, c.where) << c.text;
  }
  // Without a label a key makes no slug: it filters the walk from every node.
  for (const char* text : {"(a {_key: 'ali'})", "(a) WHERE a._key = 'ali'"}) {
    const MatchAggStmt bare = parse(std::string("SELECT a FROM MATCH ") + text);
    EXPECT_EQ(bare.start, MatchStart{MatchStart::All{}}) << text;
    EXPECT_EQ(bare.dest_where, (std::vector<DestWhere>{lit("a", "_key", CmpOp::Eq, json::Value("ali"))})) << text;
  }
}

// Calls the clause parser on its own, as a later stage would, with comparisons against columns of
// the incoming row. The start is both input and output: it goes in as a collection and may come
// back as one node.
TEST(MatchSelect, StageWhere) {
  // The closing LIMIT is there to show that reading stops in front of the next clause.
  Parser p(tokenize("WHERE b.score > best AND b.name = 'x' AND p._key = 'ali' AND p._key = 5 AND p._key = best "
                    "LIMIT"),
           {});
  MatchStart start{MatchStart::Collection{h("users")}};
  // The first two arguments are the start's variable and label. With both known, p._key = 'ali'
  // can be turned into the slug users/ali.
  const std::vector<DestWhere> got = p.parse_match_where_clauses(std::string("p"), std::string("users"), start);
  // A bare name on the right is a reference to a row column. As a key it gives no text to build a
  // slug from, so it cannot anchor and stays a filter.
  const DestWhere row_ref{"b", "score", CmpOp::Gt, query::WhereValue{query::WhereValue::RowRef{"best"}}};
  const DestWhere key_ref{"p", "_key", CmpOp::Eq, query::WhereValue{query::WhereValue::RowRef{"best"}}};
  // Five conditions go in and four come out: 'ali' has moved into the start, while the number 5
  // and the column best remain filters on p.
  const std::vector<DestWhere> want = {row_ref, lit("b", "name", CmpOp::Eq, json::Value("x")),
                                       lit("p", "_key", CmpOp::Eq, json::Value(5)), key_ref};
  EXPECT_EQ(got, want);
  EXPECT_EQ(start, MatchStart{MatchStart::One::keyed("users", "ali")});
  EXPECT_TRUE(p.at_kw(Kw::Limit));
  // Without WHERE nothing is read.
  Parser none(tokenize("LIMIT 1"), {});
  // With no variable and no label passed in, and LIMIT as the first token, the result is an empty
  // list, and the check below shows that LIMIT is still unread.
  EXPECT_TRUE(none.parse_match_where_clauses(std::nullopt, std::nullopt, start).empty());
  EXPECT_TRUE(none.at_kw(Kw::Limit));
}

// Covers the clauses after the pattern, both present and absent, since an absent clause has to
// leave its field empty and not at some default value.
TEST(MatchSelect, Clauses) {
  // LIMIT 2.7 is cut down to 2 and not refused, unlike a negative limit, which Errors covers.
  const MatchAggStmt s = parse(
      "SELECT DISTINCT a.city, COUNT(*) AS n FROM MATCH (a:users) GROUP BY a.city, a.x ORDER BY n DESC LIMIT 2.7");
  EXPECT_TRUE(s.distinct);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(s.group_by, (Pairs{{"a", "city"}, {"a", "x"}}));
  // The flag is true for ascending, so DESC gives false. The key is the output name n here, while
  // a field is kept as one dotted text, as in a.age below.
  EXPECT_EQ(s.order_by, (std::optional<std::pair<std::string, bool>>{{"n", false}}));
  EXPECT_FALSE(s.order_score);
  EXPECT_EQ(s.limit, std::optional<size_t>(2));
  EXPECT_FALSE(s.with_stages);

  const MatchAggStmt plain = parse("SELECT a FROM MATCH (a) ORDER BY a.age");
  EXPECT_EQ(plain.order_by, (std::optional<std::pair<std::string, bool>>{{"a.age", true}}));
  EXPECT_FALSE(plain.group_by);
  EXPECT_FALSE(plain.limit);
  EXPECT_FALSE(plain.distinct);

  // An ordering that calls bm25 is stored as a score expression with its own direction flag, and
  // order_by stays empty. The function name is accepted in lower case.
  const MatchAggStmt scored = parse("SELECT d FROM MATCH (d:docs) ORDER BY bm25(d.body, 'x') * 2 DESC");
  // The check has to stop the test on failure, because the next line looks inside the optional.
  ASSERT_TRUE(scored.order_score);
  EXPECT_FALSE(scored.order_score->second);
  EXPECT_FALSE(scored.order_by);

  // Whole-node items are never checked against GROUP BY.
  EXPECT_NO_THROW(parse("SELECT a, a.*, COUNT(*) FROM MATCH (a) GROUP BY a.city"));
}

// Covers each form of SELECT item with the output name it gets. Without AS, a function's name is
// its own in lower case, so several items may share a name such as count.
TEST(MatchSelect, ReturnItems) {
  const MatchAggStmt s = parse(
      "SELECT a, a.name, a.*, COUNT(a), COUNT(a.x), COUNT(DISTINCT a.city), COUNT(DISTINCT a), COUNT(DISTINCT *), "
      "SUM(a.x + a.y * 2), AVG((a.x + a.y) * 2) AS av, MIN(a.x - 1 - a.y), MAX($1 / a.p), path_avg(p.weight), "
      "AGE_DAYS(a.t) AS d, now() AS ts, JSON_ARRAY_LENGTH(a.tags), "
      "CASE WHEN a.age >= 18 THEN 'adult' ELSE 'x' ELSE 'minor' END AS grp, CASE END "
      "FROM MATCH (a)-[p]->()",
      {json::Value(3)});
  // Expected for the CASE with two ELSE parts: the later one replaces the earlier, so 'minor' is
  // kept and 'x' is gone.
  query::PlainCase grp;
  grp.branches.emplace_back(query::CaseCond{"a", "age", CmpOp::Gte, json::Value(18)}, json::Value("adult"));
  grp.else_val = json::Value("minor");
  // The first and third rows are easy to mix up: a bare a becomes a Field with "*", while a.*
  // becomes a Var. In the sums, * binds tighter than +, so a.x + a.y * 2 multiplies first unless
  // parentheses say otherwise, and a.x - 1 - a.y groups from the left. The parameter in MAX has
  // already been replaced by its number, 3.
  const query::ReturnItems want = {
      {R{R::Field{"a", "*"}}, "a"},
      {R{R::Field{"a", "name"}}, "a.name"},
      {R{R::Var{"a"}}, "a"},
      {R{R::Count{"a", "*"}}, "count"},
      {R{R::Count{"a", "x"}}, "count"},
      {R{R::CountDistinct{"a", "city"}}, "count"},
      {R{R::CountDistinct{"a", "*"}}, "count"},
      {R{R::CountStar{}}, "count"},
      {R{R::Numeric{query::AggKind::kSum, add(f("a", "x"), mul(f("a", "y"), n(2)))}}, "sum"},
      {R{R::Numeric{query::AggKind::kAvg, mul(add(f("a", "x"), f("a", "y")), n(2))}}, "av"},
      {R{R::Numeric{query::AggKind::kMin, sub(sub(f("a", "x"), n(1)), f("a", "y"))}}, "min"},
      {R{R::Numeric{query::AggKind::kMax, div(n(3), f("a", "p"))}}, "max"},
      {R{R::PathAvg{"p", "weight"}}, "path_avg"},
      {R{R::AgeDays{"a", "t"}}, "d"},
      {R{R::Now{}}, "ts"},
      {R{R::JsonArrayLength{"a", "tags"}}, "json_array_length"},
      {R{grp}, "grp"},
      {R{query::PlainCase{}}, "case"},
  };
  // The sizes must agree before the loop, which indexes both lists and reports the position of a
  // wrong item.
  ASSERT_EQ(s.returns.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(s.returns[i], want[i]) << i;
}

// Compares complete messages, so rewording one in the parser means changing it here as well. A
// statement accepted by mistake shows up as "<no error>" in the failure.
TEST(MatchSelect, Errors) {
  struct Case {
    std::string text;
    std::vector<json::Value> params;
    std::string message;
  };
  // Builds the message around the constant as it was written, so a string keeps its quotes and a
  // number has none.
  const auto constant_item = [](const std::string& written) {
    return "a SELECT item is a field, a function of a field or an aggregate, not a constant (at " + written +
           "); every SELECT reads FROM a collection or ALL";
  };
  // One message serves both bounds of a range, and also 99999999999, which is too big for 32 bits
  // and has to be refused, not wrapped to a small depth.
  const std::string depth = "invalid value: graph hop depth exceeds the maximum (100000)";
  // Some rows also fix which check comes first. The second has an unfinished ORDER BY as well as a
  // bad column, and the column is reported, so GROUP BY is checked before ORDER BY is read.
  const std::vector<Case> cases = {
      {"SELECT a.name FROM MATCH (a:users) GROUP BY a.city", {},
       "column \"a.name\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT a.city, a.name FROM MATCH (a) GROUP BY a.city ORDER BY (", {},
       "column \"a.name\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT a FROM MATCH (a)-[*100001]->(b)", {}, depth},
      {"SELECT a FROM MATCH (a)-[*1..100001]->(b)", {}, depth},
      {"SELECT a FROM MATCH (a)-[*99999999999]->(b)", {}, depth},
      {"SELECT a FROM MATCH (a)-[*3..1]->(b)", {}, "invalid value: graph hop range invalid: min 3 > max 1"},
      {"SELECT a FROM MATCH (a)-[*-2]->(b)", {}, "invalid value: expected non-negative integer, got -2"},
      {"SELECT a FROM MATCH (a)-[:k {since: 2020}]->(b)", {},
       "a hop takes no property map: name the edge ([r:type]) and compare its fields in WHERE (r.since = 2020)"},
      // A node variable written twice names one node; an edge variable may
      // not be.
      {"SELECT a FROM MATCH (a)-[e:k]->(b)-[e:k]->(c)", {},
       "invalid value: edge variable 'e' is bound twice in one pattern"},
      {"SELECT a FROM MATCH (a)-[b:k]->(b)", {},
       "invalid value: variable 'b' names both a node and an edge of one pattern"},
      {"SELECT x FROM MATCH (a)-[:k]->(b) WITH a AS x MATCH (x)-[x:k]->(y)", {},
       "invalid value: variable 'x' names both a node and an edge of one pattern"},
      // A function filter tests a node variable of the pattern.
      {"SELECT a FROM MATCH (a)-[e:k]->(b) WHERE BM25(e.bio, 'x') > 0", {},
       "invalid value: BM25 filter on 'e': not a node variable of the pattern"},
      {"SELECT a FROM MATCH (a)-[:k]->(b) WHERE ST_DWITHIN(z.loc, POINT(1 2), 3)", {},
       "invalid value: ST_DWITHIN filter on 'z': not a node variable of the pattern"},
      {"SELECT a FROM MATCH (a)-[:k 'x']->(b)", {}, "expected ], got `'x'`"},
      {"SELECT a FROM MATCH (a)-[:knows]-(b)", {},
       "undirected hops are not supported (at the - after ]): write -[...]-> to follow edges forwards or <-[...]- to follow them backwards"},
      {"SELECT a FROM MATCH (a)<-[:knows]->(b)", {},
       "a hop has one direction: <-[...]-> is not supported; write -[...]-> or <-[...]-, or one select for each "
       "direction joined with UNION"},
      {"SELECT a FROM MATCH (a) UNION ALL SELECT b FROM MATCH (b)", {},
       "UNION ALL is not supported: a UNION of graph selects removes repeated rows; run the selects apart to keep "
       "them"},
      {"SELECT 'x' FROM MATCH (a)", {}, constant_item("'x'")},
      {"SELECT 1 FROM MATCH (a)", {}, constant_item("1")},
      {"SELECT SUM(a.x + 'y') FROM MATCH (a)", {}, "expected number, var.field, or (expr), got `'y'`"},
      {"SELECT PATH_MEDIAN(p.w) FROM MATCH (a)", {}, "expected known PATH_* or time function, got `PATH_MEDIAN`"},
      {"SELECT a FROM MATCH ($2)", {json::Value("k")}, "parameter $2 out of range (only 1 parameter(s) provided)"},
      {"SELECT a FROM MATCH ($1)", {json::Value(1)}, "parameter $1: expected string"},
      {"SELECT SUM($1 * a.x) FROM MATCH (a)", {json::Value("x")}, "parameter $1: expected number"},
      {"SELECT a FROM MATCH (a {x: 1", {}, "unexpected end of input, expected }"},
      {"SELECT a FROM MATCH (:users {x: 1})", {}, "invalid value: property map on the start node needs a variable"},
      {"SELECT a FROM MATCH (a) WHERE a.x = 1 OR a.y = 2", {},
       "OR is not supported in a graph WHERE, which joins comparisons with AND only: run one select per branch and "
       "join them with UNION"},
      {"SELECT a FROM MATCH (a) LIMIT 5 OFFSET 3", {},
       "OFFSET is not supported in a graph select: ask for LIMIT n + k rows and drop the first k"},
      {"SELECT a FROM MATCH (a) LIMIT 5 ORDER BY a.x", {},
       "ORDER BY comes too late: a graph select's clauses come in the order MATCH, WHERE, GROUP BY, ORDER BY, LIMIT"},
      {"SELECT a FROM MATCH (a) LIMIT -1", {}, "invalid value: expected non-negative integer, got -1"},
      {"SELECT SUM(a.x-1) FROM MATCH (a)", {},
       "a minus sign right before a number makes a negative number (at -1): write a space after the minus, x - 1"},
      {"SELECT a FROM MATCH (a) WITH a.x AS y", {}, "unexpected end of input, expected MATCH"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.text, c.params), c.message) << c.text;
}

// Length and nesting are treated differently: a very long chain must parse, while deeply nested
// parentheses must be refused with an error and not exhaust the stack.
TEST(MatchSelect, HostileText) {
  std::string chain = "SELECT a FROM MATCH (a)";
  for (int i = 0; i < 20000; ++i) chain += "-[:k]->()";
  EXPECT_EQ(parse(chain).hops.size(), 20000u);
  // Only the two ends are fixed: 300 levels are refused and 200 accepted, so the limit may move
  // between them without breaking the test. The wording of the refusal is left open.
  std::string deep = "SELECT SUM(" + std::string(300, '(') + "a.x" + std::string(300, ')') + ") FROM MATCH (a)";
  EXPECT_NE(error(deep), "<no error>");
  std::string ok = "SELECT SUM(" + std::string(200, '(') + "a.x" + std::string(200, ')') + ") FROM MATCH (a)";
  EXPECT_EQ(parse(ok).returns.size(), 1u);
}

}  // namespace
}  // namespace morvane::sql
