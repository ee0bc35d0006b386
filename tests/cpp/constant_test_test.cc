#include "query/select/constant_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "query/select/step_handlers.h"

namespace morvane::query {
namespace {

using S = Step;

// The quick test, where it answers, answers as the general test of the
// member decoded from the whole record.
TEST(ConstantTest, AnswersAsTheGeneralTest) {
  const std::vector<std::string> records = {
      R"({"n":5})", R"({"n":-3})", R"({"n":5.5})", R"({"n":0})", R"({"n":-0.0})", R"({"n":0.1})",
      R"({"n":1e300})", R"({"n":18446744073709551615})", R"({"n":-9223372036854775808})",
      R"({"n":9007199254740993})", R"({"n":57.384729384729385})", R"({"n":"abc"})", R"({"n":"ab"})",
      R"({"n":""})", R"({"n":"\u00e9"})", "{\"n\":\"\xc3\xa9\"}", R"({"n":"a\"b"})", R"({"n":null})",
      R"({"n":true})", R"({"n":[1]})", R"({"n":{"x":1}})", R"({"m":1})", R"({"m":"\\","k":1})",
      R"({"a":{"n":1},"b":2})", R"({ "n" : 7 , "name":"x"})", R"({"name":"n","nn":1,"n":2})",
      R"({"\u006e":4})"};
  const std::vector<Step> steps = {
      S{S::WhereEq{"n", 5}},       S{S::WhereEq{"n", 5.0}},    S{S::WhereEq{"n", "ab"}},
      S{S::WhereEq{"n", -0.0}},    S{S::WhereNeq{"n", 5}},     S{S::WhereNeq{"n", "abc"}},
      S{S::WhereLt{"n", 5}},       S{S::WhereLt{"n", 0.1}},    S{S::WhereLt{"n", "abc"}},
      S{S::WhereGt{"n", -3}},      S{S::WhereGt{"n", ""}},     S{S::WhereGt{"n", 9007199254740992.0}},
      S{S::WhereLte{"n", 0}},      S{S::WhereLte{"n", "ab"}},  S{S::WhereGte{"n", 18446744073709551615ULL}},
      S{S::WhereGte{"n", 57.384729384729385}},                 S{S::WhereBetween{"n", 5, 10}},
      S{S::WhereBetween{"n", "a", "b"}},                       S{S::WhereBetween{"n", 1, "z"}},
      S{S::WhereEq{"n", nullptr}}, S{S::WhereIn{"n", {5, 6}}}};
  int answered = 0;
  for (const Step& step : steps) {
    const std::optional<ConstantTest> quick = ConstantTest::compile(step);
    for (const std::string& record : records) {
      const json::Value whole = json::parse(record);
      const bool want = test_field_value(step, whole.get("n"));
      if (!quick) continue;
      if (const std::optional<bool> got = quick->test(record)) {
        ++answered;
        EXPECT_EQ(*got, want) << step.name() << " on " << record;
      }
    }
  }
  EXPECT_GT(answered, 0);
}

// What the quick test covers, and what it leaves to the general road.
TEST(ConstantTest, CoversPlainMembersAgainstNumbersAndStrings) {
  struct Case {
    Step step;
    std::string record;
    bool answers;
  };
  const std::vector<Case> cases = {
      {S{S::WhereLt{"n", 100}}, R"({"_key":"k1","n":7})", true},
      {S{S::WhereEq{"city", "Lyon"}}, R"({"city":"Lyon","n":7})", true},
      {S{S::WhereLt{"n", 100}}, R"({"m":7})", true},                  // missing: surely absent
      {S{S::WhereLt{"n", 100}}, R"({"m":"\\"})", false},              // a key may be written with escapes
      {S{S::WhereLt{"n", 100}}, R"({"n":null})", false},              // not a number or a string
      {S{S::WhereEq{"city", "x"}}, R"({"city":"L\u00e9"})", false},   // an escape in the value
      {S{S::WhereLt{"n", 100}}, std::string("\x01", 1) + "binary", false},  // not a JSON text
      {S{S::WhereEq{"n", nullptr}}, R"({"n":7})", false},             // a constant of another kind
      {S{S::WhereLt{"a->b", 1}}, R"({"a":{"b":7}})", false},          // a path, not a member
  };
  for (const Case& c : cases) {
    const std::optional<ConstantTest> quick = ConstantTest::compile(c.step);
    EXPECT_EQ(quick && quick->test(c.record).has_value(), c.answers) << c.step.name() << " on " << c.record;
  }
}

}  // namespace
}  // namespace morvane::query
