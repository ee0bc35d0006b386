#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "query/graph/product.h"

namespace morvane::query {
namespace {

StageRow row(std::initializer_list<std::pair<std::string, json::Value>> kv) {
  StageRow r;
  for (const auto& [k, v] : kv) r.insert_or_assign(k, v);
  return r;
}

std::string text(const std::vector<StageRow>& rows) {
  std::string out;
  for (const StageRow& r : rows) {
    json::Object o;
    for (const auto& [k, v] : r) o.set(k, v);
    json::write(out, json::Value(std::move(o)));
    out += ";";
  }
  return out;
}

TEST(CartesianProduct, NestedLoopOrderAndLaterSourceWins) {
  const std::vector<StageRow> one_empty{StageRow{}};
  struct Case {
    const char* name;
    std::vector<StageRow> start;
    std::vector<std::vector<StageRow>> sources;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no source: the start list", one_empty, {}, "{};"},
      {"no source, two start rows", {row({{"s", 1}}), row({{"s", 2}})}, {}, R"({"s":1};{"s":2};)"},
      {"2 x 3, first source slowest",
       one_empty,
       {{row({{"a", 1}}), row({{"a", 2}})}, {row({{"b", "x"}}), row({{"b", "y"}}), row({{"b", "z"}})}},
       R"({"a":1,"b":"x"};{"a":1,"b":"y"};{"a":1,"b":"z"};{"a":2,"b":"x"};{"a":2,"b":"y"};{"a":2,"b":"z"};)"},
      {"an empty source empties everything", one_empty, {{row({{"a", 1}})}, {}, {row({{"c", 1}})}}, ""},
      {"the later source wins a shared name",
       one_empty,
       {{row({{"v", 1}, {"a", 0}}), row({{"v", 2}})}, {row({{"v", "later"}})}},
       R"({"a":0,"v":"later"};{"v":"later"};)"},
      {"start rows vary slowest", {row({{"s", 1}}), row({{"s", 2}})}, {{row({{"a", 1}}), row({{"s", 9}})}},
       R"({"a":1,"s":1};{"s":9};{"a":1,"s":2};{"s":9};)"},
      {"an empty start list", {}, {{row({{"a", 1}})}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text(cartesian_product(c.start, c.sources)), c.expected) << c.name;
}

TEST(CartesianProduct, WalkStopsWhenAsked) {
  const std::vector<std::vector<int>> lists = {{1, 2, 3}, {4, 5}};
  std::vector<std::pair<size_t, size_t>> seen;
  for_each_combination(lists, [&](const std::vector<size_t>& at) {
    seen.emplace_back(at[0], at[1]);
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {0, 1}, {1, 0}}));
  size_t calls = 0;
  for_each_combination(std::vector<std::vector<int>>{}, [&](const std::vector<size_t>& at) {
    EXPECT_TRUE(at.empty());
    return ++calls, true;
  });
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace morvane::query
