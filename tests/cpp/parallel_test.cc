#include "common/parallel.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

using morvane::parallel_ranges;

TEST(ParallelRanges, EveryIndexOnceInItsPartsRange) {
  struct Case {
    size_t n, parts, min_n;
  };
  for (const Case c : {Case{0, 4, 0}, Case{1, 4, 0}, Case{5, 4, 0}, Case{5, 8, 0}, Case{100'003, 4, 1'000},
                       Case{100'003, 4, 1'000'000}, Case{10, 1, 0}}) {
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<size_t> calls{0};
    parallel_ranges(c.n, c.parts, c.min_n, [&](size_t part, size_t begin, size_t end) {
      ++calls;
      EXPECT_LE(begin, end);
      EXPECT_LT(part, std::max<size_t>(c.parts, 1));
      for (size_t k = begin; k < end; ++k) ++seen[k];
    });
    for (size_t k = 0; k < c.n; ++k) ASSERT_EQ(seen[k].load(), 1) << c.n << " " << k;
    const bool split = c.parts >= 2 && c.n >= c.min_n;
    EXPECT_EQ(calls.load(), split ? c.parts : 1) << c.n;
  }
}

TEST(ParallelRanges, AFailingRangeIsRethrownOnceAllHaveEnded) {
  std::atomic<int> ended{0};
  EXPECT_THROW(parallel_ranges(1000, 4, 0,
                               [&](size_t part, size_t, size_t) {
                                 if (part == 1) throw std::runtime_error("range failed");
                                 ++ended;
                               }),
               std::runtime_error);
  EXPECT_EQ(ended.load(), 3);
}
