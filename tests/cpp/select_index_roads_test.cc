/*
 * Checks how the steps of a SELECT are served from indexes: which filter seeds the id list, which
 * sort is read in index order, and how far a limit may be pushed down. The table tests first ask
 * the chooser for a position in the step list, then hand that position and the same list to the
 * function that reads the index. Later tests run whole plans through execute, where the roads have
 * to combine to the right ids. Expected lists are mostly compared in exact order, because ties and
 * list order are part of the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/seahash.h"
#include "core/read_view.h"
#include "engine/database.h"
#include "query/select/execute.h"
#include "query/select/index_steps.h"
#include "query/select/plain_choice.h"
#include "query/select/step_handlers.h"
#include "select_test_util.h"

namespace morvane::query {
namespace {

using namespace testing;

// A collection id is the hash of the bare name, while a node id hashes the whole slug, such as
// "c/3".
uint64_t cid(std::string_view name) { return seahash(name); }

// Collection c: c/0 .. c/9 with x = 0..9 (c/3 holds -0, c/8 an array,
// c/9 no x), tag = "even"/"odd"; collection d: d/0 with x = 1; c/2 -t-> d/0.
engine::Database engine() {
  auto db = engine::create_database();
  for (int i = 0; i < 10; ++i) {
    // The -0.0 of c/3 equals the integer 0 of c/0, so the two tie on x and number 3 is absent from
    // results that ask for x near 3. The array of c/8 has no btree key, so a road that reads only
    // keys does not meet it.
    std::string x = i == 3 ? "-0.0" : i == 8 ? "[8]" : std::to_string(i);
    std::string doc = "{\"_collection\":\"c\",\"tag\":\"" + std::string(i % 2 ? "odd" : "even") + "\"" +
                      (i == 9 ? std::string() : ",\"x\":" + x) + "}";
    engine::put(*db, "c/" + std::to_string(i), doc);
  }
  engine::put(*db, "d/0", R"({"_collection":"d","x":1})");
  // This link leads out of c, so a walk along t ends on a node that the indexes of c do not cover.
  engine::link(*db, "c/2", "d/0", "t");
  engine::execute(*db, "CREATE INDEX ON c USING btree (x)");
  engine::execute(*db, "CREATE INDEX ON c USING btree (tag)");
  return db;
}

// Ids come out in the order the numbers are written, so an expected list also states the order of
// the rows.
Ids c(std::initializer_list<int> ns) {
  Ids out;
  for (int n : ns) out.push_back(id("c/" + std::to_string(n)));
  return out;
}

TEST(SelectIndexRoads, PushDownLimit) {
  struct Case {
    const char* name;
    std::vector<Step> rest;
    std::optional<size_t> limit;
  };
  // Skipped rows must still be read, so skips are added to the take: 5 + 2 + 10 = 17. Select,
  // GroupBy and Having let the search for a Take go on; Distinct, Sort and a filter end it,
  // because the number of rows they need as input is not known from the Take. UINT64_MAX + 2 would
  // wrap round to 1 and cut the result short, so an overflowing sum gives no limit.
  const std::vector<Case> cases = {
      {"end of plan", {}, std::nullopt},
      {"take", {Step::Take{10}}, 10},
      {"skips add", {Step::Skip{5}, Step::Select{{"a"}}, Step::Skip{2}, Step::Take{10}}, 17},
      {"group and having pass", {Step::GroupBy{{"a"}}, Step::Having{{}}, Step::Take{3}}, 3},
      {"distinct stops", {Step::Distinct{}, Step::Take{3}}, std::nullopt},
      {"sort stops", {Step::Sort{{{"a", true}}}, Step::Take{3}}, std::nullopt},
      {"filter stops", {Step::WhereEq{"a", json::Value(1)}, Step::Take{3}}, std::nullopt},
      {"skip alone", {Step::Skip{5}}, std::nullopt},
      {"overflow", {Step::Skip{UINT64_MAX}, Step::Take{2}}, std::nullopt},
  };
  for (const auto& cs : cases) EXPECT_EQ(push_down_limit(cs.rest), cs.limit) << cs.name;
}

TEST(SelectIndexRoads, BtreeSeed) {
  auto db = engine();
  struct Case {
    const char* name;
    std::vector<Step> rest;
    std::optional<Ids> ids;  // none: no seed
    // Positions in `rest` that the seed answers: the seed step itself, then the second bound of
    // its range if one was found. With Gt at 0, Like at 1 and Lte at 2 this is {0, 2}.
    std::vector<size_t> consumed;
  };
  // An empty list and no seed are different answers: a crossed pair such as x >= 10 and x < 5, or
  // a NaN bound, is still served by the index and yields nothing, while nullopt means no step
  // could be served. Two bounds join only on the same field and with no walk between them. For x >
  // 1 and x <= 4 the ids are c/2 and c/4; c/3 is out because its x is -0.
  const std::vector<Case> cases = {
      {"eq", {Step::WhereEq{"tag", json::Value("odd")}}, c({1, 3, 5, 7, 9}), {0}},
      {"eq zero takes both zeros, integers first", {Step::WhereEq{"x", json::Value(0)}}, c({0, 3}), {0}},
      {"eq -0 takes both zeros", {Step::WhereEq{"x", json::Value(-0.0)}}, c({0, 3}), {0}},
      {"eq null leaves out the missing field", {Step::WhereEq{"x", json::Value()}}, Ids{}, {0}},
      {"eq without key", {Step::WhereEq{"x", json::Value(json::Array{json::Value(8)})}}, std::nullopt, {}},
      {"array passes to next",
       {Step::WhereEq{"x", json::Value(json::Array{})}, Step::WhereEq{"tag", json::Value("even")}},
       c({0, 2, 4, 6, 8}),
       {1}},
      {"neq keeps member order", {Step::WhereNeq{"x", json::Value(0)}}, c({1, 2, 4, 5, 6, 7, 8, 9}), {0}},
      {"neq null keeps the missing field", {Step::WhereNeq{"x", json::Value()}}, c({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), {0}},
      {"gt paired with a later lte",
       {Step::WhereGt{"x", 1}, Step::Like{"tag", "e", false}, Step::WhereLte{"x", 4}},
       c({2, 4}),
       {0, 2}},
      {"lt paired with a later gte, in member order", {Step::WhereLt{"x", 6}, Step::WhereGte{"x", 0}}, c({0, 1, 2, 3, 4, 5}),
       {0, 1}},
      {"gte zero from -0", {Step::WhereGte{"x", 0}, Step::WhereLt{"x", 1}}, c({0, 3}), {0, 1}},
      {"gt zero skips -0", {Step::WhereGt{"x", -0.0}, Step::WhereLt{"x", 2}}, c({1}), {0, 1}},
      {"crossed pair", {Step::WhereGte{"x", 10}, Step::WhereLt{"x", 5}}, Ids{}, {0, 1}},
      {"between 7 and 3", {Step::WhereBetween{"x", 7, 3}}, Ids{}, {0}},
      {"between", {Step::WhereBetween{"x", 6, 7}}, c({6, 7}), {0}},
      {"nan bound", {Step::WhereGt{"x", NAN}}, Ids{}, {0}},
      {"unindexed passes", {Step::WhereEq{"y", json::Value(1)}, Step::WhereLt{"x", 1}}, c({0, 3}), {1}},
      {"string bound selects strings only", {Step::WhereGt{"tag", "even"}}, c({1, 3, 5, 7, 9}), {0}},
      {"number bound selects no string", {Step::WhereGt{"tag", 0}}, Ids{}, {0}},
      {"bounds of two kinds", {Step::WhereBetween{"x", 0, "z"}}, Ids{}, {0}},
      {"partner on another field", {Step::WhereGt{"x", 5}, Step::WhereLt{"y", 9}}, c({6, 7}), {0}},
      {"stops at a walk", {Step::Forward{seahash(std::string_view("t"))}, Step::WhereEq{"x", json::Value(1)}},
       std::nullopt, {}},
      {"stops at paging", {Step::Take{2}, Step::WhereEq{"x", json::Value(1)}}, std::nullopt, {}},
      {"stops at a set step", {Step::Union{{}}, Step::WhereEq{"x", json::Value(1)}}, std::nullopt, {}},
      {"partner after a walk is not taken", {Step::WhereGt{"x", 5}, Step::Forward{1}, Step::WhereLt{"x", 7}},
       c({6, 7}), {0}},
  };
  for (const auto& cs : cases) {
    // The seed as the chooser finds it and the run reads it.
    const std::optional<size_t> at = query::btree_seed_step(*db, cid("c"), cs.rest);
    // A fatal check, because cs.ids is dereferenced below whenever a seed was found.
    ASSERT_EQ(at.has_value(), cs.ids.has_value()) << cs.name;
    if (!at) continue;
    std::vector<size_t> consumed = {*at};
    const std::optional<size_t> partner = query::btree_seed_partner(cs.rest, *at);
    if (partner) consumed.push_back(*partner);
    // The partner is passed as a pointer into cs.rest, null when the range has one bound only.
    const Ids ids = query::btree_seed_ids(*db, cid("c"), cs.rest[*at], partner ? &cs.rest[*partner] : nullptr, true);
    EXPECT_EQ(ids, *cs.ids) << cs.name;
    EXPECT_EQ(consumed, cs.consumed) << cs.name;
  }
}

TEST(SelectIndexRoads, OrderedIndexScan) {
  auto db = engine();
  // The flag of a sort key is true for ascending, false for descending.
  const Step desc = Step::Sort{{{"x", false}}};
  const Step asc = Step::Sort{{{"x", true}}};
  const Step odd = Step::WhereEq{"tag", json::Value("odd")};
  struct Case {
    const char* name;
    std::vector<Step> rest;
    // None means the ordered road is not offered; an empty list means it is taken and finds
    // nothing, as with Take{0}.
    std::optional<Ids> ids;
    // Holds the sort's own position plus those of the filters the walk answers. Skip and Take are
    // left out, since the walk uses them only to know when to stop.
    std::vector<size_t> consumed;
  };
  // The walk returns the skipped rows too: Skip{2} and Take{3} stop it after five ids, c/7, c/6,
  // c/5, c/4, c/2, and the paging is still to be applied. A limit of 20 exceeds the keyed members,
  // so c/8 with its array is appended at the end. With a filter the road needs a limit as well:
  // the same WhereIsNull on y is accepted before a Take and declined without one.
  const std::vector<Case> cases = {
      {"page", {desc, Step::Skip{2}, Step::Take{3}}, c({7, 6, 5, 4, 2}), {0}},
      // Keyed members in key order (missing first ascending; both zeros one
      // run in member order), then the array.
      {"ascending whole", {Step::Select{{"x"}}, asc}, c({9, 0, 3, 1, 2, 4, 5, 6, 7, 8}), {1}},
      {"descending whole", {desc}, c({7, 6, 5, 4, 2, 1, 0, 3, 9, 8}), {0}},
      {"limit past the keyed members", {desc, Step::Take{20}}, c({7, 6, 5, 4, 2, 1, 0, 3, 9, 8}), {0}},
      {"take 0", {desc, Step::Take{0}}, Ids{}, {0}},
      {"distinct stops the limit", {desc, Step::Distinct{}, Step::Take{2}}, c({7, 6, 5, 4, 2, 1, 0, 3, 9, 8}), {0}},
      // The bounds on the sorted field set the range walked; -0 ties 0, the
      // two in member order.
      {"range ascending", {Step::WhereGte{"x", 0}, Step::WhereLt{"x", 6}, asc, Step::Take{3}}, c({0, 3, 1}),
       {0, 1, 2}},
      {"range descending", {Step::WhereGte{"x", 0}, Step::WhereLt{"x", 6}, desc, Step::Take{3}}, c({5, 4, 2}),
       {0, 1, 2}},
      {"between", {Step::WhereBetween{"x", 2, 5}, desc, Step::Take{9}}, c({5, 4, 2}), {0, 1}},
      {"empty range", {Step::WhereGt{"x", 6}, Step::WhereLt{"x", 1}, asc, Step::Take{3}}, Ids{}, {0, 1, 2}},
      // Other filters keep the candidates they pass; the array member comes
      // last only when no bound is set.
      {"filter on another field", {Step::WhereNeq{"tag", json::Value("x")}, desc, Step::Take{4}}, std::nullopt, {}},
      {"unindexed filter, limit", {Step::WhereLt{"y", 1}, desc, Step::Take{4}}, Ids{}, {0, 1}},
      {"range and a scanned filter", {Step::WhereGt{"x", 0}, Step::WhereIsNull{"y"}, asc, Step::Take{3}},
       c({1, 2, 4}), {0, 1, 2}},
      {"a filter without a limit", {Step::WhereIsNull{"y"}, desc}, std::nullopt, {}},
      {"seeded by another index", {odd, desc, Step::Take{2}}, std::nullopt, {}},
      {"paging first", {Step::Take{2}, desc}, std::nullopt, {}},
      {"two keys", {Step::Sort{{{"x", true}, {"tag", true}}}}, std::nullopt, {}},
      {"unindexed", {Step::Sort{{{"y", true}}}}, std::nullopt, {}},
      {"no sort", {Step::Take{2}}, std::nullopt, {}},
  };
  for (const auto& cs : cases) {
    // The road as the chooser finds it, walked as the run walks it.
    const std::optional<OrderedRoad> road = ordered_index_road(*db, cid("c"), cs.rest);
    // Stops the test here if the two disagree, as both optionals are dereferenced further down.
    ASSERT_EQ(road.has_value(), cs.ids.has_value()) << cs.name;
    if (!road) continue;
    // The walk asks for a filter's road by position, so this must look into the same list that
    // ordered_index_road was given.
    const auto road_of = [&](size_t k) { return filter_road(*db, cid("c"), cs.rest[k]); };
    EXPECT_EQ(ordered_index_walk(*db, cid("c"), cs.rest, *road, road_of), *cs.ids) << cs.name;
    EXPECT_EQ(road->consumed, cs.consumed) << cs.name;
  }
}

TEST(SelectIndexRoads, FiltersAndSortsThroughPlans) {
  auto db = engine();
  const Step coll = Step::Collection{cid("c")};
  const uint64_t t = seahash(std::string_view("t"));
  struct Case {
    const char* name;
    std::vector<Step> plan;
    Ids expected;
  };
  // Each tag is "even" or "odd", so `tag != "x"` keeps all ten nodes and gives the next step a
  // full list to work on. In the sort after the union, c/1 and d/0 tie at x = 1 and c/0 and c/3
  // tie at zero, so both pairs stay in list order. With two keys the odd tags come first, then x
  // ascending: c/9 without x, c/3 with -0, c/1, c/5.
  const std::vector<Case> cases = {
      {"seeded eq", {coll, Step::WhereEq{"tag", json::Value("odd")}}, c({1, 3, 5, 7, 9})},
      {"filter after seed uses the index", {coll, Step::WhereEq{"tag", json::Value("odd")}, Step::WhereIn{"x", {}}},
       Ids{}},
      {"in with zero", {coll, Step::WhereNeq{"tag", json::Value("x")}, Step::WhereIn{"x", {json::Value(0)}}},
       c({0, 3})},
      {"in with an array is tested on payloads",
       {coll, Step::WhereNeq{"tag", json::Value("x")},
        Step::WhereIn{"x", {json::Value(2), json::Value(json::Array{json::Value(8)})}}},
       c({2, 8})},
      {"range filter keeps list order", {coll, Step::WhereNeq{"tag", json::Value("x")}, Step::WhereLte{"x", 0}},
       c({0, 3})},
      // After a walk into d the index of c drops d/0; without it, it stays.
      {"index road after a walk", {coll, Step::WhereEq{"x", json::Value(2)}, Step::Forward{t},
                                   Step::WhereGt{"x", 0}}, Ids{}},
      {"scan road after a walk", {coll, Step::WhereEq{"x", json::Value(2)}, Step::Forward{t},
                                  Step::WhereGt{"y", 0}}, Ids{}},
      {"scan keeps the walked node", {coll, Step::WhereEq{"x", json::Value(2)}, Step::Forward{t},
                                      Step::WhereNeq{"x", json::Value(5)}}, ids({"d/0"})},
      {"sort index road", {coll, Step::WhereNeq{"tag", json::Value("x")}, Step::Sort{{{"x", false}}}, Step::Take{3}},
       c({7, 6, 5})},
      {"sort index road appends arrays", {coll, Step::WhereEq{"tag", json::Value("even")}, Step::Sort{{{"x", true}}}},
       c({0, 2, 4, 6, 8})},
      // A list reaching outside the collection takes the general road.
      {"sort after a walk", {coll, Step::WhereLt{"x", 3}, Step::Union{{Step::One{id("d/0")}}},
                             Step::Sort{{{"x", false}}}}, Ids{id("c/2"), id("c/1"), id("d/0"), id("c/0"), id("c/3")}},
      {"general road, two keys", {coll, Step::Sort{{{"tag", false}, {"x", true}}}, Step::Take{4}},
       c({9, 3, 1, 5})},
  };
  for (const auto& cs : cases) EXPECT_EQ(execute(*db, cs.plan), cs.expected) << cs.name;
}

TEST(SelectIndexRoads, LikeFillsAnEmptyListOnlyBeforeASource) {
  auto db = engine::create_database();
  engine::put(*db, "w/a", R"({"_collection":"w","name":"abc"})");
  engine::put(*db, "z/b", R"({"_collection":"z","name":"xabc"})");
  // A GIN index serves the field in every collection.
  engine::execute(*db, "CREATE INDEX ON w USING gin (name)");
  // The pattern fits both "abc" and "xabc", so the results below differ only through what stands
  // before the Like.
  const Step like = Step::Like{"name", "%abc", false};
  // With no source in front, the Like itself fills the list, from both collections. Both sides are
  // sorted because the order is not what is tested.
  EXPECT_EQ(sorted(execute(*db, std::vector<Step>{like})), sorted(ids({"w/a", "z/b"})));
  // Here the list is empty because its source found nothing, and the Like may only filter it. If
  // it were filled as above, w/a and z/b would wrongly appear; the Many without ids below checks
  // the same.
  EXPECT_EQ(execute(*db, std::vector<Step>{Step::Collection{cid("none")}, like}), Ids{});
  EXPECT_EQ(execute(*db, std::vector<Step>{Step::Many{{}}, like}), Ids{});
  // The index also lists z/b for this pattern, so the match has to be cut down to the ids the
  // collection gave.
  EXPECT_EQ(execute(*db, std::vector<Step>{Step::Collection{cid("w")}, like}), ids({"w/a"}));
}

}  // namespace
}  // namespace morvane::query
