// An allocator for the engine's large tables and arrays: a block of a
// mebibyte or more is mapped with its pages made present at once, which costs
// a fraction of taking one page fault per page as a table of a million nodes
// is first written in random order. Smaller blocks come from the heap.
//
// A block of 2 MiB or more is mapped on a 2 MiB boundary with huge-page
// advice: lookups that land anywhere in a table of millions of entries then
// find its address translations among a few hundred entries instead of
// walking the page tables for most of them.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace morvane {

namespace populated_detail {

inline constexpr size_t kHugeBytes = size_t{2} << 20;

inline size_t huge_span(size_t bytes) { return (bytes + kHugeBytes - 1) / kHugeBytes * kHugeBytes; }

// bytes >= kHugeBytes of zeroed memory on a 2 MiB boundary, made present;
// given back by munmap(p, huge_span(bytes)).
inline void* map_huge(size_t bytes) {
  if (bytes > SIZE_MAX - 2 * kHugeBytes) throw std::bad_alloc();
  const size_t span = huge_span(bytes);
  void* raw = mmap(nullptr, span + kHugeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t from = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t at = (from + kHugeBytes - 1) & ~(uintptr_t{kHugeBytes} - 1);
  if (at > from) munmap(raw, at - from);
  if (from + span + kHugeBytes > at + span) munmap(reinterpret_cast<void*>(at + span), from + span + kHugeBytes - at - span);
  void* p = reinterpret_cast<void*>(at);
  madvise(p, span, MADV_HUGEPAGE);  // advice only
  // The pages are made present as MAP_POPULATE would, after the advice so
  // that they come as huge pages; a kernel without the request has them
  // touched one by one.
#ifdef MADV_POPULATE_WRITE
  if (madvise(p, bytes, MADV_POPULATE_WRITE) == 0) return p;
#endif
  for (size_t off = 0; off < bytes; off += 4096) static_cast<volatile char*>(p)[off] = 0;
  return p;
}

}  // namespace populated_detail

template <typename T>
struct PopulatedAllocator {
  using value_type = T;
  static constexpr size_t kMappedBytes = size_t{1} << 20;

  PopulatedAllocator() = default;
  template <typename U>
  PopulatedAllocator(const PopulatedAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedBytes) return std::allocator<T>().allocate(n);
    if (bytes >= populated_detail::kHugeBytes) return static_cast<T*>(populated_detail::map_huge(bytes));
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedBytes) {
      std::allocator<T>().deallocate(p, n);
    } else if (bytes >= populated_detail::kHugeBytes) {
      munmap(p, populated_detail::huge_span(bytes));
    } else {
      munmap(p, bytes);
    }
  }
  template <typename U>
  bool operator==(const PopulatedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace morvane
