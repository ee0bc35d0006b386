#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/small_id_list.h"
#include "core/id_lists.h"

namespace morvane {
namespace {

std::vector<uint64_t> ids_of(const SmallIdList& l) { return std::vector<uint64_t>(l.begin(), l.end()); }

// The list read every way: as a range, by index, front and back, reversed.
void expect_holds(const SmallIdList& l, const std::vector<uint64_t>& want, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(ids_of(l), want);
  ASSERT_EQ(l.size(), want.size());
  EXPECT_EQ(l.empty(), want.empty());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(l[i], want[i]);
  if (!want.empty()) {
    EXPECT_EQ(l.front(), want.front());
    EXPECT_EQ(l.back(), want.back());
  }
  EXPECT_EQ(std::vector<uint64_t>(l.rbegin(), l.rend()), std::vector<uint64_t>(want.rbegin(), want.rend()));
  EXPECT_TRUE(l == want);
}

// Ids that would be mistaken for a pointer or a marker if the list tagged
// its one id: zero, all bits set, odd and even.
const std::vector<std::vector<uint64_t>> kLists = {
    {},
    {0},
    {~uint64_t{0}},
    {0x8000000000000001ULL},
    {7, 0},
    {1, 2, 3},
    {5, 4, 3, 2, 1, 0, ~uint64_t{0}, 9, 10},
};

TEST(SmallIdListTest, HoldsWhatItIsGivenThroughCopiesAndMoves) {
  for (const auto& want : kLists) {
    const std::string what = "ids: " + std::to_string(want.size());
    SmallIdList built;
    for (uint64_t id : want) built.push_back(id);
    expect_holds(built, want, what + " pushed");
    expect_holds(SmallIdList(want), want, what + " from a vector");

    SmallIdList copy(built);
    expect_holds(copy, want, what + " copied");
    expect_holds(built, want, what + " copied from");
    SmallIdList moved(std::move(copy));
    expect_holds(moved, want, what + " moved");
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty

    // Assignment over lists of every other size, in both kinds.
    for (const auto& before : kLists) {
      SmallIdList a(before), b(before);
      a = built;
      expect_holds(a, want, what + " copy-assigned over " + std::to_string(before.size()));
      SmallIdList source(built);
      b = std::move(source);
      expect_holds(b, want, what + " move-assigned over " + std::to_string(before.size()));
    }
    SmallIdList self(want);
    const SmallIdList& alias = self;
    self = alias;
    expect_holds(self, want, what + " assigned to itself");
    SmallIdList x(want), y{42};
    x.swap(y);
    expect_holds(x, {42}, what + " swapped in");
    expect_holds(y, want, what + " swapped out");
  }
}

TEST(SmallIdListTest, EditsKeepTheOrder) {
  struct Case {
    std::vector<uint64_t> start;
    int op;  // 0 erase at `at`, 1 insert {100, 101} at `at`, 2 pop_back, 3 clear
    size_t at;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {{1}, 0, 0, {}},
      {{1, 2}, 0, 0, {2}},
      {{1, 2}, 0, 1, {1}},
      {{1, 2, 3}, 0, 1, {1, 3}},
      {{}, 1, 0, {100, 101}},
      {{1}, 1, 0, {100, 101, 1}},
      {{1}, 1, 1, {1, 100, 101}},
      {{1, 2, 3, 4}, 1, 2, {1, 2, 100, 101, 3, 4}},
      {{1}, 2, 0, {}},
      {{1, 2}, 2, 0, {1}},
      {{1, 2, 3}, 3, 0, {}},
  };
  for (const Case& c : cases) {
    SmallIdList l(c.start);
    const std::vector<uint64_t> two = {100, 101};
    switch (c.op) {
      case 0: l.erase(l.begin() + c.at); break;
      case 1: l.insert(l.begin() + c.at, two.begin(), two.end()); break;
      case 2: l.pop_back(); break;
      default: l.clear();
    }
    expect_holds(l, c.want, "case from " + std::to_string(c.start.size()) + " op " + std::to_string(c.op));
    // The list goes on working after the edit.
    l.push_back(7);
    std::vector<uint64_t> more = c.want;
    more.push_back(7);
    expect_holds(l, more, "pushed after the edit");
  }
}

TEST(SmallIdListTest, ShrinksDownToOneAndNone) {
  SmallIdList l;
  std::vector<uint64_t> want;
  for (uint64_t id = 0; id < 1000; ++id) {
    l.push_back(id * 3);
    want.push_back(id * 3);
  }
  expect_holds(l, want, "many");
  // Removal by id, as an index key drops a node that leaves it.
  while (!want.empty()) {
    const uint64_t id = want[want.size() / 2];
    remove_id(l, id);
    want.erase(want.begin() + static_cast<std::ptrdiff_t>(want.size() / 2));
    if (want.size() <= 2) expect_holds(l, want, "down to " + std::to_string(want.size()));
  }
  EXPECT_TRUE(l.empty());
  remove_id(l, 5);  // not listed: nothing changes
  EXPECT_TRUE(l.empty());
  l.shrink_to_fit();
  l.push_back(9);
  expect_holds(l, {9}, "reused");

  // Noted removals dropped in one pass keep the rest in order.
  SmallIdList m{4, 5, 6, 5};
  PendingRemovals noted;
  noted.add(5);
  noted.add(4);
  noted.apply(m);
  expect_holds(m, {6, 5}, "noted removals");
}

TEST(SmallIdListTest, OneIdIsHeldInPlace) {
  EXPECT_EQ(sizeof(SmallIdList), 16u);
  SmallIdList l{3};
  EXPECT_FALSE(l.on_heap());
  l.push_back(4);
  EXPECT_TRUE(l.on_heap());
  l.pop_back();
  l.shrink_to_fit();
  EXPECT_FALSE(l.on_heap());
  expect_holds(l, {3}, "back in place");
}

}  // namespace
}  // namespace morvane
