/*
 * Checks when a grouped SELECT is answered from btree indexes instead of by folding over the rows,
 * and that both roads return the same rows. Each test builds a small indexed database and asks the
 * chooser for the road of a step list, then plans and collects that list twice, with the index
 * road allowed and with it switched off. The switch is state of the database, so a run sets it
 * before planning and clears it afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/seahash.h"
#include "core/read_view.h"
#include "engine/database.h"
#include "query/plan/roads.h"
#include "query/select/aggregate.h"
#include "query/select/plain_choice.h"

namespace morvane::query {
namespace {

// Collection c: c/0 .. c/5, city among "x", "y" and missing, n = 0..5; all
// three fields indexed.
engine::Database engine() {
  auto db = engine::create_database();
  for (int i = 0; i < 6; ++i) {
    // Even numbers get city y, odd ones x and c/5 none, so GROUP BY city finds y in c/0, c/2, c/4,
    // x in c/1, c/3, and a third group holding c/5.
    std::string doc = "{\"_collection\":\"c\",\"n\":" + std::to_string(i) +
                      (i == 5 ? std::string() : std::string(",\"city\":\"") + (i % 2 ? "x" : "y") + "\"") + "}";
    engine::put(*db, "c/" + std::to_string(i), doc);
  }
  // Both indexes below are on c, so d/0 has the same fields with no index to answer from.
  engine::put(*db, "d/0", R"({"_collection":"d","city":"x","n":1})");
  engine::execute(*db, "CREATE INDEX ON c USING btree (city)");
  engine::execute(*db, "CREATE INDEX ON c USING btree (n)");
  return db;
}

// The rows of `steps` as JSON texts, on the road chosen for them, or with
// the index GROUP BY switched off.
std::vector<std::string> rows_of(engine::Database& db, std::span<const Step> steps, bool index_road) {
  // Has to come before plan_select, whose plan.aggregate carries the chosen road into
  // collect_aggregates.
  engine::set_roads_off(*db, index_road ? 0 : road_bit(Road::kIndexGroupBy));
  std::vector<std::string> out;
  const core::ReadView view(*db);
  const SelectPlan plan = plan_select(view, steps, PlainUse::kRows);
  for (const Hit& h : collect_aggregates(view, steps, *plan.aggregate, plan.body, plan.plain))
    out.push_back(json::to_string(*h.payload));
  // Without this the next choose_aggregate call on the same database would still find the index
  // road off.
  engine::set_roads_off(*db, 0);
  return out;
}

TEST(SelectAggregate, IndexGroupByChosenOnlyWhereTheIndexesAnswer) {
  auto db = engine();
  const uint64_t c = seahash(std::string_view("c"));
  const uint64_t d = seahash(std::string_view("d"));
  const Step sel = Step::Select{{"city", "__AGG__COUNT__*", "__AGG__SUM__n"}};
  const Step group = Step::GroupBy{{"city"}};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool answers;
  };
  // The false cases each break one condition: a single collection as the source, no filter before
  // the group, no skip after it, and an index in that collection on both the group field and the
  // summed field.
  const std::vector<Case> cases = {
      {"plain", {Step::Collection{c}, group, sel}, true},
      {"sort, take, distinct pass",
       {Step::Collection{c}, group, Step::Sort{{{"__AGG__COUNT__*", false}}}, Step::Take{1}, Step::Distinct{}, sel},
       true},
      {"no collection", {group, sel}, false},
      {"all", {Step::All{}, group, sel}, false},
      {"second collection", {Step::Collection{c}, Step::Collection{c}, group, sel}, false},
      {"filter", {Step::Collection{c}, Step::WhereEq{"n", json::Value(1)}, group, sel}, false},
      {"skip", {Step::Collection{c}, group, Step::Skip{1}, sel}, false},
      {"no group index",
       {Step::Collection{c}, Step::GroupBy{{"other"}}, Step::Select{{"other", "__AGG__COUNT__*"}}}, false},
      {"no value index", {Step::Collection{c}, group, Step::Select{{"city", "__AGG__SUM__other"}}}, false},
      {"no index in that collection", {Step::Collection{d}, group, sel}, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(choose_aggregate(*db, k.steps).kind == AggregateRoad::Kind::kIndexGroupBy, k.answers) << k.name;
    // Whichever road is chosen, the rows are those of the general road.
    EXPECT_EQ(rows_of(db, k.steps, true), rows_of(db, k.steps, false)) << k.name;
  }
  // Groups in first-seen order; the group of nodes without a city shows
  // none, as its first node does.
  const auto rows = rows_of(db, cases[0].steps, true);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows[0].find(R"("city":"y")"), std::string::npos);
  EXPECT_NE(rows[1].find(R"("city":"x")"), std::string::npos);
  EXPECT_EQ(rows[2].find("city"), std::string::npos);
  // Take{1} after the sort by count leaves one of the three groups.
  EXPECT_EQ(rows_of(db, cases[1].steps, true).size(), 1u);
}

TEST(SelectAggregate, IndexGroupByDeclinedWhenSomeGroupValueIsUnlisted) {
  auto db = engine();
  const uint64_t c = seahash(std::string_view("c"));
  const std::vector<Step> steps = {Step::Collection{c}, Step::GroupBy{{"city"}},
                                   Step::Select{{"city", "__AGG__COUNT__*"}}};
  EXPECT_EQ(choose_aggregate(*db, steps).kind, AggregateRoad::Kind::kIndexGroupBy);
  // An array has no btree key, so groups read from the city index would miss c/9. The chooser has
  // to go back to the fold.
  engine::put(*db, "c/9", R"({"_collection":"c","city":["x"],"n":9})");
  EXPECT_EQ(choose_aggregate(*db, steps).kind, AggregateRoad::Kind::kFold);
  EXPECT_EQ(rows_of(db, steps, true), rows_of(db, steps, false));
}

}  // namespace
}  // namespace morvane::query
