/*
 * Checks the naming scheme by which a query plan carries computed columns as ordinary field names,
 * and the functions that take such names apart. A mark such as `__AGG__` opens the name, `__`
 * separates its parts, and an alias is closed by the byte 1, after which the aliased name follows.
 * The tests are mostly tables of a name and its expected result; the last one resolves names
 * against a JSON payload.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "query/plan/field_names.h"
#include "query/plan/score_expr.h"

namespace morvane::query {
namespace {

using json::Value;
using namespace std::string_literals;

TEST(FieldNames, WritersGiveTheExactForms) {
  std::vector<std::string> keys = {"a", "b"};
  struct Case {
    std::string got, want;
  };
  // The condition has the variable "p", yet the expected name below has an empty "var": the name
  // leaves the variable out.
  PlainCase pc{{{CaseCond{"p", "status", CmpOp::Eq, "active"}, "A"}}, Value()};
  std::vector<Case> cases = {
      {alias_name("n", agg_name("COUNTD", "city")), "__AS__n\x01__AGG__COUNTD__city"},
      {agg_name("COUNT", "*"), "__AGG__COUNT__*"},
      {alias_name("total", agg_name("SUM", "price")), "__AS__total\x01__AGG__SUM__price"},
      {jp_obj_name("meta", keys), "__JP_OBJ__meta__a__b"},
      {jp_text_name("meta", keys), "__JP_TEXT__meta__a__b"},
      {jp_obj_name("meta", {}), "__JP_OBJ__meta"},
      {func_name("UPPER", "nickname"), "__FUNC__UPPER__nickname"},
      {func0_name("NOW"), "__FUNC__NOW__"},
      {func0_name("UUIDV4"), "__FUNC__UUIDV4__"},
      {uuidv5_name("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "x"),
       "__FUNC__UUIDV5__6ba7b810-9dad-11d1-80b4-00c04fd430c8__x"},
      {concat_name("name", "!"), "__FUNC__CONCAT__name__!"},
      {replace_name("name", "a", "b"), "__FUNC__REPLACE__name__a__b"},
      {substring_name("name", 2, 3), "__FUNC__SUBSTRING__name__2_3"},
      {date_trunc_name("day", "ts"), "__FUNC__DATE_TRUNC__day__ts"},
      {centroid_name("geom"), "__ST_Centroid__geom"},
      {as_geojson_name("geom"), "__ST_AsGeoJSON__geom"},
      {case_name(pc), R"(__CASE__{"branches":[[{"var":"","field":"status","op":"Eq","val":"active"},"A"]],"else_val":null})"},
      {bm25_score_name("body"), "_bm25_body_score"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // The CASE text reads back as the CASE with empty variables.
  std::string name = case_name(pc);
  // deserialize takes the JSON alone, so the mark in front is cut off first.
  PlainCase back = PlainCase::deserialize(std::string_view(name).substr(kCasePrefix.size()));
  // Cleared only after the name was made, so that the original can equal the copy read back, which
  // has lost its variable.
  pc.branches[0].first.var.clear();
  EXPECT_EQ(back, pc);
}

// The key is the outermost alias if there is one, else the function in lower case for an aggregate
// (COUNTD also gives "count") or the last part of a JSON path. Without the closing byte 1 there is
// no alias, and such a name is kept as written. `__ST_AsGeoJSON__geom` shortens to "geom", while
// the centroid and `__FUNC__` names stay whole.
TEST(FieldNames, OutputKeys) {
  struct Case {
    std::string name, key;
  };
  std::vector<Case> cases = {
      {"name", "name"},
      {"", ""},
      {"a.b", "a.b"},
      {"__AS__total\x01__AGG__SUM__price", "total"},
      {"__AS__outer\x01__AS__inner\x01x", "outer"},
      {"__AS__\x01x", ""},
      {"__AS__nokey", "__AS__nokey"},  // a plain member that begins so: output as written
      {"__AS__", "__AS__"},
      {"__AGG__COUNTD__city", "count"},
      {"__AGG__CountD__city", "count"},
      {"__AGG__COUNT__*", "count"},
      {"__AGG__SUM__price", "sum"},
      {"__AGG__MAX", "max"},
      {"__AGG__AVG__a__b", "avg"},
      {"__JP_TEXT__meta__color", "color"},
      {"__JP_OBJ__meta__a__b", "b"},
      {"__JP_OBJ__meta", "meta"},
      {"__CASE__not json", "case"},
      {"__ST_AsGeoJSON__geom", "geom"},
      {"__ST_Centroid__geom", "__ST_Centroid__geom"},
      {"__FUNC__UPPER__name", "__FUNC__UPPER__name"},
      {"_bm25_body_score", "_bm25_body_score"},
  };
  for (const Case& c : cases) EXPECT_EQ(field_output_key(c.name), c.key) << c.name;
}

TEST(FieldNames, AggregatesAndAliases) {
  struct Case {
    std::string name;
    std::optional<std::string> inner;
  };
  std::vector<Case> cases = {
      {"__AGG__SUM__price", "__AGG__SUM__price"},
      {"__AS__total\x01__AGG__SUM__price", "__AGG__SUM__price"},
      {"__AS__a\x01__AS__b\x01__AGG__SUM__x", std::nullopt},  // one alias layer only
      {"__AS__a\x01__AGG__", "__AGG__"},
      {"__AS__a\x01__AGG_", std::nullopt},
      {"__AS__a", std::nullopt},
      {"__AS__a\x01price", std::nullopt},
      {"price", std::nullopt},
      {"_AGG__SUM__x", std::nullopt},
  };
  for (const Case& c : cases) {
    // Looks at the name itself or under exactly one alias. Only the mark is tested, so a bare
    // `__AGG__` counts as an aggregate.
    std::optional<std::string_view> got = agg_inner(c.name);
    // Copies the view into a string, so that both sides have the same type for the comparison.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.inner) << c.name;
  }
  struct Split {
    std::string inner, func, arg;
  };
  std::vector<Split> splits = {
      {"__AGG__SUM__price", "SUM", "price"},
      {"__AGG__count__*", "COUNT", "*"},
      {"__AGG__COUNTD__city", "COUNTD", "city"},
      {"__AGG__COUNT", "COUNT", "*"},
      {"__AGG__MIN__a__b", "MIN", "a__b"},
  };
  for (const Split& s : splits) {
    // The function ends at the first `__` after the mark, so `a__b` stays together as the
    // argument. The function is put in upper case, and a missing argument becomes "*".
    AggParts p = split_agg(s.inner);
    EXPECT_EQ(p.func, s.func) << s.inner;
    EXPECT_EQ(p.arg, s.arg) << s.inner;
  }
  struct Peel {
    std::string name, rest;
  };
  std::vector<Peel> peels = {
      {"__AS__a\x01__AS__b\x01x", "x"},
      {"__AS__a", "__AS__a"},
      {"__AS__a\x01__AS__b", "__AS__b"},
      {"plain", "plain"},
      {alias_name("c", case_name(PlainCase{{}, "\x01"})), case_name(PlainCase{{}, "\x01"})},
  };
  // Unlike agg_inner, this strips every alias layer and stops where the closing byte is missing.
  // In the last case the CASE has the byte 1 as its else value, and it must still come out whole.
  for (const Peel& p : peels) EXPECT_EQ(peel_aliases(p.name), p.rest) << p.name;
}

// A name is simple if it holds none of `__`, `->`, `(`, `)` and `*`. A single underscore, dash or
// angle bracket is allowed, so `a>-b` passes while `a->` does not.
TEST(FieldNames, SimpleNames) {
  struct Case {
    std::string name;
    bool simple;
  };
  std::vector<Case> cases = {
      {"name", true},   {"_key", true},          {"", true},          {"a.b", true},          {"a_b", true},
      {"a__b", false},  {"a->b", false},         {"COUNT(*)", false}, {"x*", false},          {"f(", false},
      {")", false},     {"__FUNC__NOW__", false}, {"__AS__n\x01x", false}, {"_bm25_body_score", true},
      // A mark's two bytes must stand together, and may stand at either end.
      {"_", true},      {"a_", true},            {"_a_b_", true},     {"a__", false},         {"__", false},
      {"-", true},      {"a-", true},            {"a-b", true},       {">", true},            {"a>-b", true},
      {"->", false},    {"a->", false},          {"-_>", true},       {"a-_b", true},         {"a(b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_simple_field(c.name), c.simple) << c.name;
}

// The OBJ form returns the value itself and the TEXT form its text as a string: 1 becomes "1",
// while a string such as "red" gains no second pair of quotes. Steps go through object members
// only, so `tags__0` does not index the array. A name without a path mark is looked up as one
// member, which is why "a.b" is not split.
TEST(FieldNames, JsonPathGetOnOnePayload) {
  Value payload = json::parse(
      R"({"meta":{"color":"red","tags":["a","b"],"n":{"x":1},"k__2":5},"price":2.5,"a.b":1,"s":"str","__JP_OBJ__":0})");
  struct Case {
    std::string name;
    std::optional<std::string> json;  // the expected value's JSON text
  };
  std::vector<Case> cases = {
      {"price", "2.5"},
      {"missing", std::nullopt},
      {"a.b", "1"},
      {"__JP_OBJ__meta__color", R"("red")"},
      {"__JP_TEXT__meta__color", R"("red")"},
      {"__JP_TEXT__meta__tags", R"("[\"a\",\"b\"]")"},
      {"__JP_OBJ__meta__tags", R"(["a","b"])"},
      {"__JP_OBJ__meta__tags__0", std::nullopt},
      {"__JP_OBJ__meta__n", R"({"x":1})"},
      {"__JP_TEXT__meta__n", R"("{\"x\":1}")"},
      {"__JP_TEXT__meta__n__x", R"("1")"},
      {"__JP_TEXT__price", R"("2.5")"},
      {"__JP_OBJ__s__x", std::nullopt},
      {"__JP_OBJ__meta__nope", std::nullopt},
      {"__JP_OBJ__meta__k__2", std::nullopt},  // a key holding "__" is two keys
      {"__JP_OBJ_", std::nullopt},
      {"__FUNC__UPPER__s", std::nullopt},  // not a path: a member of that name
  };
  for (const Case& c : cases) {
    // A path that leads nowhere gives an empty optional, which differs from a member that is
    // present with a null value.
    std::optional<Value> got = MemberPath(c.name).get(payload);
    EXPECT_EQ(got ? std::optional<std::string>(json::to_string(*got)) : std::nullopt, c.json) << c.name;
  }
  // A payload that is not an object has no members, so the path is absent and raises no error.
  EXPECT_FALSE(MemberPath("__JP_OBJ__a").get(Value("x")).has_value());
}

}  // namespace
}  // namespace morvane::query
