/*
 * Runs step lists through the SELECT executor over a small link graph, and checks the value rules
 * that filters and sorts rest on: order, comparison, predicates on a payload and reading a field
 * as a time. Most tests are tables of input and expected result. The last one follows rows as they
 * are handed to a sink and stops the handover midway; its sink and its interrupt check share a
 * global flag, which has to be reset between runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "common/json.h"
#include "common/seahash.h"
#include "core/read_view.h"
#include "engine/database.h"
#include "query/plan/value_rules.h"
#include "query/read/epoch.h"
#include "query/select/execute.h"
#include "select_test_util.h"

namespace morvane::query {
namespace {

using namespace testing;

// a -t-> b -t-> c -t-> d -t-> e, b -u-> c, x -t-> y -t-> x, a -t-> ghost.
std::shared_ptr<CoreDB> graph() {
  auto db = engine::create_database();
  // Payloads are empty, so results depend on the links alone and a filter on a field such as n
  // finds it missing.
  for (auto s : {"a", "b", "c", "d", "e", "x", "y"}) engine::put(*db, s, "{}");
  // The links t and u both lead from b to c, so an untyped walk meets c twice and must list it
  // once. The pair x and y forms a cycle, which a walk has to leave by itself.
  for (auto [f, t, ty] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"a", "b", "t"}, {"b", "c", "t"}, {"c", "d", "t"}, {"d", "e", "t"}, {"b", "c", "u"},
           {"x", "y", "t"}, {"y", "x", "t"}})
    engine::link(*db, f, t, ty);
  return db;
}

TEST(SelectRun, WalksAndSetOperations) {
  auto db = graph();
  const uint64_t t = seahash(std::string_view("t"));
  // No node of this name is put, so the id stands for one that does not exist.
  const uint64_t ghost = id("ghost");
  struct Case {
    const char* name;
    std::vector<Step> plan;
    Ids expected;
    // When set, both lists are sorted before the comparison. Repeats survive sorting, so a wrong
    // number of ids still fails.
    bool any_order;
  };
  // Repeats follow a rule for each step: Many keeps them, Hops{0} drops them, and Intersect keeps
  // those of the left list. Union leaves out right-hand ids already on the left but not repeats
  // within the right: {a, b} with {b, c, c} gives a, b, c, c. HopsTyped takes nodes between its
  // least and greatest distance, so 2..3 from a gives c and d, and in the cycle the start x comes
  // back at distance 2. Its 0..0 gives nothing, unlike Hops{0}, which returns the start.
  const std::vector<Case> cases = {
      {"empty plan", {}, {}, false},
      {"filter first", {Step::WhereEq{"n", json::Value(1)}}, {}, false},
      {"One missing", {Step::One{ghost}}, {}, false},
      {"Many keeps repeats", {Step::Many{{id("a"), id("a"), ghost, id("b")}}}, ids({"a", "a", "b"}), false},
      {"Forward once", {Step::Many{{id("a"), id("c")}}, Step::Forward{t}}, ids({"b", "d"}), true},
      {"Forward joins", {Step::Many{{id("a"), id("b")}}, Step::Forward{t}}, ids({"b", "c"}), true},
      {"Forward type 0", {Step::One{id("a")}, Step::Forward{0}}, {}, false},
      {"Backward", {Step::One{id("c")}, Step::Backward{t}}, ids({"b"}), false},
      {"Hops 2", {Step::One{id("a")}, Step::Hops{2}}, ids({"a", "b", "c"}), true},
      {"Hops 0", {Step::Many{{id("a"), id("a")}}, Step::Hops{0}}, ids({"a"}), false},
      {"HopsTyped 2..3", {Step::One{id("a")}, Step::HopsTyped{t, 2, 3}}, ids({"c", "d"}), false},
      {"HopsTyped cycle", {Step::One{id("x")}, Step::HopsTyped{t, 1, 2}}, ids({"y", "x"}), false},
      {"HopsTyped 0", {Step::One{id("a")}, Step::HopsTyped{t, 0, 0}}, {}, false},
      {"HopsTyped min > max", {Step::One{id("a")}, Step::HopsTyped{t, 3, 2}}, {}, false},
      {"Leaves", {Step::Many{{id("a"), id("e"), ghost}}, Step::Leaves{}}, ids({"e"}), false},
      {"Roots", {Step::Many{{id("a"), id("b"), id("x")}}, Step::Roots{}}, ids({"a"}), false},
      {"Union", {Step::Many{{id("a"), id("b")}}, Step::Union{{Step::Many{{id("b"), id("c"), id("c")}}}}},
       ids({"a", "b", "c", "c"}), false},
      {"Intersect empty", {Step::Many{{id("a")}}, Step::Intersect{{}}}, {}, false},
      {"Intersect", {Step::Many{{id("a"), id("b"), id("a")}}, Step::Intersect{{Step::One{id("a")}}}},
       ids({"a", "a"}), false},
      {"Subtract empty", {Step::Many{{id("a"), id("b")}}, Step::Subtract{{}}}, ids({"a", "b"}), false},
      {"Subtract", {Step::Many{{id("a"), id("b")}}, Step::Subtract{{Step::One{id("a")}}}}, ids({"b"}), false},
      {"row steps pass", {Step::Many{{id("b"), id("a")}}, Step::Distinct{}, Step::Select{{"n"}}}, ids({"b", "a"}),
       false},
      {"Skip Take", {Step::Many{{id("a"), id("b"), id("c"), id("d")}}, Step::Skip{1}, Step::Take{2}},
       ids({"b", "c"}), false},
  };
  for (const auto& c : cases) {
    Ids got = execute(*db, c.plan);
    if (c.any_order) {
      EXPECT_EQ(sorted(got), sorted(c.expected)) << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(SelectRun, ValueOrder) {
  using V = json::Value;
  const V n5(5), s_a("a"), null;
  struct Case {
    // None is a missing field, which ranks below a field that holds null.
    std::optional<V> a, b;
    int expected;
  };
  // The kinds tested rank missing, null, number, string. Strings compare by bytes: "10" is below
  // "2", "B" below "a", and the two-byte character starting with 0xc3 is above "z". A double
  // cannot hold 2^53 + 1, so comparing as floats would round it to 2^53 and report a tie. Two
  // arrays tie whatever they contain, which leaves them in list order under a stable sort.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0}, {std::nullopt, null, -1}, {null, std::nullopt, 1}, {null, n5, -1},
      {n5, s_a, -1},  {V(false), V(true), -1}, {V(2), V(10), -1}, {V("10"), V("2"), -1},
      {V("ab"), V("abc"), -1}, {V("B"), V("a"), -1}, {V("\xc3\xa9"), V("z"), 1}, {V(1), V(1.0), 0},
      // Numbers by exact value: 2^53 + 1 is above 2^53, even as a float.
      {V(uint64_t{(1ull << 53) + 1}), V(uint64_t{1ull << 53}), 1},
      {V(uint64_t{(1ull << 53) + 1}), V(9007199254740992.0), 1}, {V(-0.0), V(0), 0}, {V(-1), V(0.5), -1},
      {V(json::Array{V(1)}), V(json::Array{V(2)}), 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // A missing field goes in as a null pointer, a JSON null as a pointer to a null value; the two
    // must not be merged.
    EXPECT_EQ(plain_order(c.a ? &*c.a : nullptr, c.b ? &*c.b : nullptr, true), c.expected) << i;
  }
}

TEST(SelectRun, Comparisons) {
  using V = json::Value;
  struct Case {
    std::optional<V> l;  // none: the field is missing
    CmpOp op;
    V r;
    bool expected;
  };
  // Comparisons are narrower than the sort order. A sort must place any pair, but Gt, Lte and the
  // like hold only within numbers or within strings here: true > false and null <= null are both
  // false. A missing field fails Eq and the ordered tests and passes Neq, even against null,
  // whereas a stored null equals null. ILike does not turn the number 5 into text.
  const std::vector<Case> cases = {
      {std::nullopt, CmpOp::Eq, V(nullptr), false},
      {std::nullopt, CmpOp::Neq, V(nullptr), true},
      {std::nullopt, CmpOp::Neq, V(1), true},
      {std::nullopt, CmpOp::Lte, V(1), false},
      {V(1), CmpOp::Neq, V("a"), true},
      {V(1), CmpOp::Eq, V(1.0), true},
      {V(json::Array{V(1), V(2)}), CmpOp::Eq, V(json::Array{V(1), V(2)}), true},
      {V(json::Array{V(1)}), CmpOp::Eq, V(json::Array{V(1.0)}), true},
      {V(uint64_t{(1ull << 53) + 1}), CmpOp::Eq, V(9007199254740992.0), false},
      {V(uint64_t{(1ull << 53) + 1}), CmpOp::Gt, V(9007199254740992.0), true},
      {V(nullptr), CmpOp::Eq, V(nullptr), true},
      {V(nullptr), CmpOp::Neq, V(0), true},
      {V(nullptr), CmpOp::Lte, V(nullptr), false},
      {V(true), CmpOp::Gt, V(false), false},
      {V("5"), CmpOp::Gt, V(3), false},
      {V("b"), CmpOp::Gt, V("a"), true},
      {V("a"), CmpOp::Gte, V("a"), true},
      {V("a"), CmpOp::Lt, V("ab"), true},
      {V(2), CmpOp::Lte, V(2.0), true},
      {V(5), CmpOp::ILike, V("5"), false},
      {V("ABC"), CmpOp::ILike, V("a%"), true},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(plain_holds(cases[i].l ? &*cases[i].l : nullptr, cases[i].op, cases[i].r), cases[i].expected) << i;
}

TEST(SelectRun, PayloadPredicates) {
  // x is stored as 1.0, so the cases that look for the integer 1 show that numbers match by value.
  const json::Value row = json::parse(R"({"x": 1.0, "s": "abc", "t": [1], "m": {"k": 3}})");
  struct Case {
    Step step;
    bool expected;
  };
  // WhereNot is a plain negation: Eq on a missing field is false, so its negation is true. WhereOr
  // without alternatives is false, while one alternative with no steps is true, as nothing in it
  // can fail. The second flag of WhereIsNull turns the test round. For the stored number 3, the
  // __JP_TEXT__ path yields the string "3" and the __JP_OBJ__ path the number.
  const std::vector<Case> cases = {
      {Step::WhereEq{"x", json::Value(1)}, true},
      {Step::WhereNeq{"missing", json::Value(1)}, true},
      {Step::WhereNot{Step(Step::WhereEq{"missing", json::Value(1)})}, true},
      {Step::WhereNot{Step(Step::WhereNot{Step(Step::WhereEq{"x", json::Value(1)})})}, true},
      {Step::ArrayContains{"t", {json::Value(1.0)}}, true},  // elements compare by value
      {Step::ArrayContains{"t", {json::Value(2)}}, false},
      {Step::WhereGt{"s", "abb"}, true},
      {Step::WhereGt{"s", 0}, false},  // a string is never above a number
      {Step::WhereBetween{"s", "a", "b"}, true},
      {Step::WhereBetween{"x", 0, "z"}, false},
      {Step::ArrayContains{"t", {}}, true},
      {Step::WhereIn{"x", {json::Value(1)}}, true},
      {Step::WhereBetween{"x", 1, 3}, true},
      {Step::WhereBetween{"x", 2, 3}, false},
      {Step::Like{"s", "A%", true}, true},
      {Step::Like{"x", "1", false}, false},
      {Step::WhereIsNull{"missing", false}, true},
      {Step::WhereIsNull{"missing", true}, false},
      {Step::WhereOr{{}}, false},
      {Step::WhereOr{{{}}}, true},
      {Step::WhereEq{"__JP_TEXT__m__k", json::Value("3")}, true},
      {Step::WhereEq{"__JP_OBJ__m__k", json::Value(3)}, true},
      {Step::WhereIsNull{"__JP_OBJ__t__0", false}, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(eval_step_on_payload(cases[i].step, row), cases[i].expected) << i;
}

TEST(SelectRun, FieldAsEpoch) {
  using V = json::Value;
  const int64_t day = 1705276800;  // 2024-01-15
  struct Case {
    V v;
    std::optional<int64_t> expected;
  };
  // A time without a zone is read as UTC. 10:00 at +02:00 is 08:00 UTC, hence day + 8 * 3600.
  // Fractions are cut toward zero, so .75 seconds vanish and -1.9 becomes -1. February 2024 has 29
  // days, so its day 30 rolls over to 1 March. 1e300 and 2^63 do not fit int64_t and are held at
  // INT64_MAX; a plain cast of such a double would be undefined.
  const std::vector<Case> cases = {
      {V("2024-01-15"), day},
      {V("2024-01-15T10:00:00+02:00"), day + 8 * 3600},
      {V("2024-01-15T10:00:00.75Z"), day + 10 * 3600},
      {V("2024-01-15T10:00:00"), day + 10 * 3600},
      {V("2024-01-15T10:00"), day + 10 * 3600},
      {V("2024-01-15 10:00:05"), day + 10 * 3600 + 5},
      {V("2024-02-30"), 1709251200},  // 2024-03-01
      {V("15/01/2024"), std::nullopt},
      {V(true), std::nullopt},
      {V(1.9), 1},
      {V(-1.9), -1},
      {V(1e300), INT64_MAX},
      {V(-7), -7},
      {V(uint64_t{1} << 63), INT64_MAX},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(field_as_epoch(cases[i].v), cases[i].expected) << i;
}

TEST(SelectRun, CollectHashesAndPrecomputedRows) {
  auto db = graph();
  // The second row has no slug and id 0, like a computed row that belongs to no node.
  std::vector<Hit> rows = {Hit{"a", json::Value(1), id("a")}, Hit{"", json::Value(2), 0}};
  // Rows given in advance win over the steps: running All here would return the seven nodes of the
  // graph.
  EXPECT_EQ((Set{{Step::All{}}, rows, db.get()}.collect_hashes()), (Ids{id("a"), 0}));
  const auto back = Set{{Step::All{}}, rows, db.get()}.collect();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].payload, json::Value(2));
  // With no rows given the steps do run, and Select leaves the ids and their order alone.
  EXPECT_EQ((Set{{Step::Many{{id("b"), id("a")}}, Step::Select{{"n"}}}, std::nullopt, db.get()}.collect_hashes()),
            ids({"b", "a"}));
}

TEST(SelectRun, StableSortOverMixedKindsFinishes) {
  std::vector<json::Value> vals;
  for (int i = 0; i < 2000; ++i) {
    switch (i % 5) {
      case 0: vals.emplace_back(i); break;
      case 1: vals.emplace_back(std::to_string(i)); break;
      case 2: vals.emplace_back(nullptr); break;
      case 3: vals.emplace_back(i % 2 == 0); break;
      default: vals.emplace_back(json::Array{json::Value(i)});
    }
  }
  // std::stable_sort requires a strict weak ordering. The mix of numbers, strings, nulls, booleans
  // and arrays would expose a comparison that contradicts itself across kinds.
  std::stable_sort(vals.begin(), vals.end(),
                   [](const json::Value& a, const json::Value& b) { return plain_order(&a, &b, true) < 0; });
  // Sorting cannot change the size, so the real check is that this line is reached.
  EXPECT_EQ(vals.size(), 2000u);
}

// Rows handed to a sink one at a time poll for a stop as they go: a stop
// that comes once the rows are made ends the handover.
bool g_stop_handover = false;
TEST(SelectRun, HandingRowsToASinkStops) {
  auto db = engine::create_database();
  // Three times 4096, so that a stop at the 4096th row falls well before the end.
  constexpr size_t kRows = 3 * 4096;
  for (size_t i = 0; i < kRows; ++i)
    engine::put(*db, "t/" + std::to_string(i), R"({"_collection":"t","n":)" + std::to_string(i) + "}");
  struct Sink final : RowSink {
    size_t rows = 0;
    void expect(size_t) override {}
    // The flag goes up at the eleventh row, long after the result rows were made, so only a poll
    // during the handover can notice it. Both row forms count, whichever the sink is given.
    void text_row(std::string_view, std::string_view, bool) override { g_stop_handover = ++rows > 10; }
    void row(Hit&&) override { g_stop_handover = ++rows > 10; }
  };
  // The unary plus turns the lambda into a plain function pointer. That allows no captures, which
  // is why the flag is a global.
  set_interrupt_check(+[] { return g_stop_handover; });
  InterruptScope allow(true);
  // Each n is unique, so there are as many groups as nodes, 12288.
  const std::string sql = "SELECT n, COUNT(*) AS c FROM t GROUP BY n";
  Sink whole;
  g_stop_handover = false;
  {
    // With interrupts denied the raised flag has no effect and all rows arrive. The scope ends
    // before the second run, which needs them allowed again.
    InterruptScope deny(false);
    engine::query(*db, sql).collect_into(whole);
  }
  EXPECT_EQ(whole.rows, kRows);
  Sink stopped;
  // The first run left the flag up; without this reset the query could stop before handing over a
  // single row.
  g_stop_handover = false;
  EXPECT_THROW(engine::query(*db, sql).collect_into(stopped), Interrupted);
  // The poll that sees the flag comes before the 4096th row is handed over, so the sink has
  // counted 4095.
  EXPECT_EQ(stopped.rows, 4096u - 1);
  // The flag is still up here, so a check left in place could interrupt later tests in the same
  // process.
  set_interrupt_check(nullptr);
}

}  // namespace
}  // namespace morvane::query
