#include "common/populated_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace morvane {
namespace {

// Blocks of every kind (from the heap, mapped, mapped in huge pages, sizes
// off the 2 MiB grid among them) come zeroed where the allocator maps them,
// can be written over their whole length and are given back; a huge-page
// block or a gathered one starts on a 2 MiB boundary.
template <populated_detail::Layout L>
void check_blocks_of_every_size() {
  constexpr bool kAligned = L != populated_detail::Layout::kSmall;
  constexpr size_t kMiB = size_t{1} << 20;
  MappedAllocator<uint64_t, L> alloc;
  for (const size_t bytes : {size_t{64}, kMiB - 8, kMiB, 2 * kMiB - 8, 2 * kMiB, 2 * kMiB + 8, 5 * kMiB + 4096 + 16}) {
    const size_t n = bytes / sizeof(uint64_t);
    uint64_t* p = alloc.allocate(n);
    ASSERT_NE(p, nullptr);
    if (bytes >= kMiB) {
      for (size_t i = 0; i < n; i += 509) ASSERT_EQ(p[i], 0u) << bytes;
      ASSERT_EQ(p[n - 1], 0u);
    }
    if (kAligned && bytes >= 2 * kMiB) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2 * kMiB), 0u) << bytes;
    }
    for (size_t i = 0; i < n; ++i) p[i] = i * 3 + 1;
    for (size_t i = 0; i < n; i += 4093) ASSERT_EQ(p[i], i * 3 + 1);
    ASSERT_EQ(p[n - 1], (n - 1) * 3 + 1);
    alloc.deallocate(p, n);
  }
  // A vector grown through every kind keeps its elements.
  std::vector<uint32_t, MappedAllocator<uint32_t, L>> v;
  for (uint32_t i = 0; i < 3u << 20; ++i) v.push_back(i);
  for (uint32_t i = 0; i < v.size(); i += 997) ASSERT_EQ(v[i], i);
}

TEST(PopulatedAllocator, BlocksOfEverySizeHoldTheirBytes) {
  check_blocks_of_every_size<populated_detail::Layout::kSmall>();
}
TEST(HugePageAllocator, BlocksOfEverySizeHoldTheirBytes) { check_blocks_of_every_size<populated_detail::Layout::kHuge>(); }
TEST(GatheredAllocator, BlocksOfEverySizeHoldTheirBytes) {
  check_blocks_of_every_size<populated_detail::Layout::kGathered>();
}

}  // namespace
}  // namespace morvane
