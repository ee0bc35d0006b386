#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_set>
#include <vector>

#include "query/graph/node_set.h"

namespace morvane::query {
namespace {

// Inserts answer as a reference set does across growth (by inserts and by
// reserving room half way, as a walk does between its levels), emptying and
// reuse of a larger table, id 0 included, and small ids, whose bits are all
// low, among them.
TEST(NodeIdSet, AnswersAsAReferenceSet) {
  std::mt19937_64 rng(44);
  NodeIdSet set;
  for (const size_t n : {0, 1, 7, 40, 3000, 25, 20000, 5}) {
    std::unordered_set<uint64_t> want;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t r = rng();
      ids.push_back(i % 5 == 0 ? r % 64 : i % 5 == 1 ? r & 0xFFFF : r);
    }
    ids.push_back(0);
    ids.push_back(0);
    if (n % 2 == 1) set.reserve(n / 2);
    for (size_t k = 0; k < ids.size(); ++k) {
      if (k == ids.size() / 2 && n % 4 == 0) set.reserve(ids.size() * 2);
      ASSERT_EQ(set.insert(ids[k]), want.insert(ids[k]).second) << n << " " << ids[k];
      ASSERT_EQ(set.size(), want.size());
    }
    for (const uint64_t id : ids) ASSERT_FALSE(set.insert(id));
    if (n % 3 == 0)
      set.clear();
    else
      set.reset(1024);
    ASSERT_EQ(set.size(), 0u);
  }
}

}  // namespace
}  // namespace morvane::query
