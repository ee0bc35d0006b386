// Allocators for the engine's large tables and arrays.
//
// PopulatedAllocator: a block of a mebibyte or more is mapped with its pages
// made present at once, which costs a fraction of taking one page fault per
// page as an array of millions of entries is first written in random order.
// Smaller blocks come from the heap. For the arrays a build writes whole
// right after allocating them (compaction, the topology files, the node
// table as writes grow it).
//
// HugePageAllocator: the same, except that a block of 2 MiB or more is mapped
// on a 2 MiB boundary with huge-page advice, for the long-lived tables a
// graph walk reads at random (the adjacency lists): lookups that land
// anywhere in a table of millions of entries then find its address
// translations among a few hundred entries instead of walking the page
// tables for most of them. Huge pages are dearer to come by than small ones:
// the kernel must find or make 2 MiB of free contiguous memory and clear it
// whole, and on a machine whose memory is mostly in use that can cost many
// times the clearing of the same bytes in small pages. So arrays that live
// only while a build runs take the small pages of PopulatedAllocator.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace morvane {

namespace populated_detail {

inline constexpr size_t kMappedBytes = size_t{1} << 20;
inline constexpr size_t kHugeBytes = size_t{2} << 20;

inline size_t huge_span(size_t bytes) { return (bytes + kHugeBytes - 1) / kHugeBytes * kHugeBytes; }

// bytes of zeroed memory, made present; given back by munmap(p, bytes).
inline void* map_populated(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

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

// `kHuge` chooses between the two allocators described above.
template <typename T, bool kHuge>
struct MappedAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = MappedAllocator<U, kHuge>;
  };

  MappedAllocator() = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U, kHuge>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < populated_detail::kMappedBytes) return std::allocator<T>().allocate(n);
    if (kHuge && bytes >= populated_detail::kHugeBytes) return static_cast<T*>(populated_detail::map_huge(bytes));
    return static_cast<T*>(populated_detail::map_populated(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < populated_detail::kMappedBytes) {
      std::allocator<T>().deallocate(p, n);
    } else if (kHuge && bytes >= populated_detail::kHugeBytes) {
      munmap(p, populated_detail::huge_span(bytes));
    } else {
      munmap(p, bytes);
    }
  }
  template <typename U>
  bool operator==(const MappedAllocator<U, kHuge>&) const noexcept {
    return true;
  }
};

template <typename T>
using PopulatedAllocator = MappedAllocator<T, false>;
template <typename T>
using HugePageAllocator = MappedAllocator<T, true>;

}  // namespace morvane
