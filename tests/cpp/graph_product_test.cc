/*
 * Checks that the walk over index combinations moves the last list fastest and stops once the
 * callback returns false, here after three of six pairs.
 */
#include <gtest/gtest.h>

#include <vector>

#include "query/graph/product.h"

namespace morvane::query {
namespace {

TEST(CartesianProduct, WalkStopsWhenAsked) {
  const std::vector<std::vector<int>> lists = {{1, 2, 3}, {4, 5}};
  std::vector<std::pair<size_t, size_t>> seen;
  for_each_combination(lists, [&](const std::vector<size_t>& at) {
    seen.emplace_back(at[0], at[1]);
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {0, 1}, {1, 0}}));
  size_t calls = 0;
  // No lists still make one combination, the empty one.
  for_each_combination(std::vector<std::vector<int>>{}, [&](const std::vector<size_t>& at) {
    EXPECT_TRUE(at.empty());
    return ++calls, true;
  });
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace morvane::query
