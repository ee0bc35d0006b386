#include "common/parallel.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using morvane::KeptThreads;
using morvane::parallel_ranges;
using morvane::parallel_workers;

namespace {

// Each test runs with threads started per split (0) and with kept threads
// (fewer than, and as many as, the parts).
constexpr size_t kKeptCases[] = {0, 1, 4};

std::unique_ptr<KeptThreads> keep(size_t threads) {
  return threads > 0 ? std::make_unique<KeptThreads>(threads) : nullptr;
}

}  // namespace

TEST(ParallelRanges, EveryIndexOnceInItsPartsRange) {
  struct Case {
    size_t n, parts, min_n;
  };
  for (const size_t threads : kKeptCases) {
    const auto kept = keep(threads);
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
      for (size_t k = 0; k < c.n; ++k) ASSERT_EQ(seen[k].load(), 1) << threads << " " << c.n << " " << k;
      const bool split = c.parts >= 2 && c.n >= c.min_n;
      EXPECT_EQ(calls.load(), split ? c.parts : 1) << c.n;
    }
  }
}

TEST(ParallelRanges, AFailingRangeIsRethrownOnceAllHaveEnded) {
  for (const size_t threads : kKeptCases) {
    const auto kept = keep(threads);
    std::atomic<int> ended{0};
    EXPECT_THROW(parallel_ranges(1000, 4, 0,
                                 [&](size_t part, size_t, size_t) {
                                   if (part == 1) throw std::runtime_error("range failed");
                                   ++ended;
                                 }),
                 std::runtime_error);
    EXPECT_EQ(ended.load(), 3) << threads;
  }
}

// Parts that split loops of their own, from several threads each keeping
// threads for a while (as a compaction's record rewrite and its topology
// files do): every innermost index runs once, and nothing waits forever for
// a kept thread that is itself waiting.
TEST(ParallelRanges, NestedSplitsFromSeveralThreadsOverKeptThreads) {
  constexpr size_t kOuter = 6, kInner = 5, kN = 2'000;
  std::vector<std::atomic<int>> seen(3 * kOuter * kInner * kN);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < 3; ++c) {
    callers.emplace_back([&, c] {
      const KeptThreads kept(2);
      for (int round = 0; round < 20; ++round) {
        parallel_workers(kOuter, [&](size_t outer) {
          parallel_ranges(kInner * kN, kInner, 0, [&](size_t, size_t begin, size_t end) {
            for (size_t k = begin; k < end; ++k) seen[(c * kOuter + outer) * kInner * kN + k] += 1;
          });
        });
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (size_t k = 0; k < seen.size(); ++k) ASSERT_EQ(seen[k].load(), 20) << k;
}
