/*
 * Checks the rules that graph queries apply to JSON values and the records that describe such a
 * query. Expressions are built by hand as nested variants, then evaluated either against Bindings,
 * which map a variable name to a pointer to a JSON value, or against a StageRow, which maps a
 * column name to a value. Because Bindings hold pointers, the values they name have to outlive
 * each evaluation. Most checks run from tables of input and expected result; the last two tests
 * copy, compare, move and destroy whole statements and very deep expression trees.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json.h"
#include "query/plan/graph_records.h"
#include "query/plan/value_rules.h"

namespace morvane::query {
namespace {

using json::Value;
using M = MathExpr;
using W = WithExpr;
using R = MatchAggReturn;

// The seven operators, in order, as a mask "Eq Neq Lt Gt Lte Gte ILike".
std::string mask(const Value& a, const Value& b) {
  std::string out;
  // The cast turns position k into an operator, so the mask depends on the declaration order of
  // CmpOp::Kind. For 1 against 2 the result is "0110100": Neq, Lt and Lte hold.
  for (int k = 0; k < 7; ++k) out += graph_holds(&a, static_cast<CmpOp::Kind>(k), b) ? '1' : '0';
  return out;
}

// Null equals null and differs from a number or an array. Other mixed kinds, such as true against
// 1, satisfy no operator, not even Neq, and two equal arrays or objects do not satisfy Eq either.
TEST(CmpOpApply, KindsTimesOperators) {
  Value arr = json::parse("[1]");
  Value obj = json::parse(R"({"a":1})");
  struct Case {
    Value a, b;
    std::string want;
  };
  // Strings order by unsigned bytes: "\xc3\xa9" comes after "z" because 0xC3 is above 0x7A, and
  // "Hello World" comes before "hello%" because 'H' is below 'h'. ILike takes its pattern from the
  // right operand, so swapping the two sides makes it fail. Integers compare by true value: -1
  // stays below 18446744073709551615, which a plain cast to unsigned would get wrong.
  std::vector<Case> cases = {
      {Value(), Value(), "1000000"},
      {Value(), 5, "0100000"},
      {5, Value(), "0100000"},
      {arr, Value(), "0100000"},
      {true, true, "1000000"},
      {true, false, "0100000"},
      {true, 1, "0000000"},
      {1, 1.0, "1000110"},
      {1, 2, "0110100"},
      {-1, Value(18446744073709551615ull), "0110100"},
      {2.5, -3, "0101010"},
      {std::nan(""), 1, "0100000"},
      {std::nan(""), std::nan(""), "0100000"},
      {"apple", "banana", "0110100"},
      {"Zebra", "apple", "0110100"},
      {"abc", "abc", "1000111"},
      {"ab", "abc", "0110100"},
      {"\xc3\xa9", "z", "0101010"},
      {"Hello World", "hello%", "0110101"},
      {"Hello World", "%WORLD", "0101011"},
      {"hello%", "Hello World", "0101010"},
      {arr, arr, "0000000"},
      {obj, obj, "0000000"},
      {1, "1", "0000000"},
      {"1", 1, "0000000"},
      {"true", true, "0000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask(c.a, c.b), c.want) << json::to_string(c.a) << " vs " << json::to_string(c.b);
  }
}

// Anything that is not a JSON number counts as 0: a numeric string, a bool, a missing field, an
// unbound variable or a bound value that is no object. So price * qty is 0 here, not 7.5, since
// qty holds the string "3".
TEST(MathExprEval, ReadsNumbersOnlyAndDividesSafely) {
  Value a = json::parse(R"({"price":2.5,"qty":"3","x":6,"y":0,"nz":-0.0,"big":18446744073709551615,"t":true})");
  Value b = json::parse(R"({"y":2})");
  Value p = Value("a string");
  Bindings bindings{{"a", &a}, {"b", &b}, {"p", &p}};
  auto f = [](const char* var, const char* field) { return M{M::Field{var, field}}; };
  // The tag argument only carries the node type; decltype rebuilds that type around the two
  // operands, and the tag's own contents are unused.
  auto bin = [](auto tag, M l, M r) { return M{decltype(tag){std::move(l), std::move(r)}}; };
  struct Case {
    M expr;
    double want;
  };
  // A zero divisor gives 0 whatever the dividend, including 0 / 0, NaN / 0 and division by -0.0.
  // The last row nests operators: 6 / (2 + 1) - 0.5 = 1.5.
  std::vector<Case> cases = {
      {f("a", "price"), 2.5},
      {f("a", "qty"), 0.0},
      {f("a", "t"), 0.0},
      {f("a", "missing"), 0.0},
      {f("c", "x"), 0.0},
      {f("p", "x"), 0.0},
      {f("a", "big"), 18446744073709551615.0},
      {bin(M::Mul{}, f("a", "price"), f("a", "qty")), 0.0},
      {bin(M::Mul{}, f("a", "price"), f("a", "x")), 15.0},
      {bin(M::Add{}, f("a", "x"), M::Num{0.5}), 6.5},
      {bin(M::Sub{}, f("a", "x"), f("b", "y")), 4.0},
      {bin(M::Div{}, f("a", "x"), f("b", "y")), 3.0},
      {bin(M::Div{}, f("a", "x"), f("a", "y")), 0.0},
      {bin(M::Div{}, f("a", "x"), f("a", "nz")), 0.0},
      {bin(M::Div{}, f("a", "x"), f("a", "missing")), 0.0},
      {bin(M::Div{}, M::Num{0}, M::Num{0}), 0.0},
      {bin(M::Div{}, M::Num{std::nan("")}, M::Num{0}), 0.0},
      {bin(M::Sub{}, bin(M::Div{}, f("a", "x"), bin(M::Add{}, f("b", "y"), M::Num{1})), M::Num{0.5}), 1.5},
  };
  for (const Case& c : cases) {
    double got = c.expr.eval(bindings);
    EXPECT_EQ(got, c.want);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is tested separately: a zero result has
    // to be positive zero.
    EXPECT_FALSE(std::signbit(got) && c.want == 0.0);
  }
  // Only a zero divisor is replaced by 0; a NaN divisor passes through to the result.
  EXPECT_TRUE(std::isnan(bin(M::Div{}, M::Num{1}, M::Num{std::nan("")}).eval(bindings)));
  EXPECT_EQ(f("a", "x").eval(Bindings{}), 0.0);
}

TEST(MathExprScan, CollectFieldsAndReferences) {
  // (a.x + b.y) * a.x
  M e = M::Mul{M{M::Add{M{M::Field{"a", "x"}}, M{M::Field{"b", "y"}}}}, M{M::Field{"a", "x"}}};
  // The list starts with an entry to prove that collect_fields appends and does not clear. Fields
  // arrive left to right with duplicates kept, so a.x is listed twice.
  std::vector<std::pair<std::string, std::string>> out = {{"z", "z"}};
  e.collect_fields(out);
  std::vector<std::pair<std::string, std::string>> want = {{"z", "z"}, {"a", "x"}, {"b", "y"}, {"a", "x"}};
  EXPECT_EQ(out, want);
  EXPECT_TRUE(e.references_var("a"));
  EXPECT_TRUE(e.references_var("b"));
  EXPECT_FALSE(e.references_var("c"));
  EXPECT_FALSE(e.references_var("A"));
  EXPECT_FALSE(M{M::Num{1}}.references_var(""));
  out.clear();
  M{M::Num{1}}.collect_fields(out);
  EXPECT_TRUE(out.empty());
}

// A name or a field yields the stored JSON value unchanged, so the integer 4 prints as "4". A
// literal or an arithmetic node yields a double, so 4 * 1 prints as "4.0". Used as a number, a
// string, object or missing column is 0.
TEST(WithExprEval, NumbersAndValues) {
  StageRow row;
  row["n"] = 4;
  row["s"] = "str";
  row["o"] = json::parse(R"({"m":7,"t":"x","a":[1]})");
  row["big"] = 1e308;
  auto name = [](const char* c) { return W{W::Name{c}}; };
  auto fld = [](const char* v, const char* f) { return W{W::Field{v, f}}; };
  struct Case {
    W expr;
    double num;
    std::string value;  // JSON text of eval_as_value
  };
  std::vector<Case> cases = {
      {name("n"), 4.0, "4"},
      {name("s"), 0.0, R"("str")"},
      {name("o"), 0.0, R"({"a":[1],"m":7,"t":"x"})"},
      {name("missing"), 0.0, "null"},
      {fld("o", "m"), 7.0, "7"},
      {fld("o", "t"), 0.0, R"("x")"},
      {fld("o", "a"), 0.0, "[1]"},
      {fld("o", "zz"), 0.0, "null"},
      {fld("s", "m"), 0.0, "null"},
      {fld("missing", "m"), 0.0, "null"},
      {W{W::Num{2}}, 2.0, "2.0"},
      {W{W::Mul{name("n"), W{W::Num{1}}}}, 4.0, "4.0"},
      {W{W::Add{name("n"), fld("o", "m")}}, 11.0, "11.0"},
      {W{W::Sub{name("n"), name("s")}}, 4.0, "4.0"},
      {W{W::Div{W{W::Num{0}}, W{W::Num{0}}}}, 0.0, "0.0"},
      {W{W::Div{name("n"), W{W::Num{-0.0}}}}, 0.0, "0.0"},
      {W{W::Mul{name("big"), W{W::Num{10}}}}, INFINITY, "null"},
  };
  for (const Case& c : cases) {
    std::string text = json::to_string(c.expr.eval_as_value(row));
    EXPECT_EQ(c.expr.eval(row), c.num) << text;
    EXPECT_EQ(text, c.value);
  }
  // Each product overflows to infinity, and infinity minus infinity is NaN, which comes back as
  // JSON null.
  W nan = W::Sub{W{W::Mul{name("big"), W{W::Num{10}}}}, W{W::Mul{name("big"), W{W::Num{10}}}}};
  EXPECT_TRUE(nan.eval_as_value(row).is_null());
  EXPECT_EQ(fld("o", "m").eval(StageRow{}), 0.0);
}

TEST(GraphRecords, DefaultNamesAndLimits) {
  struct Case {
    R item;
    std::string name;
  };
  // A "*" field is named after its variable alone, while aggregates take a fixed lower-case name
  // whatever their arguments. Several kinds share "count", so default names are not unique.
  std::vector<Case> cases = {
      {R{R::Field{"a", "name"}}, "a.name"},
      {R{R::Field{"a", "*"}}, "a"},
      {R{R::Var{"p"}}, "p"},
      {R{R::CountDistinct{"b", "*"}}, "count"},
      {R{R::Numeric{AggKind::kSum, M{M::Num{1}}}}, "sum"},
      {R{R::CountStar{}}, "count"},
      {R{R::Numeric{AggKind::kAvg, {}}}, "avg"},
      {R{R::Numeric{AggKind::kMin, {}}}, "min"},
      {R{R::Numeric{AggKind::kMax, {}}}, "max"},
      {R{R::PathAvg{"p", "w"}}, "path_avg"},
      {R{R::PathSum{"p", "w"}}, "path_sum"},
      {R{R::PathMin{"p", "w"}}, "path_min"},
      {R{R::PathMax{"p", "w"}}, "path_max"},
      {R{R::PathProduct{"p", "w"}}, "path_product"},
      {R{R::PathFirst{"p", "w"}}, "path_first"},
      {R{R::PathLast{"p", "w"}}, "path_last"},
      {R{R::Case{}}, "case"},
      {R{R::AgeDays{"a", "t"}}, "age_days"},
      {R{R::AgeHours{"a", "t"}}, "age_hours"},
      {R{R::Now{}}, "now"},
      {R{R::JsonArrayLength{"a", "l"}}, "json_array_length"},
      {R{R::Count{"a", "l"}}, "count"},
  };
  // Sized from the variant itself, so adding a return kind without a row in the table fails the
  // loop below.
  std::vector<bool> seen(std::variant_size_v<R::Variant>);
  for (const Case& c : cases) {
    EXPECT_EQ(c.item.default_name(), c.name) << c.item.name();
    seen[c.item.v.index()] = true;
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "item kind " << i;
  EXPECT_EQ(R{R::CountStar{}}.name(), "CountStar");
  EXPECT_EQ((R{R::Numeric{AggKind::kAvg, {}}}.name()), "Avg");
  EXPECT_EQ(kMaxHopDepth, 100000u);
  EXPECT_EQ(hop_depth_exceeds_message(), "graph hop depth exceeds the maximum (100000)");
  EXPECT_EQ(hop_range_invalid_message(3, 2), "graph hop range invalid: min 3 > max 2");
  EXPECT_EQ(anon_hop_var(0), "__anon_hop0");
}

TEST(GraphRecords, OwnedValuesCopiedDeepAndMovedOut) {
  MatchAggStmt s;
  EXPECT_FALSE(s.with_stages.has_value());
  EXPECT_FALSE(s.group_by.has_value());
  EXPECT_FALSE(s.limit.has_value());
  EXPECT_FALSE(s.distinct);
  EXPECT_TRUE(std::holds_alternative<MatchStart::All>(s.start.v));
  s.start.v = MatchStart::Collection{42};
  s.start_var = "a";
  // The hop, the stage and the filters are filled so that the copy has to carry optionals, nested
  // vectors and expression trees, not just scalars.
  s.hops.push_back(HopSpec{"b", std::nullopt, std::nullopt, 77, 1, 1, false});
  s.returns.emplace_back(R{R::Numeric{AggKind::kSum, M{M::Mul{M{M::Field{"a", "price"}}, M{M::Field{"a", "qty"}}}}}}, "sum");
  s.dest_where.push_back(DestWhere{"b", "x", CmpOp::Eq, WhereValue{WhereValue::Lit{1}}});
  WithStage w;
  w.outputs.emplace_back(WithOutExpr{WithOutExpr::Numeric{AggKind::kSum, W{W::Name{"n"}}}}, "total");
  w.dest_where.push_back(DestWhere{"c", "y", CmpOp::Gt, WhereValue{WhereValue::RowRef{"total"}}});
  s.with_stages = std::vector<WithStage>{w};
  s.order_score = std::make_pair(ScoreExpr{ScoreExpr::Field{"s"}}, false);

  MatchAggStmt copy = s;
  EXPECT_EQ(copy, s);
  // Only the copy's expression is replaced. The original must still hold its Mul node afterwards,
  // which would fail if the two statements shared the tree.
  std::get<R::Numeric>(copy.returns[0].first.v).expr = M{M::Num{1}};
  EXPECT_NE(copy, s);
  EXPECT_TRUE(std::holds_alternative<M::Mul>(std::get<R::Numeric>(s.returns[0].first.v).expr.v));

  MultiFromStmt multi;
  multi.sources.push_back(FromSource{FromSource::Match{std::move(copy)}});
  multi.sources.push_back(FromSource{FromSource::Collection{"people", 42}});
  MultiFromStmt multi2 = multi;
  EXPECT_EQ(multi2, multi);
  // An executor may take fields out while it runs.
  std::optional<std::vector<WithStage>> stages = std::move(s.with_stages);
  ASSERT_TRUE(stages.has_value());
  EXPECT_EQ(stages->size(), 1u);
}

TEST(GraphRecords, DeepArithmeticIsCopiedAndFreedWithoutRecursion) {
  M m = M::Num{1};
  W w = W::Num{1};
  // The sum grows through its left operand and the quotient through its right, so both directions
  // of descent are exercised at full depth.
  for (int i = 0; i < 100000; ++i) {
    m = M::Add{std::move(m), M{M::Field{"a", "x"}}};
    w = W::Div{W{W::Name{"n"}}, std::move(w)};
  }
  M mc = m;
  W wc = w;
  EXPECT_EQ(mc, m);
  EXPECT_EQ(wc, w);
  EXPECT_TRUE(m.references_var("a"));
  std::vector<std::pair<std::string, std::string>> fields;
  m.collect_fields(fields);
  EXPECT_EQ(fields.size(), 100000u);
  // Evaluation does not recurse either.
  Value a = json::parse(R"({"x":1})");
  // The innermost literal gives 1 and each of the 100,000 additions adds x = 1.
  EXPECT_EQ(m.eval(Bindings{{"a", &a}}), 100001.0);
  StageRow row;
  // With n = 2 the quotient goes 2 / 1 = 2, then 2 / 2 = 1, and so on, alternating outwards from
  // the innermost literal.
  row["n"] = 2;
  EXPECT_EQ(w.eval(row), 1.0);  // 2 / (2 / (2 / ... 1)) over an even number of levels
}

}  // namespace
}  // namespace morvane::query
