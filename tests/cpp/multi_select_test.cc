// WITH stages, shortest-path selects, multi-source selects and the row-key
// order of synthesized rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/seahash.h"
#include "match_parse_test_util.h"
#include "query/plan/graph_records.h"
#include "query/read/row_order.h"
#include "sql/lexer/lexer.h"
#include "sql/lexer/parser.h"
#include "sql/select/select_stmt.h"

namespace morvane::sql {
namespace {

using match_testing::error;
using match_testing::lit;
using query::CmpOp;
using query::DestWhere;
using query::FromSource;
using query::HopSpec;
using query::MatchStart;
using query::WithExpr;
using query::WithOutExpr;
using query::WithStage;
using R = query::MatchAggReturn;

// Type and collection names are compared as hashes, so expected values go through the same
// function as the records.
uint64_t h(std::string_view s) { return seahash(s.data(), s.size()); }

// Returns the whole variant, so that a caller can pick out the kind of statement it expects.
MatchOrAgg parse_any(const std::string& text, std::vector<json::Value> params = {}) {
  return parse_match_or_agg_inner(text, std::move(params));
}

// The shape of the statement alone: these cases leave names unbound on
// purpose, which the read entry refuses after the parse.
std::vector<WithStage> stages(const std::string& text, std::vector<json::Value> params = {}) {
  Parser p(tokenize(text), std::move(params));
  query::MatchAggStmt stmt = p.parse_select_from_match();
  // The parser is called directly here, so leftover text has to be checked for. Without this line
  // a statement read only halfway could still match.
  EXPECT_TRUE(p.at_eof()) << text;
  // An empty list makes the caller's size check fail cleanly, where looking into an empty optional
  // would be undefined.
  if (!stmt.with_stages) return {};
  return std::move(*stmt.with_stages);
}

// Runs the shortest-path parser alone and checks that it used up the text, so a clause it passes
// over cannot go unnoticed.
query::ShortestSelectStmt shortest(const std::string& text) {
  Parser p(tokenize(text), {});
  query::ShortestSelectStmt stmt = p.parse_shortest_select();
  EXPECT_TRUE(p.at_eof()) << text;
  return stmt;
}

// Fits only selects over several sources; for another kind of statement std::get throws and the
// test fails at the call.
query::MultiFromStmt multi(const std::string& text) {
  MatchOrAgg m = parse_any(text);
  return std::move(std::get<MatchOrAgg::MultiFrom>(m.v).stmt);
}

// The counterpart of lit() for a right side that is a bare name: the condition stores the column's
// name, not a value.
DestWhere ref(std::string var, std::string field, CmpOp op, std::string column) {
  return DestWhere{std::move(var), std::move(field), op, query::WhereValue{query::WhereValue::RowRef{std::move(column)}}};
}

// The builders for WITH arithmetic have one leaf more than those of a SELECT item: besides a field
// with a variable and a number there is a bare name, as in total - cnt.
WithExpr fld(std::string v, std::string f) { return WithExpr::Field{std::move(v), std::move(f)}; }
WithExpr name(std::string n) { return WithExpr::Name{std::move(n)}; }
WithExpr num(double x) { return WithExpr::Num{x}; }
WithExpr add(WithExpr a, WithExpr b) { return WithExpr::Add{std::move(a), std::move(b)}; }
WithExpr sub(WithExpr a, WithExpr b) { return WithExpr::Sub{std::move(a), std::move(b)}; }
WithExpr mul(WithExpr a, WithExpr b) { return WithExpr::Mul{std::move(a), std::move(b)}; }
WithExpr dvd(WithExpr a, WithExpr b) { return WithExpr::Div{std::move(a), std::move(b)}; }

using Outputs = std::vector<std::pair<WithOutExpr, std::string>>;
// Marks an output as a plain expression, as opposed to COUNT or a numeric aggregate, which are
// separate alternatives of WithOutExpr.
WithOutExpr expr(WithExpr e) { return WithOutExpr{WithOutExpr::Expr{std::move(e)}}; }

// The common beginning of the stage cases. It binds a and p, while x is bound only if the stage
// that follows does so, which matters little to stages(), as that looks at the parse alone.
const std::string kHead = "SELECT x FROM MATCH (a:users)-[:wrote]->(p) ";

// Covers the list between WITH and MATCH: what each output computes and the name it gets.
TEST(WithStages, Outputs) {
  struct Case {
    std::string with;
    std::vector<json::Value> params;
    Outputs outputs;
  };
  // Without AS, a field is named after its last part, so a.city gives city, and a bare name keeps
  // itself; the other forms here carry an alias. COUNT() and COUNT(*) give the same record. The
  // word key can be used as a name. To follow the grouping, a / b * c + d reads as ((a / b) * c) +
  // d, and a - b - c as (a - b) - c.
  const std::vector<Case> cases = {
      {"a.city, COUNT(*) AS n", {}, {{expr(fld("a", "city")), "city"}, {WithOutExpr{WithOutExpr::Count{}}, "n"}}},
      {"a", {}, {{expr(name("a")), "a"}}},
      {"a AS person", {}, {{expr(name("a")), "person"}}},
      {"key AS c", {}, {{expr(name("key")), "c"}}},
      {"COUNT() AS c", {}, {{WithOutExpr{WithOutExpr::Count{}}, "c"}}},
      {"SUM(a.x) AS s, AVG(a.x) AS v, MIN(1) AS lo, MAX(a.y / 2) AS hi", {},
       {{WithOutExpr{WithOutExpr::Numeric{query::AggKind::kSum, fld("a", "x")}}, "s"},
        {WithOutExpr{WithOutExpr::Numeric{query::AggKind::kAvg, fld("a", "x")}}, "v"},
        {WithOutExpr{WithOutExpr::Numeric{query::AggKind::kMin, num(1)}}, "lo"},
        {WithOutExpr{WithOutExpr::Numeric{query::AggKind::kMax, dvd(fld("a", "y"), num(2))}}, "hi"}}},
      {"a.x * 2 AS y", {}, {{expr(mul(fld("a", "x"), num(2))), "y"}}},
      // * and / bind tighter than + and -; both levels lean left.
      {"total - cnt * 2 AS r", {}, {{expr(sub(name("total"), mul(name("cnt"), num(2)))), "r"}}},
      {"(total - cnt) * 2 AS r", {}, {{expr(mul(sub(name("total"), name("cnt")), num(2))), "r"}}},
      {"a - b - c AS r", {}, {{expr(sub(sub(name("a"), name("b")), name("c"))), "r"}}},
      {"a / b * c + d AS r", {}, {{expr(add(mul(dvd(name("a"), name("b")), name("c")), name("d"))), "r"}}},
      {"$1 * a.x AS r", {json::Value(3)}, {{expr(mul(num(3), fld("a", "x"))), "r"}}},
  };
  for (const Case& c : cases) {
    // The pattern after the outputs is needed for the text to parse, since a stage must go on with
    // MATCH; its content plays no part here.
    const std::vector<WithStage> got = stages(kHead + "WITH " + c.with + " MATCH (b)", c.params);
    // Must end the test on failure, since the next line reads the first stage.
    ASSERT_EQ(got.size(), 1u) << c.with;
    EXPECT_EQ(got[0].outputs, c.outputs) << c.with;
  }
}

// Covers the first node of a stage's pattern, which may carry its own WHERE inside the
// parentheses. A case lists the start, the variable and the conditions left over as filters.
TEST(WithStages, StartPatterns) {
  struct Case {
    std::string pattern;
    std::vector<json::Value> params;
    MatchStart start;
    std::optional<std::string> var;
    std::vector<DestWhere> where;
  };
  // Inside the node a bare name on the left is a field of that node, and one on the right is a
  // column of the incoming row: score > n becomes x.score against column n. A string key moves
  // into the start and leaves the filters, so _key = 'ali' AND age > 30 leaves only the age.
  // Unlike in the first pattern of a statement, a quoted slug or a parameter gives no start
  // variable here, while a bare slug still does.
  const std::vector<Case> cases = {
      {"(x:users WHERE score > n)", {}, {MatchStart::Collection{h("users")}}, "x",
       {ref("x", "score", CmpOp::Gt, "n")}},
      {"(x:users WHERE _key = 'ali')", {}, {MatchStart::One::keyed("users", "ali")}, "x", {}},
      {"(p:users WHERE _key = 'ali' AND age > 30)", {}, {MatchStart::One::keyed("users", "ali")}, "p",
       {lit("p", "age", CmpOp::Gt, json::Value(30))}},
      // The first string anchor decides; other _key entries filter.
      {"(p:users WHERE _key = 'a' AND _key = 5 AND _key != 'c' AND _key = k AND _key = 'b')", {},
       {MatchStart::One::keyed("users", "a")}, "p",
       {lit("p", "_key", CmpOp::Eq, json::Value(5)), lit("p", "_key", CmpOp::Neq, json::Value("c")),
        ref("p", "_key", CmpOp::Eq, "k"), lit("p", "_key", CmpOp::Eq, json::Value("b"))}},
      {"(p:users WHERE a = NULL AND b = TRUE AND c = FALSE AND d = 'x' AND e = $1)", {json::parse("[1]")},
       {MatchStart::Collection{h("users")}}, "p",
       {lit("p", "a", CmpOp::Eq, json::Value()), lit("p", "b", CmpOp::Eq, json::Value(true)),
        lit("p", "c", CmpOp::Eq, json::Value(false)), lit("p", "d", CmpOp::Eq, json::Value("x")),
        lit("p", "e", CmpOp::Eq, json::parse("[1]"))}},
      {"($1)", {json::Value("users/ali")}, {MatchStart::One{h("users/ali")}}, std::nullopt, {}},
      {"('users/ali')", {}, {MatchStart::One{h("users/ali")}}, std::nullopt, {}},
      {"(users/ali)", {}, {MatchStart::One{h("users/ali")}}, "users/ali", {}},
      {"(u)", {}, {MatchStart::All{}}, "u", {}},
      // A start variable naming an output re-enters at that column's node:
      // its key conditions test the node, and its label stays to be checked.
      {"(a:users WHERE _key = 'ali')", {}, {MatchStart::Collection{h("users")}}, "a",
       {lit("a", "_key", CmpOp::Eq, json::Value("ali"))}},
  };
  for (const Case& c : cases) {
    // The stage passes on a alone. A pattern starting at a therefore goes on from a known node,
    // while one starting at x, p or u opens a new start.
    const std::vector<WithStage> got = stages(kHead + "WITH a MATCH " + c.pattern, c.params);
    ASSERT_EQ(got.size(), 1u) << c.pattern;
    EXPECT_EQ(got[0].start, c.start) << c.pattern;
    EXPECT_EQ(got[0].start_var, c.var) << c.pattern;
    EXPECT_EQ(got[0].dest_where, c.where) << c.pattern;
    EXPECT_TRUE(got[0].hops.empty()) << c.pattern;
  }
}

// Covers the order in which a stage's conditions are stored, which differs from the order in the
// text, and the count of unnamed nodes over two stages.
TEST(WithStages, WhereOrderAndHops) {
  const std::vector<WithStage> got = stages(
      kHead +
      "WITH a.city AS city MATCH (c:cities WHERE size > 3 AND _key = 'x')-[:near]->({kind: 'park'})-[r:k*2]->(d) "
      "WHERE d.size > n AND c._key = 'y' AND d.name = 'z' "
      "WITH d MATCH (e)-[:x]->()<-[:y]-(f {on: true}) WHERE f.n = 1");
  ASSERT_EQ(got.size(), 2u);
  const WithStage& s = got[0];
  // The inline anchor comes first; the stage WHERE's key then filters.
  EXPECT_EQ(s.start, MatchStart{MatchStart::One::keyed("cities", "x")});
  EXPECT_EQ(s.start_var, "c");
  // The stage's WHERE comes first in its written order, then the conditions inside the first node,
  // then the property maps of later nodes. So d.size, c._key and d.name stand before c.size,
  // though that was written earlier. The key 'x' is missing from the list because it became the
  // start.
  const std::vector<DestWhere> want = {ref("d", "size", CmpOp::Gt, "n"), lit("c", "_key", CmpOp::Eq, json::Value("y")),
                                       lit("d", "name", CmpOp::Eq, json::Value("z")),
                                       lit("c", "size", CmpOp::Gt, json::Value(3)),
                                       lit("__anon_hop0", "kind", CmpOp::Eq, json::Value("park"))};
  EXPECT_EQ(s.dest_where, want);
  // The checks below index both hops, so the count has to hold first.
  ASSERT_EQ(s.hops.size(), 2u);
  EXPECT_EQ(s.hops[0].dest_var, "__anon_hop0");
  EXPECT_EQ(s.hops[1].edge_var, "r");
  // The range *2 stands for exactly two edges, which makes the lower bound 2 as well.
  EXPECT_EQ(s.hops[1].min_depth, 2u);
  EXPECT_EQ(s.outputs, (Outputs{{expr(fld("a", "city")), "city"}}));

  // Anonymous destinations are numbered from 0 again in every stage.
  const WithStage& t = got[1];
  // This stage passes on d only, so e is a new variable, and without a label or key it starts from
  // all nodes.
  EXPECT_EQ(t.start, MatchStart{MatchStart::All{}});
  ASSERT_EQ(t.hops.size(), 2u);
  EXPECT_EQ(t.hops[0].dest_var, "__anon_hop0");
  EXPECT_TRUE(t.hops[1].backward);
  // The order is the same as in the first stage: f.n comes from the WHERE and stands before f.on
  // from the map, although the map was written first.
  EXPECT_EQ(t.dest_where, (std::vector<DestWhere>{lit("f", "n", CmpOp::Eq, json::Value(1)),
                                                  lit("f", "on", CmpOp::Eq, json::Value(true))}));

  // Clauses after the stages still belong to the statement.
  MatchOrAgg m = parse_any("SELECT b.x, COUNT(*) FROM MATCH (a:users)-[:wrote]->(p) "
                           "WITH a.city AS c, COUNT(*) AS n MATCH (b) GROUP BY b.x ORDER BY n DESC LIMIT 3");
  // This statement goes through the full entry point, so its names have to be bound: b comes from
  // the stage's pattern and n from its outputs.
  const auto& stmt = std::get<MatchOrAgg::MatchAgg>(m.v).stmt;
  ASSERT_TRUE(stmt.with_stages);
  EXPECT_EQ(stmt.with_stages->size(), 1u);
  EXPECT_TRUE(stmt.group_by);
  EXPECT_EQ(stmt.limit, std::optional<size_t>(3));
}

// Covers selects of one shortest path: both end slugs, the depth bound, the path predicates and
// the trailing clauses. The end keys are required parts of the statement and not filters.
TEST(ShortestSelect, Records) {
  using Q = query::PathPredicate::Quantifier;
  // Keys and path predicates are mixed in one WHERE on purpose, to show that the end keys may
  // stand anywhere among them. The words shortest, nodes and any appear in different letter cases,
  // which must not matter.
  const query::ShortestSelectStmt s = shortest(
      "SELECT p, a.name AS who FROM MATCH shortest (a:people)-[p:KNOWS*1..3]->(b:people) "
      "WHERE a._key = 'ann' AND ALL(x IN nodes(p) WHERE x.age > 30) AND b._key = 'bob' "
      "AND NONE(y IN NODES(q) WHERE y.city = 'x') AND any(z IN Nodes(p) WHERE z.n <= 2) "
      "AND SINGLE(w IN nodes(p) WHERE w.tag ILIKE 'a%') ORDER BY who DESC LIMIT 2");
  // A slug is the label, a slash and the key, so a:people with 'ann' gives people/ann. It is kept
  // as text here, where an ordinary pattern stores a hash.
  EXPECT_EQ(s.start_slug, "people/ann");
  EXPECT_EQ(s.end_slug, "people/bob");
  EXPECT_EQ(s.start_var, "a");
  EXPECT_EQ(s.end_var, "b");
  EXPECT_EQ(s.path_var, "p");
  EXPECT_EQ(s.type_hash, h("KNOWS"));
  EXPECT_EQ(s.max_depth, std::optional<uint32_t>(3));
  // Selecting the path variable p gives the same kind of item as selecting a whole node: a Field
  // with "*".
  const query::ReturnItems returns = {{R{R::Field{"p", "*"}}, "p"}, {R{R::Field{"a", "name"}}, "who"}};
  EXPECT_EQ(s.returns, returns);
  // The variable bound by each predicate, such as x in ALL(x IN ...), is not stored, only the path
  // name and the field tested. Key conditions leave no entry in this list.
  const std::vector<query::PathPredicate> preds = {
      {Q::All, "p", "age", CmpOp::Gt, json::Value(30)},
      {Q::None, "q", "city", CmpOp::Eq, json::Value("x")},
      {Q::Any, "p", "n", CmpOp::Lte, json::Value(2)},
      {Q::Single, "p", "tag", CmpOp::ILike, json::Value("a%")},
  };
  EXPECT_EQ(s.predicates, preds);
  // Fixes the number behind the enumerator, so reordering or inserting quantifiers before Single
  // breaks the test.
  EXPECT_EQ(static_cast<int>(Q::Single), 3);
  EXPECT_EQ(s.order_by, (std::optional<query::OrderKey>{{"who", false}}));
  EXPECT_EQ(s.limit, std::optional<size_t>(2));

  // The defaults fit the commonest pattern: a type of 0 means no edge type, and an empty max means
  // no upper bound was written.
  struct Case {
    std::string text;
    std::string start, end;
    std::optional<std::string> path;
    uint64_t type = 0;
    std::optional<uint32_t> max{};
  };
  // Without a label the slug is the key alone, so 'bob' gives bob. When a key is written twice the
  // later one wins: 'x' and then 'ann' gives people/ann, the reverse of an ordinary pattern, where
  // the first anchors. A pattern without a star leaves the depth empty, a bare star sets it to 1,
  // and *0..4 gives 4.
  const std::vector<Case> cases = {
      {"(a)-[]->(b) WHERE a._key = 'ann' AND b._key = 'bob'", "ann", "bob", std::nullopt},
      {"(a:people)-[:T]->(b) WHERE b._key = 'bob' AND a._key = 'x' AND a._key = 'ann'", "people/ann", "bob",
       std::nullopt, h("T")},
      // A key that is no string gives an empty key text.
      {"(a:people)-[q]->(b:c) WHERE a._key = 5 AND b._key = NULL", "people/", "c/", "q"},
      // Ranges read as in pattern hops: "*" alone is one edge, *0..k is *1..k.
      {"(a)-[q:T*]->(b) WHERE a._key = 'x' AND b._key = 'y'", "x", "y", "q", h("T"), 1},
      {"(a)-[q*0..4]->(b) WHERE a._key = 'x' AND b._key = 'y'", "x", "y", "q", 0, 4},
      {"(a)-[*..2]->(b) WHERE a._key = 'x' AND b._key = 'y'", "x", "y", std::nullopt, 0, 2},
  };
  for (const Case& c : cases) {
    const query::ShortestSelectStmt got = shortest("SELECT a FROM MATCH SHORTEST " + c.text);
    EXPECT_EQ(got.start_slug, c.start) << c.text;
    EXPECT_EQ(got.end_slug, c.end) << c.text;
    EXPECT_EQ(got.path_var, c.path) << c.text;
    EXPECT_EQ(got.type_hash, c.type) << c.text;
    EXPECT_EQ(got.max_depth, c.max) << c.text;
    EXPECT_FALSE(got.order_by) << c.text;
    EXPECT_FALSE(got.limit) << c.text;
  }
}

// Covers a FROM list that mixes collections, patterns and shortest paths. Each pattern keeps a
// WHERE of its own, while items, ordering and limit belong to the statement around them.
TEST(MultiFrom, Records) {
  // The commas do double duty, since one after a pattern's WHERE ends that WHERE and starts the
  // next source. In this text that gives eight sources, and the WHERE after users u is the first
  // that belongs to the statement itself.
  const query::MultiFromStmt s = multi(
      "SELECT u.name, t.name AS team FROM users, orders o, teams AS t, MATCH (a:people {city: 'x'})-[:KNOWS]->(b) "
      "WHERE a._key = 'ann' AND b.name = 'y', MATCH ()-[:x]->(), MATCH (k), "
      "MATCH SHORTEST (s:p)-[path]->(e) WHERE e._key = 'z' AND s._key = 'w', users u "
      "WHERE u age > 3 AND t.size != 'big' ORDER BY team LIMIT 4");
  // Must hold before the sources are indexed; a comma read wrongly inside a pattern's WHERE would
  // show up as a different count.
  ASSERT_EQ(s.sources.size(), 8u);
  // Without an alias the collection's own name is used. The hash is that of the collection, not of
  // the alias, as the next two sources show, one with a plain alias and one with AS.
  EXPECT_EQ(s.sources[0], (FromSource{FromSource::Collection{"users", h("users")}}));
  EXPECT_EQ(s.sources[1], (FromSource{FromSource::Collection{"o", h("orders")}}));
  EXPECT_EQ(s.sources[2], (FromSource{FromSource::Collection{"t", h("teams")}}));
  // The key has moved into the start, so m.dest_where below holds only the map's city and the
  // WHERE's name, in that order.
  const auto& m = std::get<FromSource::Match>(s.sources[3].v).stmt;
  EXPECT_EQ(m.start, MatchStart{MatchStart::One::keyed("people", "ann")});
  EXPECT_EQ(m.start_var, "a");
  ASSERT_EQ(m.hops.size(), 1u);
  EXPECT_EQ(m.dest_where, (std::vector<DestWhere>{lit("a", "city", CmpOp::Eq, json::Value("x")),
                                                  lit("b", "name", CmpOp::Eq, json::Value("y"))}));
  // A pattern used as a source carries no items and no limit, as SELECT and LIMIT are stored on
  // the outer statement.
  EXPECT_TRUE(m.returns.empty());
  EXPECT_FALSE(m.limit);
  const auto& all = std::get<FromSource::Match>(s.sources[4].v).stmt;
  EXPECT_EQ(all.start, MatchStart{MatchStart::All{}});
  // An empty first node leaves the variable unset, unlike the (k) of the next source, which is a
  // pattern of a single node without hops.
  EXPECT_FALSE(all.start_var);
  const auto& one = std::get<FromSource::Match>(s.sources[5].v).stmt;
  EXPECT_EQ(one.start, MatchStart{MatchStart::All{}});
  EXPECT_EQ(one.start_var, "k");
  EXPECT_TRUE(one.hops.empty());
  // The end's key is written before the start's here, so each is matched by variable and not by
  // position. The start has the label p and becomes p/w; the end has none and stays z.
  const auto& sp = std::get<FromSource::Shortest>(s.sources[6].v).stmt;
  EXPECT_EQ(sp.start_slug, "p/w");
  EXPECT_EQ(sp.end_slug, "z");
  EXPECT_EQ(sp.path_var, "path");
  EXPECT_TRUE(sp.predicates.empty());
  // The same collection may be read twice: the first source is called users and this one u, with
  // equal hashes.
  EXPECT_EQ(s.sources[7], (FromSource{FromSource::Collection{"u", h("users")}}));
  // The condition on u is written without a dot, as u age, and is read like u.age.
  EXPECT_EQ(s.dest_where, (std::vector<DestWhere>{lit("u", "age", CmpOp::Gt, json::Value(3)),
                                                  lit("t", "size", CmpOp::Neq, json::Value("big"))}));
  const query::ReturnItems returns = {{R{R::Field{"u", "name"}}, "u.name"}, {R{R::Field{"t", "name"}}, "team"}};
  EXPECT_EQ(s.returns, returns);
  // The key is the alias given in the SELECT list, and without ASC or DESC the order is ascending.
  EXPECT_EQ(s.order_by, (std::optional<query::OrderKey>{{"team", true}}));
  EXPECT_EQ(s.limit, std::optional<size_t>(4));

  // A WHERE after a MATCH source is that source's; only a collection source
  // last leaves it to the statement.
  const query::MultiFromStmt last = multi("SELECT u.x FROM users u, MATCH (a:people) WHERE a.age = 3");
  // Both halves are needed: the condition must be missing from the statement and, as checked next,
  // present on the pattern, or it would be lost or applied twice.
  EXPECT_TRUE(last.dest_where.empty());
  EXPECT_EQ(std::get<FromSource::Match>(last.sources[1].v).stmt.dest_where,
            (std::vector<DestWhere>{lit("a", "age", CmpOp::Eq, json::Value(3))}));
}

// Covers refusals of all the forms above by their full text. They go through error(), so they show
// what a caller of the entry point would read.
TEST(MultiSelects, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Common beginning of the shortest-path cases, with the keyword in lower case.
  const std::string sp = "SELECT p FROM MATCH shortest ";
  // Common beginning of the messages about a condition that could not change the result; each case
  // adds the field it names.
  const std::string no_effect = "invalid value: condition on ";
  // Many rows differ by one detail, and the message shows which reader was at work. A missing key
  // is called "end node _key condition" in a shortest select but "end _key" when the path is a
  // source. A WHERE after a pattern source takes only equality, so a.age > 3 fails at the sign,
  // and its conditions must name a variable of that pattern, even if another source has the one
  // named. RETURN and a second WITH after LIMIT are also refused.
  const std::vector<Case> cases = {
      {sp + "(a:people)-[p]->(b:people) WHERE a._key = 'ann'", "unexpected end of input, expected end node _key condition"},
      {sp + "(a)-[p]->(b) WHERE ALL(x IN nodes(p) WHERE x.a = 1)",
       "unexpected end of input, expected start node _key condition"},
      // Both ends share one variable: only the start is ever set.
      {sp + "(a)-[p]->(a) WHERE a._key = 'x'", "unexpected end of input, expected end node _key condition"},
      {sp + "(a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y' AND ALL(x IN EDGES(p) WHERE x.a = 1)",
       "expected nodes(path_var), got `EDGES`"},
      {sp + "(a)-[p]->(b) WHERE a._key != 'x'", "expected =, got `!=`"},
      {sp + "(a)-[p]->(b) WHERE a._key", "unexpected end of input, expected ="},
      {sp + "(a)-[p]->(b) WHERE a.name = 'x' AND b._key = 'y'",
       no_effect + "a.name has no effect: only start and end _key conditions are allowed"},
      {sp + "(a)-[p]->(b) WHERE c._key = 'x'",
       no_effect + "c._key has no effect: only start and end _key conditions are allowed"},
      {sp + "(a)->[p]->(b)", "expected -, got `->`"},
      {sp + "(a)", "unexpected end of input, expected -"},
      {sp + "(a)-[p]-(b)",
       "undirected hops are not supported (at the - after ]): write -[...]-> to follow edges forwards or <-[...]- to "
       "follow them backwards"},
      {sp + "(a)-[p]->(b)", "unexpected end of input, expected WHERE"},
      // A lower bound above one edge cannot hold for the fewest edges; what
      // the brackets hold beyond a range is refused rather than skipped.
      {sp + "(a)-[p*2..4]->(b) WHERE a._key = 'x' AND b._key = 'y'",
       "invalid value: shortest path takes no lower bound above 1 (*2..4)"},
      {sp + "(a)-[p:k {w: 1}]->(b) WHERE a._key = 'x' AND b._key = 'y'",
       "a hop takes no property map: name the edge ([r:type]) and compare its fields in WHERE (r.since = 2020)"},
      {sp + "(a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y' ALL(x IN nodes(p) WHERE x.a = 1)",
       "expected end of query, got `ALL`"},
      {sp + "(a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y' LIMIT 5 ORDER BY a.x",
       "ORDER BY comes too late: a graph select's clauses come in the order MATCH, WHERE, GROUP BY, ORDER BY, LIMIT"},
      {sp + "(a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y' LIMIT 5 OFFSET 1",
       "OFFSET is not supported in a graph select: ask for LIMIT n + k rows and drop the first k"},
      {"SELECT a FROM users, 'users'", "a select over several sources reads collections and patterns: name each "
                                       "source as a collection (FROM people p, cities c) or MATCH (...), not a "
                                       "string or a file (at 'users')"},
      {"SELECT a FROM users,", "unexpected end of input, expected MATCH or collection name"},
      {"SELECT a FROM MATCH (a), MATCH shortest (s)-[p]->(e) WHERE e._key = 'z'",
       "unexpected end of input, expected start _key"},
      {"SELECT a FROM MATCH (a), MATCH shortest (s)-[p]->(e) WHERE s._key = 'z'",
       "unexpected end of input, expected end _key"},
      {"SELECT a FROM MATCH (a), MATCH shortest (s)-[p]->(e) WHERE s.n = 'z'",
       no_effect + "s.n has no effect: only start and end _key conditions are allowed"},
      // A source takes no path predicate: the AND before one is left over.
      {"SELECT a FROM t, MATCH shortest (s)-[p]->(e) WHERE s._key = 'a' AND e._key = 'b' AND "
       "ALL(x IN nodes(p) WHERE x.a = 1)",
       "expected end of query, got `AND`"},
      {"SELECT a FROM users u, MATCH (a:people) WHERE a.age > 3", "expected =, got `>`"},
      {"SELECT a FROM users u, MATCH (a:people)-[r:k]->(b) WHERE r.w = 1 AND b.x = 2 AND u.name = 'x'",
       "invalid value: condition on u.name names no variable of the MATCH source it follows"},
      {"SELECT a FROM users u, MATCH (:people) WHERE a._key = 'x'",
       "invalid value: condition on a._key names no variable of the MATCH source it follows"},
      {"SELECT a FROM users u, teams t WHERE u.age > 3 OR t.x = 1",
       "OR is not supported in the WHERE of a select over several sources, which joins comparisons with AND only: run "
       "one select per branch"},
      {"SELECT a FROM users u, teams t LIMIT 5 ORDER BY a",
       "ORDER BY comes too late: a SELECT's clauses come in the order FROM, WHERE, GROUP BY, HAVING, ORDER BY, LIMIT "
       "and OFFSET"},
      {"SELECT a FROM users u, teams t LIMIT 5 OFFSET 2",
       "OFFSET is not supported in a select over several sources: ask for LIMIT n + k rows and drop the first k"},
      {"SELECT DISTINCT a FROM users u, teams t",
       "DISTINCT is not supported in a select over several sources: GROUP BY the items instead"},
      {"SELECT a FROM MATCH (:people {x: 1}), t", "invalid value: property map on the start node needs a variable"},
      // WITH stages.
      {kHead + "WITH SUM(a.x) MATCH (b)", "expected AS alias (required for aggregate/complex expressions), got `MATCH`"},
      {kHead + "WITH a.x * 2 MATCH (b)", "expected AS alias (required for aggregate/complex expressions), got `MATCH`"},
      {kHead + "WITH 'x' AS y MATCH (b)", "expected number, identifier, or ( in WITH expression, got `'x'`"},
      {kHead + "WITH COUNT(a) AS c MATCH (b)", "expected ), got `a`"},
      {kHead + "WITH a AS b", "unexpected end of input, expected MATCH"},
      {kHead + "WITH a AS b RETURN",
       "RETURN is not used: a graph select names its items after SELECT (SELECT b.name FROM MATCH (a)-[:t]->(b))"},
      {kHead + "WITH a MATCH ()", "expected identifier, got `)`"},
      {kHead + "WITH a MATCH (:users)", "expected identifier, got `:`"},
      {kHead + "WITH a MATCH (x:users {a: 1})",
       "the first node of a WITH stage's pattern takes no property map: compare in it, as in (x:c WHERE f = 1)"},
      {kHead + "WITH a MATCH (p:users WHERE tags = [1, 2])",
       "expected literal or row reference in WHERE, got `[`"},
      {kHead + "WITH a MATCH (p:users WHERE tags =", "unexpected end of input, expected literal or row reference in WHERE"},
      {kHead + "WITH a MATCH (b) WHERE BM25(b.body, 'q') > 1",
       "BM25(...) filters the first pattern of a graph select only, not the pattern of a WITH stage"},
      {kHead + "WITH a MATCH (b) LIMIT 1 WITH b MATCH (c)", "expected end of query, got `WITH`"},
  };
  // These cases have no parameters; the ones that need some follow separately, because Case has no
  // field for them.
  for (const Case& c : cases) EXPECT_EQ(error(c.text), c.message) << c.text;

  // An index beyond the list and a value of the wrong type are different errors, and each names
  // the parameter as it was written.
  EXPECT_EQ(error(kHead + "WITH $2 * a.x AS r MATCH (b)", {json::Value(1)}),
            "parameter $2 out of range (only 1 parameter(s) provided)");
  EXPECT_EQ(error(kHead + "WITH $1 * a.x AS r MATCH (b)", {json::Value("x")}), "parameter $1: expected number");
  EXPECT_EQ(error(kHead + "WITH a MATCH ($1)", {json::Value(1)}), "parameter $1: expected string");
  // Also in the condition inside a node, $3 with one parameter given is out of range, and the
  // message says how many there were.
  EXPECT_EQ(error(kHead + "WITH a MATCH (p:u WHERE x = $3)", {json::Value(1)}),
            "parameter $3 out of range (only 1 parameter(s) provided)");
}

}  // namespace
}  // namespace morvane::sql

namespace morvane::query {
namespace {

// Checks the comparison of two sort values directly, over numbers, other JSON values and values
// that are absent.
TEST(RowKeyOrder, Table) {
  // The cases hold pointers, so the values need to be named variables that live as long as the
  // table. The pair n10 and n10i is the same number once as a float and once as an integer.
  const json::Value s_b("b"), s_a("a"), s_ab("ab"), n2(2), n10(10.0), n_neg(-1), null_v, t(true), f(false),
      n10i(10), arr = json::parse("[1]"), obj = json::parse("{\"a\":1}"), empty_s("");
  struct Case {
    // A null pointer means the row has no such field, which is not the same as holding a JSON
    // null.
    const json::Value* a;
    const json::Value* b;
    // The exact result is compared and not just its sign, so row_order must return -1, 0 or 1.
    int want;
  };
  // Two values that are not both numbers follow the order of their JSON text, by first character:
  // a quote, then [, f, n, t and {. For "a" and "ab" the third character decides, since the
  // closing quote sorts before b. With one number the text plays no part: "b", null and an absent
  // value all come before it, even before -1.
  const std::vector<Case> cases = {
      {&n2, &n10, -1},       {&n10, &n2, 1},      {&n2, &n2, 0},     {&n_neg, &n2, -1},
      // Integers and floats compare by value.
      {&n10, &n10i, 0},
      // One numeric: the other comes first, absent included.
      {&s_b, &n2, -1},       {&n2, &null_v, 1},   {nullptr, &n_neg, -1},
      // JSON-text order: strings, arrays, false, null, true, objects.
      {&s_b, &arr, -1},      {&arr, &f, -1},      {&f, &null_v, -1}, {&null_v, &t, -1}, {&t, &obj, -1},
      // A proper prefix first; the quotes are part of the text.
      {&s_a, &s_ab, -1},     {&s_ab, &s_b, -1},   {&empty_s, &s_a, -1},
      // Absent reads as the empty text, before every present value.
      {nullptr, &empty_s, -1}, {nullptr, nullptr, 0}, {&null_v, nullptr, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(row_order(cases[i].a, cases[i].b), cases[i].want) << i;
}

// Checks sorting and cutting of whole rows, and that each row comes back as a hit without an
// identity of its own.
TEST(RowKeyOrder, FinalizeRows) {
  // Makes a fresh list for each call. The field i holds the row's place in the input, so a result
  // can be written as a list of places. Row 2 has no k, and rows 4 and 5 hold equal numbers of
  // different kinds, to show how ties behave.
  auto rows = [] {
    std::vector<json::Value> out;
    for (const char* text : {R"({"k":10,"i":0})", R"({"k":"b","i":1})", R"({"i":2})", R"({"k":null,"i":3})",
                             R"({"k":2,"i":4})", R"({"k":2.0,"i":5})"})
      out.push_back(json::parse(text));
    return out;
  };
  // Reads the places back from the hits and checks on the way that slug and node hash are empty,
  // as these rows belong to no stored node.
  auto order_of = [](const std::vector<Hit>& hits) {
    std::vector<int64_t> out;
    for (const Hit& h : hits) {
      EXPECT_TRUE(h.slug.empty());
      EXPECT_EQ(h.node_hash, 0u);
      // Starts at 0, and get_i64 writes the number it reads into it.
      int64_t i = 0;
      h.payload->get("i")->get_i64(i);
      out.push_back(i);
    }
    return out;
  };
  using V = std::vector<int64_t>;
  // Ties keep their order in both directions.
  EXPECT_EQ(order_of(finalize_rows(rows(), OrderKey{"k", true}, std::nullopt)), (V{2, 1, 3, 4, 5, 0}));
  // Descending is not the ascending list reversed. 10 comes first, then the equal pair 4 and 5
  // still in input order, then null, "b" and the row without k. Reversing the ascending result
  // would give 5 before 4.
  EXPECT_EQ(order_of(finalize_rows(rows(), OrderKey{"k", false}, std::nullopt)), (V{0, 4, 5, 3, 1, 2}));
  // The limit applies after sorting: the two rows kept are first in key order, not the first two
  // of the input.
  EXPECT_EQ(order_of(finalize_rows(rows(), OrderKey{"k", true}, 2)), (V{2, 1}));
  // A limit of 0 gives no rows, which differs from an empty limit, where the rows all stay.
  EXPECT_EQ(order_of(finalize_rows(rows(), std::nullopt, 0)), V{});
  EXPECT_EQ(order_of(finalize_rows(rows(), std::nullopt, 100)), (V{0, 1, 2, 3, 4, 5}));
  // With a key that no row has, each comparison is a tie, so the input order remains even when
  // descending.
  EXPECT_EQ(order_of(finalize_rows(rows(), OrderKey{"missing", false}, std::nullopt)), (V{0, 1, 2, 3, 4, 5}));
}

// Checks the conditions of a select over several sources against one combined row, where each
// variable is bound to a JSON value.
TEST(RowKeyOrder, RowPassesWhere) {
  const json::Value u = json::parse(R"({"age":31,"name":"x","n":null})");
  const json::Value scalar(5);
  // The row holds pointers to u and scalar, so both must outlive it. The variable v is left
  // unbound on purpose for the cases below.
  Bindings row{{"u", &u}, {"s", &scalar}};
  // Builds a condition against a literal, as lit() does for the parser tests.
  auto w = [](std::string var, std::string field, CmpOp op, json::Value v) {
    return DestWhere{std::move(var), std::move(field), op, WhereValue{WhereValue::Lit{std::move(v)}}};
  };
  struct Case {
    std::vector<DestWhere> preds;
    bool want;
  };
  // Conditions are joined with AND, so an empty list passes, and age 31 > 30 does not help when
  // the name differs. A missing field fails even with !=, and so do an unbound variable and a
  // value that is no object. A stored null does equal null, so absent and null differ. The last
  // row passes although v is unbound: a comparison with a row column is not decided here.
  const std::vector<Case> cases = {
      {{}, true},
      {{w("u", "age", CmpOp::Gt, json::Value(30))}, true},
      {{w("u", "age", CmpOp::Gt, json::Value(30)), w("u", "name", CmpOp::Eq, json::Value("y"))}, false},
      {{w("u", "missing", CmpOp::Neq, json::Value(1))}, false},
      {{w("v", "age", CmpOp::Gt, json::Value(1))}, false},
      {{w("s", "age", CmpOp::Gt, json::Value(1))}, false},
      {{w("u", "n", CmpOp::Eq, json::Value())}, true},
      {{DestWhere{"v", "x", CmpOp::Eq, WhereValue{WhereValue::RowRef{"c"}}}}, true},
  };
  // The case number is printed on failure, since the conditions have no short text to show.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(row_passes_where(row, cases[i].preds), cases[i].want) << i;
}

}  // namespace
}  // namespace morvane::query
