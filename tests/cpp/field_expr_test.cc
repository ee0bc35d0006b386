/*
 * Checks how encoded field names, such as aliases, CASE, functions and JSON paths, are decoded and
 * then evaluated against a JSON row. ItemField is tried with the forms a returned item may take,
 * CondField with the narrower set a condition may use, both mostly on one shared row. The names
 * come from the same helper functions that write them, with hand-written malformed ones beside
 * them. Later tests follow a decoded field through a step's JSON form and its copies, and check
 * how grouped items are put into a result object.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "query/graph/returns.h"
#include "query/plan/field_names.h"
#include "query/plan/field_expr.h"
#include "query/plan/step.h"
#include "scalar/scalar.h"

namespace morvane::query {
namespace {

using json::Value;
using namespace std::string_literals;

// The row is parsed once and shared, so tests must not rely on changing it. Some members are there
// to mislead the decoder: "__AS__odd" looks like an alias, "my__f" contains the separator and
// "day" is named like a date unit. The time in "ts" has a +02:00 offset, so in UTC it falls on the
// day before, 2024-02-29 at 23:00.
const Value& fixture() {
  static const Value row = json::parse(R"({
    "name": "abcdef", "a": "b", "b": "X", "n": 5, "ts": "2024-03-01T01:00:00+02:00",
    "my__f": "Deep", "meta": {"color": "red", "n": 3}, "tags": ["x"], "x": null,
    "geometry": {"type": "Point", "coordinates": [10, 20]},
    "home": {"type": "LineString", "coordinates": [[0, 0], [2, 4]]},
    "__AS__odd": "plain", "day": "a member named like a unit",
    "ns": "6ba7b811-9dad-11d1-80b4-00c04fd430c8"})");
  return row;
}

// The numbers go through the JSON writer, so the expected text has the same number format and
// compact layout as the evaluated result it is compared with.
std::string point(double lon, double lat) {
  return json::to_string(json::parse(R"({"coordinates":[)" + json::to_string(Value(lon)) + "," +
                                     json::to_string(Value(lat)) + R"(],"type":"Point"})"));
}

TEST(FieldExpr, EveryForm) {
  PlainCase adult{{{CaseCond{"", "n", CmpOp::Gte, Value(18.0)}, Value("adult")}}, Value("minor")};
  // A missing field passes != only, as in WHERE.
  PlainCase missing{{{CaseCond{"", "nope", CmpOp::Eq, Value()}, Value("null")},
                     {CaseCond{"", "nope", CmpOp::Neq, Value()}, Value("missing")}},
                    Value()};
  // With n = 5 the only condition fails, and the null given as the default is the result.
  PlainCase none{{{CaseCond{"", "n", CmpOp::Gt, Value(100)}, Value(1)}}, Value()};
  // Both conditions hold for n = 5, so this shows that the first matching branch is taken.
  PlainCase first{{{CaseCond{"", "n", CmpOp::Gt, Value(1)}, Value(1)}, {CaseCond{"", "n", CmpOp::Gt, Value(2)}, Value(2)}},
                  Value()};
  // Absent and null are different outcomes: absent means the item yields no value at all, while
  // the text "null" means it yields a JSON null.
  struct Case {
    std::string name;
    std::optional<std::string> want;  // compact JSON, or absent
  };
  // Some results need working out. SUBSTRING counts from 1, so start 2 and length 3 of "abcdef"
  // give "bcd". The line from (0, 0) to (2, 4) has its centroid at (1, 2), and a centroid of a
  // text or missing field gives the point of the row's "geometry" member. Function names with
  // missing or unreadable arguments mostly give null, but a bare "__FUNC__NOW" is absent.
  const std::vector<Case> cases = {
      {"name", R"("abcdef")"},
      {"nope", std::nullopt},
      {alias_name("v", "name"), R"("abcdef")"},
      {alias_name("outer", alias_name("inner", "n")), "5"},
      {"__AS__odd", R"("plain")"},
      {agg_name("SUM", "n"), std::nullopt},
      {alias_name("t", agg_name("COUNT", "*")), std::nullopt},
      {case_name(adult), R"("minor")"},
      {case_name(missing), R"("missing")"},
      {case_name(none), "null"},
      {case_name(first), "1"},
      {"__CASE__{", "null"},
      {"__CASE__", "null"},
      {"__JP_TEXT__meta__n", R"("3")"},
      {"__JP_OBJ__meta__n", "3"},
      {"__JP_OBJ__tags__0", std::nullopt},
      {centroid_name("geometry"), point(10, 20)},
      {centroid_name("home"), point(1, 2)},
      {centroid_name("name"), point(10, 20)},
      {centroid_name("nope"), point(10, 20)},
      {as_geojson_name("meta"), R"("{\"color\":\"red\",\"n\":3}")"},
      {as_geojson_name("nope"), std::nullopt},
      {func_name("LOWER", "b"), R"("x")"},
      {func_name("LOWER", "a"), R"("b")"},
      {func_name("UPPER", "nickname"), "null"},
      {func_name("LEN", "x"), "null"},
      {func_name("lower", "b"), R"("x")"},
      {func_name("ROUND", "n"), "null"},
      {func_name("LOWER", "my__f"), R"("deep")"},
      {substring_name("name", 2, 3), R"("bcd")"},
      {substring_name("my__f", 2, 2), R"("ee")"},
      {"__FUNC__SUBSTRING__name__2", "null"},
      {"__FUNC__SUBSTRING__name__x_2", "null"},
      {"__FUNC__SUBSTRING__name__99999999999999999999_2", "null"},
      {"__FUNC__SUBSTRING__name", "null"},
      {replace_name("name", "a", "b__c"), R"("b__cbcdef")"},
      {replace_name("a", "b", "n"), R"("n")"},
      {"__FUNC__REPLACE__name__a", "null"},
      {concat_name("name", "a__b_"), R"("abcdefa__b_")"},
      {concat_name("nope", "b"), R"("b")"},
      {"__FUNC__CONCAT__name", R"("abcdef")"},
      {date_trunc_name("day", "ts"), R"("2024-02-29T00:00:00+00:00")"},
      {date_trunc_name("day", "nope"), "null"},
      {"__FUNC__DATE_TRUNC__day", "null"},
      {uuidv5_name("ns", "k__v"), '"' + scalar::uuid_v5("ns", "k__v") + '"'},
      {uuidv5_name("6ba7b811-9dad-11d1-80b4-00c04fd430c8", "n"),
       '"' + scalar::uuid_v5("6ba7b811-9dad-11d1-80b4-00c04fd430c8", "n") + '"'},
      {"__FUNC__UUIDV5__ns", "null"},
      {func_name("DAY", "ts"), "29"},
      {"__FUNC__NOW", std::nullopt},
      {"__FUNC__", std::nullopt},
      {"", std::nullopt},
  };
  // Results are compared as JSON text, so a number's written form counts as well: "5" and "5.0"
  // would not match.
  for (const Case& c : cases) {
    const auto got = ItemField(c.name).eval(fixture());
    EXPECT_EQ(got ? std::optional<std::string>(json::to_string(*got)) : std::nullopt, c.want) << c.name;
  }
  // The current time differs on each run, so only the type of the result can be checked.
  EXPECT_TRUE(ItemField(func0_name("NOW")).eval(fixture())->is_string());
  // An item that is not an object has no members to read, so functions and plain fields are
  // absent, yet a CASE still falls through to its default.
  EXPECT_FALSE(ItemField(func_name("LOWER", "b")).eval(Value(json::Array{})));
  EXPECT_FALSE(ItemField("name").eval(Value("abc")));
  EXPECT_EQ(ItemField(case_name(adult)).eval(Value(3)), Value("minor"));
}

// Every name the parser writes reads back with its arguments whole: the last
// argument may hold "__" and end in "_".
TEST(FieldExpr, WrittenNamesReadBack) {
  const std::vector<std::string> texts = {"", "_", "a__b", "__", "a_", "x__y__z_", "ü__"};
  for (const std::string& t : texts) {
    Value row = json::parse(R"({"f": "abc", "g": "2024-05-17T10:11:12Z"})");
    // The odd text becomes the end of a real member's name, so a name cut short during decoding
    // would miss "Mixed" and the lowercase check would fail.
    row.as_object().set("w" + t, Value("Mixed"));
    // The result is dereferenced without a check, so each name evaluated here must yield a value,
    // even if that value is null.
    const auto eval = [&](const std::string& name) { return *ItemField(name).eval(row); };
    EXPECT_EQ(eval(concat_name("f", t)), Value("abc" + t)) << t;
    EXPECT_EQ(eval(replace_name("f", "b", t)), Value("a" + t + "c")) << t;
    EXPECT_EQ(eval(uuidv5_name("ns", t)), Value(scalar::uuid_v5("ns", t))) << t;
    EXPECT_EQ(eval(func_name("LOWER", "w" + t)), Value("mixed")) << t;
    // "Mixed" is not a time, so the expected result is null.
    EXPECT_EQ(eval(date_trunc_name("day", "w" + t)), Value()) << t;
    // SUBSTRING's field comes before its bounds; the parser refuses one
    // ending in "_", which would run into them.
    if (!t.ends_with('_')) {
      // Two characters from position 2 of "Mixed" are "ix".
      EXPECT_EQ(eval(substring_name("w" + t, 2, 2)), Value("ix")) << t;
    }
  }
}

// Conditions do not decode aliases or CASE: those names are looked up as ordinary members, which
// this row lacks, so the result is absent. For the same reason "__AS__odd" finds the member of
// exactly that name.
TEST(FieldExpr, ConditionFieldsReadOnlyFunctionsAndPaths) {
  const Value& row = fixture();
  EXPECT_EQ(CondField("__AS__odd").eval(row), Value("plain"));
  EXPECT_EQ(CondField(alias_name("v", "name")).eval(row), std::nullopt);
  EXPECT_EQ(CondField(func_name("YEAR", "ts")).eval(row), Value(uint64_t{2024}));
  EXPECT_EQ(CondField("__JP_TEXT__meta__color").eval(row), Value("red"));
  EXPECT_EQ(CondField("__CASE__{}").eval(row), std::nullopt);
  EXPECT_EQ(CondField(date_trunc_name("day", "ts")).eval(row), Value("2024-02-29T00:00:00+00:00"));
  EXPECT_EQ(CondField("my__f").eval(row), Value("Deep"));
  EXPECT_EQ(CondField("tags").eval(Value("not an object")), std::nullopt);
}

// Returns the step's field if it has one of type CondField, otherwise null. The pointer leads into
// the step, which must outlive it. The two compile-time checks stay nested because the type of
// s.field can be named only for steps that have such a member.
const CondField* cond_field(const Step& step) {
  return std::visit(
      [](const auto& s) -> const CondField* {
        if constexpr (requires { s.field; }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s.field)>, CondField>) return &s.field;
        }
        return nullptr;
      },
      step.v);
}

// A condition's field is decoded when its step is made, whether by the
// parser or by reading the plan's JSON (a logged UPDATE, the plan cache),
// and never again: copies of the plan share the decoded form, and the JSON
// form keeps the encoded name alone.
TEST(FieldExpr, ConditionStepsCarryTheirDecodedField) {
  struct Case {
    std::string text;        // one step's JSON
    bool decoded;            // whether the name needs decoding
    std::optional<Value> on_fixture;
  };
  // The text must be in the exact form the writer produces, since it is compared with the
  // serialized step below. UPPER of a missing field yields a null value, not an absent one, hence
  // Value() in the last case.
  const Case cases[] = {
      {R"({"WhereEq":["name","abcdef"]})", false, Value("abcdef")},
      {R"({"WhereEq":["my__f","Deep"]})", false, Value("Deep")},
      {R"({"WhereGt":["__FUNC__LENGTH__name",3]})", true, Value(uint64_t{6})},
      {R"({"WhereIn":["__JP_OBJ__meta__n",[3]]})", true, Value(uint64_t{3})},
      {R"({"Like":["__JP_TEXT__meta__color","r%",false]})", true, Value("red")},
      {R"({"WhereIsNull":["__FUNC__UPPER__nope",false]})", true, Value()},
  };
  for (const Case& c : cases) {
    const Step step = Step::deserialize(c.text);
    const CondField* field = cond_field(step);
    ASSERT_NE(field, nullptr) << c.text;
    // A null expression marks a name that is read as a plain member; "my__f" stays plain although
    // it contains the separator.
    EXPECT_EQ(field->expr() != nullptr, c.decoded) << c.text;
    EXPECT_EQ(field->eval(fixture()), c.on_fixture) << c.text;
    std::string out;
    ASSERT_TRUE(step.serialize(out));
    EXPECT_EQ(out, c.text);
    const Step copy = step;
    EXPECT_EQ(copy, step);
    const CondField* copied = cond_field(copy);
    // Evaluating the copy would give the same value even after a second decoding, so the decoded
    // members themselves are compared.
    EXPECT_EQ(copied->decoded, field->decoded) << c.text;
  }
}

TEST(FieldExpr, SpreadOrInsert) {
  const Value person = json::parse(R"({"name": "ann", "age": 3})");
  StageRow first;
  first["p"] = person;
  first["s"] = Value("not an object");
  // The two rows are identical, so the count is 2 while the variable and field items still have a
  // single value to show.
  const std::vector<StageRow> group = {first, first};

  // A Var item spreads its object over the members given before it.
  auto row = [] {
    json::ObjectBuilder r;
    r.set("age", Value(99));
    r.set("other", Value(1));
    return r;
  };
  // The builder is taken by value because finishing it uses it up; callers move theirs in and must
  // not use it afterwards.
  auto text = [](json::ObjectBuilder r) { return json::to_string(Value(std::move(r).finish())); };
  json::ObjectBuilder spread = row();
  // The object's age 3 replaces the earlier 99, "other" stays, and the item name "ignored" appears
  // nowhere.
  spread_or_insert(spread, MatchAggReturn{MatchAggReturn::Var{"p"}}, "ignored", group);
  EXPECT_EQ(text(std::move(spread)), R"({"age":3,"name":"ann","other":1})");

  // A variable bound to a text and one that is not bound at all both add nothing, not even a null
  // under the item name.
  for (const char* var : {"s", "unbound"}) {
    json::ObjectBuilder r;
    spread_or_insert(r, MatchAggReturn{MatchAggReturn::Var{var}}, "x", group);
    EXPECT_EQ(text(std::move(r)), "{}") << var;
  }
  json::ObjectBuilder empty;
  // Neither a group without rows nor a row without the variable may add a member or fail.
  spread_or_insert(empty, MatchAggReturn{MatchAggReturn::Var{"p"}}, "x", {});
  spread_or_insert(empty, MatchAggReturn{MatchAggReturn::Var{"p"}}, "x", std::vector<StageRow>{StageRow{}});
  EXPECT_EQ(text(std::move(empty)), "{}");

  // Any other item is stored under its name, replacing a member.
  json::ObjectBuilder items = row();
  // All three items go into one builder in turn: the count of 2 replaces the earlier "other" value
  // of 1, and "who" is added beside the spread members.
  spread_or_insert(items, MatchAggReturn{MatchAggReturn::Var{"p"}}, "ignored", group);
  spread_or_insert(items, MatchAggReturn{MatchAggReturn::CountStar{}}, "other", group);
  spread_or_insert(items, MatchAggReturn{MatchAggReturn::Field{"p", "name"}}, "who", group);
  EXPECT_EQ(text(std::move(items)), R"({"age":3,"name":"ann","other":2,"who":"ann"})");
}

}  // namespace
}  // namespace morvane::query
