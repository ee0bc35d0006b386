#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/seahash.h"
#include "core/read_view.h"
#include "engine/database.h"
#include "query/select/aggregate.h"

namespace morvane::query {
namespace {

json::Value parse(const char* text) { return json::parse(text); }

TEST(SelectAggregate, AccumulatorTable) {
  const std::vector<const char*> rows = {
      R"({"v":1})", R"({"v":2.5})", R"({"v":"3"})", R"({"v":null})", R"({})", R"({"v":[1]})",
      R"({"v":1.0})", R"({"v":true})", R"(7)",
  };
  struct Case {
    const char* func;
    const char* field;
    const char* expected;  // compact JSON of finalize()
  };
  const std::vector<Case> cases = {
      {"count", "*", "9"},          // every row, whatever it holds
      {"COUNT", "v", "6"},          // values other than null, of any kind
      {"SUM", "v", "4.5"},
      {"AVG", "v", "1.5"},
      {"MIN", "v", "1"},            // 1 and 1.0 tie: the integer shows
      {"MAX", "v", "2.5"},
      {"COUNTD", "v", "5"},  // 1 (= 1.0), 2.5, "3", [1], true; null skipped
      {"SUM", "none", "0.0"},
      {"AVG", "none", "null"},
      {"MIN", "none", "null"},
      {"MAX", "none", "null"},
      {"COUNT", "none", "0"},
      {"COUNTD", "none", "0"},
      {"MEDIAN", "v", "null"},
  };
  for (const Case& c : cases) {
    AggAccum a = AggAccum::create(c.func, c.field);
    for (const char* r : rows) a.push(parse(r));
    const json::Value first = a.finalize();
    EXPECT_EQ(json::to_string(first), c.expected) << c.func << "(" << c.field << ")";
    EXPECT_EQ(json::to_string(a.finalize()), c.expected) << "finalize leaves the accumulator alone";
  }
}

TEST(SelectAggregate, CountsAreIntegersAndNonFiniteIsNull) {
  AggAccum c = AggAccum::create("COUNT", "*");
  EXPECT_TRUE(c.finalize().is_u64());
  AggAccum s = AggAccum::create("SUM", "v");
  s.push(parse(R"({"v":6})"));
  EXPECT_EQ(json::to_string(s.finalize()), "6.0");
  s.push_number(NumBits::of_double(std::numeric_limits<double>::max()));
  s.push_number(NumBits::of_double(std::numeric_limits<double>::max()));
  EXPECT_TRUE(s.finalize().is_null());
  AggAccum m = AggAccum::create("MAX", "v");
  m.push_number(NumBits::of_double(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(m.finalize().is_null());
  AggAccum big = AggAccum::create("SUM", "v");
  big.push(parse(R"({"v":18446744073709551615})"));
  EXPECT_EQ(big.finalize().number(), 18446744073709551616.0);
}

// Collection c: c/0 .. c/5, city among "x", "y" and missing, n = 0..5; all
// three fields indexed.
engine::Database engine() {
  auto db = engine::create_database();
  for (int i = 0; i < 6; ++i) {
    std::string doc = "{\"_collection\":\"c\",\"n\":" + std::to_string(i) +
                      (i == 5 ? std::string() : std::string(",\"city\":\"") + (i % 2 ? "x" : "y") + "\"") + "}";
    engine::put(*db, "c/" + std::to_string(i), doc);
  }
  engine::put(*db, "d/0", R"({"_collection":"d","city":"x","n":1})");
  engine::execute(*db, "CREATE INDEX ON c USING btree (city)");
  engine::execute(*db, "CREATE INDEX ON c USING btree (n)");
  return db;
}

TEST(SelectAggregate, IndexOnlyGroupByDeclines) {
  auto db = engine();
  const uint64_t c = seahash(std::string_view("c"));
  const uint64_t d = seahash(std::string_view("d"));
  const std::vector<ItemField> select = {"city", "__AGG__COUNT__*", "__AGG__SUM__n"};
  const std::vector<AggField> aggs = {{"COUNT", "*", "count"}, {"SUM", "n", "sum"}};
  const Step group = Step::GroupBy{{"city"}};
  const Step sel = Step::Select{select};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* field;
    std::vector<AggField> aggs;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"plain", {Step::Collection{c}, group, sel}, "city", aggs, true},
      {"sort, take, distinct pass",
       {Step::Collection{c}, group, Step::Sort{{{"count", false}}}, Step::Take{1}, Step::Distinct{}, sel},
       "city", aggs, true},
      {"no collection", {group, sel}, "city", aggs, false},
      {"all", {Step::All{}, group, sel}, "city", aggs, false},
      {"second collection", {Step::Collection{c}, Step::Collection{c}, group, sel}, "city", aggs, false},
      {"filter", {Step::Collection{c}, Step::WhereEq{"n", json::Value(1)}, group, sel}, "city", aggs, false},
      {"skip", {Step::Collection{c}, group, Step::Skip{1}, sel}, "city", aggs, false},
      {"having", {Step::Collection{c}, group, Step::Having{{}}, sel}, "city", aggs, false},
      {"sort by expression", {Step::Collection{c}, group, Step::SortByExpr{}, sel}, "city", aggs, false},
      {"no group index", {Step::Collection{c}, group, sel}, "other", aggs, false},
      {"no value index", {Step::Collection{c}, group, sel}, "city", {{"SUM", "other", "sum"}}, false},
      {"no index in that collection", {Step::Collection{d}, group, sel}, "city", aggs, false},
  };
  for (const Case& k : cases) {
    auto rows = try_index_only_group_by(*db, k.steps, k.field, select, k.aggs);
    EXPECT_EQ(rows.has_value(), k.answers) << k.name;
  }
  auto rows = try_index_only_group_by(*db, cases[0].steps, "city", select, aggs);
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const Hit& h : *rows) got.push_back(json::to_string(*h.payload));
  // Groups in first-seen order; the group of nodes without a city shows
  // none, as its first node does.
  EXPECT_EQ(got, (std::vector<std::string>{R"({"city":"y","count":3,"sum":6.0})",
                                           R"({"city":"x","count":2,"sum":4.0})",
                                           R"({"count":1,"sum":5.0})"}));
  auto top = try_index_only_group_by(*db, cases[1].steps, "city", select, aggs);
  ASSERT_TRUE(top && top->size() == 1);
  EXPECT_EQ(json::to_string(*top->front().payload), R"({"city":"y","count":3,"sum":6.0})");
}

TEST(SelectAggregate, IndexOnlyDeclinesWhenSomeGroupValueIsUnlisted) {
  auto db = engine();
  engine::put(*db, "c/9", R"({"_collection":"c","city":["x"],"n":9})");
  const uint64_t c = seahash(std::string_view("c"));
  const std::vector<ItemField> select = {"city", "__AGG__COUNT__*"};
  const std::vector<AggField> aggs = {{"COUNT", "*", "count"}};
  const std::vector<Step> steps = {Step::Collection{c}, Step::GroupBy{{"city"}}, Step::Select{select}};
  EXPECT_FALSE(try_index_only_group_by(*db, steps, "city", select, aggs));
}

}  // namespace
}  // namespace morvane::query
