/*
 * Tests the stages of a graph query, from walking edges to filtering counts and building result
 * rows. The path tests walk the small database that graph() builds, while the return and filter
 * tests mostly use hand-made rows, paths and payloads, so each expected value can be worked out
 * from data in the same test. RawPaths joins the two halves: a variable name gives a hop position,
 * the position gives a node id on a path, and the id gives the payload an expression reads. Many
 * results are compared as JSON text, which tells an integer 1 from a float 1.0.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/seahash.h"
#include "core/read_view.h"
#include "engine/database.h"
#include "query/graph/filters.h"
#include "query/graph/paths.h"
#include "query/graph/returns.h"
#include "scalar/scalar.h"

namespace morvane::query {
namespace {

// Paths and counts identify a node by the hash of its slug, so the tests name nodes by slug and
// compare hashes.
uint64_t id(std::string_view slug) { return seahash(slug); }

// Builds a hop that walks lo to hi edges and binds the node it reaches to dest. An empty type sets
// type_hash to 0 instead of hashing the text.
HopSpec hop(std::string dest, uint32_t lo, uint32_t hi, std::string_view type = "t") {
  HopSpec h;
  h.dest_var = std::move(dest);
  h.min_depth = lo;
  h.max_depth = hi;
  h.type_hash = type.empty() ? 0 : seahash(type);
  return h;
}

// A two-node cycle a <-> b, a fan-out f -> f1..f4 where only f4 goes on to
// g, and a node with two parallel self-loops.
engine::Database graph() {
  auto db = engine::create_database();
  for (auto s : {"c/a", "c/b", "c/f", "c/f1", "c/f2", "c/f3", "c/f4", "c/g", "c/s"})
    engine::put(*db, s, R"({"_collection":"c"})");
  engine::link(*db, "c/a", "c/b", "t");
  engine::link(*db, "c/b", "c/a", "t");
  for (auto s : {"c/f1", "c/f2", "c/f3", "c/f4"}) engine::link(*db, "c/f", s, "t");
  // Three separate edges join the same two nodes, so a two-hop walk from c/f gives three paths
  // although only one node is reached.
  engine::link(*db, "c/f4", "c/g", "t");
  engine::link(*db, "c/f4", "c/g", "t");
  engine::link(*db, "c/f4", "c/g", "t");
  engine::link(*db, "c/s", "c/s", "t");
  engine::link(*db, "c/s", "c/s", "t");
  return db;
}

TEST(GraphPaths, DestinationPositionsWithAndWithoutTracking) {
  auto db = graph();
  const std::vector<uint64_t> start{id("c/a")};
  // On the cycle each depth has exactly one walk from c/a, so depths 1, 2 and 3 give three paths,
  // ending at c/b, c/a and c/b.
  const std::vector<HopSpec> hops{hop("b", 1, 3)};
  struct Case {
    bool track;
    std::vector<std::vector<uint64_t>> ends;
    std::vector<std::vector<std::string>> slugs;
  };
  // A position in ends is an index into the slugs of the same path. With tracking every node
  // walked is listed, so the depth-3 path ends at index 3. Without it only the start and the hop's
  // destination are kept, so the end is at index 1 whatever the depth.
  const std::vector<Case> cases = {
      {true, {{1}, {2}, {3}}, {{"c/a", "c/b"}, {"c/a", "c/b", "c/a"}, {"c/a", "c/b", "c/a", "c/b"}}},
      {false, {{1}, {1}, {1}}, {{"c/a", "c/b"}, {"c/a", "c/a"}, {"c/a", "c/b"}}},
  };
  for (const Case& c : cases) {
    const RawPaths paths = collect_raw_paths_opts(*db, start, hops, std::nullopt, c.track, true);
    ASSERT_EQ(paths.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const RawPath p = paths.get(*db, i);
      EXPECT_EQ(p.hop_end_pos, c.ends[i]) << c.track << i;
      EXPECT_EQ(p.path_slugs, c.slugs[i]) << c.track << i;
      EXPECT_EQ(p.start, id("c/a"));
      // Tracking must not change the destination itself. Index 1 is the depth-2 path, which is
      // back at c/a.
      EXPECT_EQ(p.hop_dests, (std::vector<uint64_t>{i == 1 ? id("c/a") : id("c/b")}));
    }
  }
  // Two hops, the second variable: positions count from the pattern's start.
  const std::vector<HopSpec> two{hop("x", 1, 1), hop("y", 2, 2)};
  // The first hop ends after 1 edge and the second after 2 more, so the positions are 1 and 1 + 2
  // = 3.
  const RawPaths tracked = collect_raw_paths_opts(*db, start, two, std::nullopt, true, false);
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_EQ(tracked.get(*db, 0).hop_end_pos, (std::vector<uint64_t>{1, 3}));
  // The last argument asks for slugs. Here it is false, so the path has none even though its trail
  // was tracked.
  EXPECT_TRUE(tracked.get(*db, 0).path_slugs.empty());
}

TEST(GraphPaths, LimitCutsOnlyTheLastHopAndStopsEarly) {
  auto db = graph();
  const std::vector<uint64_t> start{id("c/f")};
  const std::vector<HopSpec> two{hop("x", 1, 1), hop("y", 1, 1)};
  struct Case {
    std::optional<size_t> limit;
    size_t expected;
  };
  // The first hop reaches four nodes, but only c/f4 goes on, by three edges. Were a limit of 2
  // applied to the first hop as well, it could keep two dead ends and lose both answers. A limit
  // above or equal to the three paths changes nothing, and 0 gives no path.
  for (const Case& c : std::vector<Case>{{std::nullopt, 3}, {3, 3}, {2, 2}, {0, 0}}) {
    const RawPaths paths = collect_raw_paths_opts(*db, start, two, c.limit, false, false);
    EXPECT_EQ(paths.size(), c.expected);
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(paths.hop_dests(i)[0], id("c/f4"));
  }
  // Walks double at every level around the two self-loops, so without the
  // limit this walk would outgrow any memory; with it the walk stops after
  // the second level.
  const std::vector<HopSpec> deep{hop("x", 1, 60)};
  // Level 1 has 2 walks and level 2 has 4, so 6 walks are there by the second level, enough for
  // the limit of 5.
  const RawPaths few = collect_raw_paths_opts(*db, std::vector<uint64_t>{id("c/s")}, deep, 5, false, false);
  EXPECT_EQ(few.size(), 5u);
  // A tracked walk whose trails need more than the budget is refused before
  // they are copied.
  EXPECT_THROW(collect_raw_paths_opts(*db, std::vector<uint64_t>{id("c/a")}, std::vector<HopSpec>{hop("x", 1, 100000)},
                                      std::nullopt, true, true),
               QueryRefused);
  // The counts saturate instead of wrapping.
  const auto counts = collect_final_dest_counts(*db, std::vector<uint64_t>{id("c/s")}, std::vector<HopSpec>{hop("x", 1, 70)});
  // Level k has 2^k walks, so depths 1 to 70 add up to 2^71 - 2, which is past the largest 64-bit
  // count.
  EXPECT_EQ(counts.at(id("c/s")), UINT64_MAX);
}

TEST(GraphPaths, ReverseAnchorAnswers) {
  auto db = graph();
  // Builds the single condition g._key == key, the form that lets a search begin at the
  // destination instead of the starts.
  auto where = [](std::string key) {
    DestWhere w;
    w.var = "g";
    w.field = "_key";
    w.op = CmpOp::Eq;
    w.val.v = WhereValue::Lit{json::Value(std::move(key))};
    return std::vector<DestWhere>{w};
  };
  HopSpec h = hop("g", 1, 1);
  // A slug is made of collection and key, so the key "g" names the node c/g only once the hop also
  // fixes the collection.
  h.dest_collection = "c";
  const std::vector<HopSpec> hops{h};
  const std::vector<uint64_t> all{id("c/f"), id("c/f4"), id("c/a")};
  // A non-null result means the pattern can be answered from its destination; the checks at the
  // end expect null for patterns that cannot.
  ASSERT_NE(reverse_anchor_key(*db, hops, where("g"), {}), nullptr);
  const RawPaths found = reverse_anchor_paths(*db, all, hops, where("g"));
  EXPECT_EQ(found.size(), 3u);  // three parallel edges
  // Of the three starts only c/f4 has an edge to c/g, so c/f, two edges away, must not appear.
  EXPECT_EQ(found.start(0), id("c/f4"));
  // A key naming no node, and a start set holding no source: empty.
  EXPECT_TRUE(reverse_anchor_paths(*db, all, hops, where("nothing")).empty());
  EXPECT_TRUE(reverse_anchor_paths(*db, std::vector<uint64_t>{id("c/a")}, hops, where("g")).empty());
  // Patterns it does not serve.
  HopSpec bare = hop("g", 1, 1);
  // The same hop without a destination collection: the key alone does not say which node is meant.
  EXPECT_EQ(reverse_anchor_key(*db, std::vector<HopSpec>{bare}, where("g"), {}), nullptr);
  HopSpec back = h;
  back.backward = true;
  EXPECT_EQ(reverse_anchor_key(*db, std::vector<HopSpec>{back}, where("g"), {}), nullptr);
  EXPECT_EQ(reverse_anchor_key(*db, std::vector<HopSpec>{h, h}, where("g"), {}), nullptr);
}

json::Value parse(const char* text) { return json::parse(text); }

// Makes one row from pairs of variable name and JSON text. A variable left out is unbound in that
// row, which is not the same as being bound to null.
StageRow row(std::initializer_list<std::pair<const char*, const char*>> binds) {
  StageRow r;
  for (auto [k, v] : binds) r.emplace(k, parse(v));
  return r;
}

MatchAggReturn field(const char* var, const char* f) { return MatchAggReturn{MatchAggReturn::Field{var, f}}; }

MathExpr x_of(const char* var) { return MathExpr{MathExpr::Field{var, "x"}}; }

TEST(GraphReturns, EvalGroupTable) {
  // The rows differ on purpose: x is an integer, a float and then a string, arr is filled, empty
  // and then absent, and only the last row binds b.
  const std::vector<StageRow> rows = {
      row({{"a", R"({"x":1,"arr":[1,"s",3],"name":"p","d":"2020-01-01"})"}}),
      row({{"a", R"({"x":2.5,"arr":[]})"}}),
      row({{"a", R"({"x":"no"})"}, {"b", "5"}}),
  };
  const std::vector<StageRow> none;
  struct Case {
    MatchAggReturn item;
    const std::vector<StageRow>* rows;
    const char* expected;
  };
  PlainCase cs;
  // The branch asks for a.x > 0. The first row has x = 1 and gives "pos"; an empty group has no
  // row to test and falls to the else value.
  cs.branches.push_back({CaseCond{"a", "x", CmpOp::Gt, json::Value(0)}, json::Value("pos")});
  cs.else_val = json::Value("other");
  // Plain fields and variables read the group's first row, so b is null although the third row
  // binds it. Sums skip what is not a number: 1 + 2.5 = 3.5, and the average divides by 2, not 3.
  // Counts take any value present, so the string in x and the empty arr both count. The path
  // functions skip the "s" in [1,"s",3], giving a sum of 4 and an average of 2. With no rows,
  // counts and sums are zero while averages, minima and maxima are null.
  const std::vector<Case> cases = {
      {field("a", "x"), &rows, "1"},
      {field("a", "*"), &rows, R"({"arr":[1,"s",3],"d":"2020-01-01","name":"p","x":1})"},
      {field("a", "missing"), &rows, "null"},
      {field("zz", "x"), &rows, "null"},
      {MatchAggReturn{MatchAggReturn::Var{"b"}}, &rows, "null"},
      {MatchAggReturn{MatchAggReturn::CountDistinct{"a", "x"}}, &rows, "3"},
      {MatchAggReturn{MatchAggReturn::CountDistinct{"a", "x"}}, &none, "0"},
      {MatchAggReturn{MatchAggReturn::Count{"a", "x"}}, &rows, "3"},
      {MatchAggReturn{MatchAggReturn::Count{"a", "arr"}}, &rows, "2"},
      {MatchAggReturn{MatchAggReturn::Count{"b", "*"}}, &rows, "1"},
      {MatchAggReturn{MatchAggReturn::Count{"a", "x"}}, &none, "0"},
      {MatchAggReturn{MatchAggReturn::CountStar{}}, &rows, "3"},
      {MatchAggReturn{MatchAggReturn::CountStar{}}, &none, "0"},
      {MatchAggReturn{MatchAggReturn::Numeric{AggKind::kSum, x_of("a")}}, &rows, "3.5"},
      {MatchAggReturn{MatchAggReturn::Numeric{AggKind::kSum, x_of("a")}}, &none, "0.0"},
      {MatchAggReturn{MatchAggReturn::Numeric{AggKind::kSum, x_of("b")}}, &rows, "0.0"},
      {MatchAggReturn{MatchAggReturn::Numeric{AggKind::kAvg, x_of("a")}}, &rows, "1.75"},
      {MatchAggReturn{MatchAggReturn::Numeric{AggKind::kAvg, x_of("a")}}, &none, "null"},
      {MatchAggReturn{MatchAggReturn::Numeric{AggKind::kMin, x_of("a")}}, &rows, "1"},  // a plain field: as stored
      {MatchAggReturn{MatchAggReturn::Numeric{AggKind::kMin, x_of("b")}}, &rows, "null"},
      {MatchAggReturn{MatchAggReturn::Numeric{AggKind::kMax, x_of("a")}}, &rows, "2.5"},
      {MatchAggReturn{MatchAggReturn::Numeric{AggKind::kMax, x_of("a")}}, &none, "null"},
      {MatchAggReturn{MatchAggReturn::PathSum{"a", "arr"}}, &rows, "4.0"},
      {MatchAggReturn{MatchAggReturn::PathAvg{"a", "arr"}}, &rows, "2.0"},
      {MatchAggReturn{MatchAggReturn::PathProduct{"a", "arr"}}, &rows, "3.0"},
      {MatchAggReturn{MatchAggReturn::PathMin{"a", "arr"}}, &rows, "1.0"},
      {MatchAggReturn{MatchAggReturn::PathMax{"a", "name"}}, &rows, "null"},
      {MatchAggReturn{MatchAggReturn::PathFirst{"a", "arr"}}, &rows, "1"},
      {MatchAggReturn{MatchAggReturn::PathLast{"a", "arr"}}, &rows, "3"},
      {MatchAggReturn{MatchAggReturn::JsonArrayLength{"a", "arr"}}, &rows, "3"},
      {MatchAggReturn{MatchAggReturn::JsonArrayLength{"a", "name"}}, &rows, "null"},
      {MatchAggReturn{cs}, &rows, R"("pos")"},
      {MatchAggReturn{cs}, &none, R"("other")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::to_string(c.item.eval_group(*c.rows)), c.expected) << c.item.name() << " " << c.expected;
  // PATH_FIRST of an empty array is null.
  const std::vector<StageRow> second{rows[1]};
  EXPECT_EQ(json::to_string(MatchAggReturn{MatchAggReturn::PathFirst{"a", "arr"}}.eval_group(second)), "null");
}

// Ages are whole units cut towards zero: 36 hours is 1.5 days and gives 1, and 36 hours ahead
// gives -1, not -2. The offsets also leave room for the clock to move on during the test, since 36
// hours and a second is still 1 day and 36 hours.
TEST(GraphReturns, AgeAtThirtySixHours) {
  const int64_t now = scalar::now_unix();
  struct Case {
    int64_t offset;
    MatchAggReturn item;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {-36 * 3600, MatchAggReturn{MatchAggReturn::AgeDays{"a", "t"}}, "1"},
      {12 * 3600, MatchAggReturn{MatchAggReturn::AgeDays{"a", "t"}}, "0"},
      {36 * 3600, MatchAggReturn{MatchAggReturn::AgeDays{"a", "t"}}, "-1"},
      {-36 * 3600, MatchAggReturn{MatchAggReturn::AgeHours{"a", "t"}}, "36"},
  };
  for (const Case& c : cases) {
    StageRow r;
    json::Object o;
    o.set("t", json::Value(static_cast<long long>(now + c.offset)));
    r.emplace("a", json::Value(std::move(o)));
    EXPECT_EQ(json::to_string(c.item.eval_group(std::vector<StageRow>{r})), c.expected) << c.offset;
  }
  // An array is not a time, so the age is null rather than an error.
  EXPECT_EQ(json::to_string(MatchAggReturn{MatchAggReturn::AgeDays{"a", "t"}}.eval_group(
                std::vector<StageRow>{row({{"a", R"({"t":[1]})"}})})),
            "null");
}

TEST(GraphReturns, AccumulatorTable) {
  auto db = graph();
  // Paths over a and b whose payloads hold numbers.
  RawPaths paths(1, false, false, false);
  const uint64_t a = 1, b = 2, c = 3;
  // Node a is the destination of two of the four paths, so totals over paths differ from totals
  // over distinct nodes.
  for (uint64_t d : {a, b, a, c}) paths.push(0, std::span<const uint64_t>(&d, 1), {}, {}, {}, {});
  NodeValues payloads;
  payloads.emplace(a, parse(R"({"x":2,"k":"p"})"));
  payloads.emplace(b, parse(R"({"x":5,"k":"q"})"));
  payloads.emplace(c, parse(R"({"x":"n"})"));
  DestVarIndex index;
  index.emplace("n", 0);
  // The context holds pointers, so index, paths and payloads must outlive it. For path i it turns
  // n into hop 0, takes that hop's node id and reads its payload.
  const PathMathContext ctx{&index, &paths, &payloads};
  const std::vector<std::pair<std::string, std::string>> group_by{{"n", "k"}};
  struct Case {
    MatchAggReturn item;
    const char* all_paths;
    const char* no_path;
  };
  const MathExpr nx = MathExpr{MathExpr::Field{"n", "x"}};
  // The paths give x as 2, 5, 2 and "n". The sum is 9 and the average 9 / 3 = 3, because the
  // string is left out; the distinct values are 2, 5 and "n". Node c has no k, so k is counted 3
  // times.
  const std::vector<Case> cases = {
      {MatchAggReturn{MatchAggReturn::CountStar{}}, "4", "0"},
      {MatchAggReturn{MatchAggReturn::Numeric{AggKind::kSum, nx}}, "9.0", "0.0"},
      {MatchAggReturn{MatchAggReturn::Numeric{AggKind::kAvg, nx}}, "3.0", "null"},
      {MatchAggReturn{MatchAggReturn::Numeric{AggKind::kMin, nx}}, "2", "null"},
      {MatchAggReturn{MatchAggReturn::Numeric{AggKind::kMax, nx}}, "5", "null"},
      {MatchAggReturn{MatchAggReturn::CountDistinct{"n", "x"}}, "3", "0"},
      {MatchAggReturn{MatchAggReturn::CountDistinct{"n", "*"}}, "3", "0"},
      {MatchAggReturn{MatchAggReturn::Count{"n", "x"}}, "4", "0"},
      {MatchAggReturn{MatchAggReturn::Count{"n", "k"}}, "3", "0"},
      {field("n", "k"), R"("p")", "null"},
      {MatchAggReturn{MatchAggReturn::JsonArrayLength{"n", "k"}}, "null", "null"},
  };
  // The key lines up with group_by, so its one value belongs to n.k. With an empty key that field
  // is null.
  const std::vector<json::Value> key{json::Value("p")};
  for (const Case& cs : cases) {
    Acc acc = Acc::make(cs.item, &group_by);
    // Copied before the first update, so finishing it shows what a group with no paths returns;
    // the updates to acc must not reach it.
    const Acc fresh = acc;
    for (size_t i = 0; i < paths.size(); ++i) acc.update(cs.item, ctx, i);
    EXPECT_EQ(json::to_string(acc.finish(cs.item, key)), cs.all_paths) << cs.item.name();
    EXPECT_EQ(json::to_string(fresh.finish(cs.item, {})), cs.no_path) << cs.item.name();
  }
  // Arithmetic over one edge reads only its own variable's attributes; an
  // attribute it lacks, or holds without a number, leaves no value.
  const std::vector<std::pair<std::string, std::optional<double>>> attrs{
      {"w", 2}, {"w", 9}, {"v", 3}, {"s", std::nullopt}};
  auto add = [](const char* var, const char* f, MathExpr right) {
    return MathExpr{MathExpr::Add{Box<MathExpr>(MathExpr{MathExpr::Field{var, f}}), Box<MathExpr>(std::move(right))}};
  };
  // The attribute w is listed twice, as 2 and then 9. The first one counts: 2 + 1 = 3.
  EXPECT_EQ(eval_edge_math(add("e", "w", MathExpr{MathExpr::Num{1}}), "e", attrs), 3.0);
  // There is a v in the list, but it belongs to e and not to f, so the whole sum has no value.
  EXPECT_EQ(eval_edge_math(add("e", "w", MathExpr{MathExpr::Field{"f", "v"}}), "e", attrs), std::nullopt);
  EXPECT_EQ(eval_edge_math(add("e", "s", MathExpr{MathExpr::Num{1}}), "e", attrs), std::nullopt);
  // The divisor is an absent attribute, which must give no value rather than count as zero.
  const MathExpr div = MathExpr{MathExpr::Div{Box<MathExpr>(MathExpr{MathExpr::Num{1}}),
                                              Box<MathExpr>(MathExpr{MathExpr::Field{"e", "none"}})}};
  EXPECT_EQ(eval_edge_math(div, "e", attrs), std::nullopt);
}

TEST(GraphReturns, CountRowBuilders) {
  NodeValues payloads;
  payloads.emplace(7, parse(R"({"name":"n7","age":3})"));
  // Each entry maps a group key to its path count and then the id of the node standing for it;
  // swapping the two would look up the wrong payload.
  StrMap<std::pair<uint64_t, uint64_t>> counts;
  counts.emplace("k7", std::make_pair(uint64_t{4}, uint64_t{7}));
  counts.emplace("k9", std::make_pair(uint64_t{2}, uint64_t{9}));
  // The rows come out in the order of this list.
  const std::vector<std::string> keys{"k7", "k9"};
  ReturnItems items;
  items.emplace_back(field("b", "name"), "name");
  items.emplace_back(MatchAggReturn{MatchAggReturn::CountStar{}}, "n");
  items.emplace_back(MatchAggReturn{MatchAggReturn::JsonArrayLength{"b", "name"}}, "len");
  const auto node = build_row_from_node_count(keys, counts, payloads, "b", items);
  ASSERT_EQ(node.size(), 2u);
  EXPECT_EQ(json::to_string(node[0]), R"({"len":null,"n":4,"name":"n7"})");
  // Node 9 has no payload, so its name is null, but the row and its count of 2 are kept.
  EXPECT_EQ(json::to_string(node[1]), R"({"len":null,"n":2,"name":null})");
}

TEST(GraphFilters, CountMapFilters) {
  DestWhere older;
  older.var = "b";
  older.field = "age";
  older.op = CmpOp::Gt;
  older.val.v = WhereValue::Lit{json::Value(2)};
  DestVarIndex index;
  index.emplace("a", 0);
  index.emplace("b", 1);
  NodeValues values;
  values.emplace(1, parse(R"({"age":5})"));
  values.emplace(2, parse(R"({"age":1})"));
  values.emplace(3, parse(R"({"name":"no age"})"));
  absl::flat_hash_map<uint64_t, uint64_t> dests{{1, 10}, {2, 20}, {3, 30}, {4, 40}};
  // Only node 1 has an age above 2. Node 2 is too low, node 3 has no age and node 4 has no payload
  // at all; a missing value fails the condition. The count of the node kept stays as it was.
  retain_dest_counts_by_where(dests, std::vector<DestWhere>{older}, index, values);
  EXPECT_EQ(dests, (absl::flat_hash_map<uint64_t, uint64_t>{{1, 10}}));
  // Two-hop paths: the tuple (9, 1) twice, first at path 0, and (9, 2) once.
  RawPaths paths(2, false, false, false);
  for (const auto& d : {std::array<uint64_t, 2>{9, 1}, {9, 2}, {9, 1}}) paths.push(0, d, {}, {}, {}, {});
  // The map starts empty and compares keys by the tuples they refer to in paths, so paths 0 and 2
  // share one entry with a count of 2. The paths must stay in place while the map is used.
  TupleCounts tuples = tuple_counts_of(paths);
  for (size_t i = 0; i < paths.size(); ++i) ++tuples[tuple_key(paths, i)];
  ASSERT_EQ(tuples.size(), 2u);
  retain_tuple_counts_by_where(tuples, paths, std::vector<DestWhere>{older}, index, values);
  ASSERT_EQ(tuples.size(), 1u);
  // The first part of a key is the index of the first path that had the tuple, here path 0.
  EXPECT_EQ(tuples.begin()->first.first, 0u);
  EXPECT_EQ(tuples.begin()->second, 2u);
  EXPECT_EQ(tuple_key_node_ids(tuples, paths), (absl::flat_hash_set<uint64_t>{9, 1}));
  // Given the payload map, ids already in it are left out: node 1 has a payload, so only 9
  // remains.
  EXPECT_EQ(tuple_key_node_ids(tuples, paths, &values), (absl::flat_hash_set<uint64_t>{9}));
  // A variable past the tuple's hops has no node (0), which holds no value.
  index.emplace("c", 2);
  DestWhere past = older;
  past.var = "c";
  retain_tuple_counts_by_where(tuples, paths, std::vector<DestWhere>{past}, index, values);
  EXPECT_TRUE(tuples.empty());
}

}  // namespace
}  // namespace morvane::query
